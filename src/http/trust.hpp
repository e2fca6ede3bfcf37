// Which certificates vouch for which peer. A client's extra CA certificates (those of a
// service's own CA file) vouch for that service alone, never for a forward proxy on the way:
// libcurl is handed them after the system's bundle as the trust of the request's own peer
// (see TrustedCertificates), which it keeps apart from the trust of an https:// proxy, so the proxy
// is checked against the system's store alone. (A callback on the TLS context, where the
// certificates used to be added, runs for the handshake with the proxy too.) Internal to the
// http module.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "support/result.hpp"

namespace kelo::http {

// The most read of the system's certificate bundle (libcurl's own, which it would otherwise
// read itself): the one of every public authority takes about 220 KiB, and libcurl takes at
// most 8,000,000 bytes for the bundle and the extra certificates together.
inline constexpr std::size_t kMaxSystemBundleBytes = 4 * 1024 * 1024;

// The certificates of the client's extra CA file and text, as PEM; empty when it has none.
// Fails when the file cannot be read or either holds no PEM certificate.
support::Result<std::string, std::string> extra_certificates(const ClientOptions& options);

// A bundle changed less than this long before it was read is read again at the next request: a
// second write within the same tick of the file system's clock leaves its times, size and inode
// as the first one left them.
inline constexpr std::chrono::seconds kBundleSettleTime{2};

// What a request trusts for its peer, as PEM, and the same text in a file of the process's own:
// a sealed in-memory file (memfd, which no one can change any more) that libcurl reads by its
// name, "/proc/self/fd/N", when it sets up a connection (CURLOPT_CAINFO). Given the text itself
// (CURLOPT_CAINFO_BLOB), libcurl copies it into every transfer's connection settings and
// compares it byte for byte with each pooled connection's, a quarter of a megabyte with the
// system's bundle in it: a model call then took 1.15-1.27x as long as one without. No path
// when no such file could be made: libcurl is handed the text.
struct TrustedCertificates {
    explicit TrustedCertificates(std::string text);
    ~TrustedCertificates();
    TrustedCertificates(const TrustedCertificates&) = delete;
    TrustedCertificates& operator=(const TrustedCertificates&) = delete;

    std::string pem;
    std::string path;
    int fd = -1;
};

// What the requests of a client with extra certificates trust for their peer: the system's
// bundle as it stands and the extra certificates after it, made once into the certificates that
// every request of the client shares, and made again only once the bundle has changed. A stat
// of the bundle at every request tells: its device, inode, size, change and modification times,
// all as when it was last read; one changed, replaced or given other rights is read again, by
// the same rules. The stat costs about a microsecond, nothing beside a request, so no request
// goes out on a bundle that has changed since the one before (as it would with a look only
// every few seconds). Thread-safe.
class PeerTrust {
public:
    // `bundle`: libcurl's own default, the file it reads when it is given no certificates (none
    // when libcurl names none: the extra certificates alone).
    explicit PeerTrust(std::string extra_pem, std::optional<std::filesystem::path> bundle = system_bundle());

    // What a request trusts now. Fails, before anything is sent, as libcurl fails with a bundle
    // it cannot read.
    support::Result<std::shared_ptr<const TrustedCertificates>, Error> current();

    // For tests: how many times the bundle was read.
    std::size_t bundle_reads() const;

    static std::optional<std::filesystem::path> system_bundle();

private:
    // What stat says of the bundle; equal stamps, a file unchanged.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::optional<Stamp> stamp_of(const std::filesystem::path& path);

    const std::string extra_pem_;
    const std::optional<std::filesystem::path> bundle_;
    mutable std::mutex mutex_;
    // The bundle's stamp when `trusted_` was made from it; none: read it again.
    std::optional<Stamp> made_from_;
    std::shared_ptr<const TrustedCertificates> trusted_;
    std::size_t reads_ = 0;
};

}  // namespace kelo::http
