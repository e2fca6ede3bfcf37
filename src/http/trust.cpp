/*
 * Gathers the extra CA certificates of a client as PEM and joins them to the system's bundle into
 * the text its requests trust. PeerTrust::current compares the bundle's stamp with the one it last
 * kept, and on a difference reads the bundle, appends the extra text and replaces the shared
 * TrustedCertificates. Its state is guarded by one mutex. What it hands out is const and shared,
 * so a request that holds an older one keeps that text and its open descriptor after a newer one
 * has taken its place.
 */
#include "http/trust.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "support/own_file.hpp"

namespace kelo::http {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Every certificate of the text, written out again: libcurl reads exactly these, and no
// other block of the file (a key, a damaged certificate after the good ones) reaches it.
support::Result<std::string, std::string> pem_certificates(std::string_view pem) {
    // The memory BIO reads the caller's bytes in place, so the view must stay valid until the loop
    // has ended.
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Bio out(BIO_new(BIO_s_mem()));
    std::size_t count = 0;
    // The reader skips blocks of other types and returns null at the end of the text or at a
    // certificate it cannot decode, so the good ones before a damaged one are kept.
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
        ++count;
    }
    // Even a good text ends the loop with an error in OpenSSL's queue; left there, a later call on
    // this thread could take it for its own.
    ERR_clear_error();
    if (count == 0) return support::err(std::string("the extra CA file holds no PEM certificate"));
    // The pointer leads into the BIO's own buffer, so the text is copied out before `out` is
    // freed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

support::Result<std::string, std::string> read_pem_certificates(const std::filesystem::path& path) {
    const auto pem = support::read_own_file(path, support::kMaxCaFileBytes, support::Writers::this_user);
    if (!pem) return support::err(fmt::format("cannot read the extra CA file: {}", support::reason_with_mend(pem.error(), path)));
    return pem_certificates(*pem);
}

}  // namespace

support::Result<std::string, std::string> extra_certificates(const ClientOptions& options) {
    std::string certificates;
    // The file's certificates come first, then the text's. They need no separator, as each written
    // PEM block ends with a newline.
    if (options.extra_ca_file) {
        KELO_TRY(from_file, read_pem_certificates(*options.extra_ca_file));
        certificates += from_file;
    }
    if (options.extra_ca_pem) {
        KELO_TRY(from_text, pem_certificates(*options.extra_ca_pem));
        certificates += from_text;
    }
    return certificates;
}

TrustedCertificates::TrustedCertificates(std::string text) : pem(std::move(text)) {
    // Without MFD_ALLOW_SEALING the kernel refuses the seals below. On every failure `fd` goes
    // back to -1 and `path` stays empty.
    fd = ::memfd_create("kelo-peer-trust", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    // Added only after the write, which F_SEAL_WRITE would refuse; F_SEAL_SEAL fixes the set of
    // seals itself.
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (support::write_all(fd, pem) || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        ::close(std::exchange(fd, -1));
        return;
    }
    // The name works only while `fd` is open, so this object must outlive every use of the path.
    path = fmt::format("/proc/self/fd/{}", fd);
    // Without /proc (a container that mounts none) the name leads nowhere: the text serves.
    if (::access(path.c_str(), R_OK) != 0) {
        path.clear();
        ::close(std::exchange(fd, -1));
    }
}

TrustedCertificates::~TrustedCertificates() {
    if (fd >= 0) ::close(fd);
}

PeerTrust::PeerTrust(std::string extra_pem, std::optional<std::filesystem::path> bundle)
    : extra_pem_(std::move(extra_pem)), bundle_(std::move(bundle)) {
    // With no bundle to watch, the trust is made once here; otherwise `trusted_` is null until
    // current() first succeeds.
    if (!bundle_) trusted_ = std::make_shared<const TrustedCertificates>(extra_pem_);
}

std::optional<std::filesystem::path> PeerTrust::system_bundle() {
    const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
    if (bundle == nullptr) return std::nullopt;
    return std::filesystem::path(bundle);
}

std::optional<PeerTrust::Stamp> PeerTrust::stamp_of(const std::filesystem::path& path) {
    struct ::stat status {};
    // stat follows symbolic links, so a link turned to another file shows as another inode.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    constexpr std::int64_t kNs = 1'000'000'000;
    return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec * kNs + status.st_mtim.tv_nsec,
                 status.st_ctim.tv_sec * kNs + status.st_ctim.tv_nsec};
}

support::Result<std::shared_ptr<const TrustedCertificates>, Error> PeerTrust::current() {
    std::lock_guard lock(mutex_);
    if (!bundle_) return trusted_;
    // Taken before the read: a change while it reads shows at the next request.
    const std::optional<Stamp> stamp = stamp_of(*bundle_);
    // The stamp is tested first because two empty optionals compare equal: a bundle that cannot be
    // examined must not count as unchanged.
    if (stamp && made_from_ == stamp) return trusted_;
    // Cleared before the read, so that a failed one leaves no stamp and the next request tries
    // again.
    made_from_.reset();
    ++reads_;
    auto system = support::read_own_file(*bundle_, kMaxSystemBundleBytes);
    if (!system) {
        return support::err(Error{ErrorKind::Tls, fmt::format("error sending request: {}", curl_easy_strerror(CURLE_SSL_CACERT_BADFILE))});
    }
    std::string trusted = std::move(system).value();
    // Without the newline the bundle's last END line would run into the BEGIN line of the first
    // extra certificate.
    if (!trusted.empty() && trusted.back() != '\n') trusted += '\n';
    trusted += extra_pem_;
    // Read again but unchanged (a bundle that has not settled yet): the same file serves.
    if (!trusted_ || trusted_->pem != trusted) trusted_ = std::make_shared<const TrustedCertificates>(std::move(trusted));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A bundle modified at second 100 and checked at 101 keeps no stamp, as 102 is not below 101,
    // and is read again; checked at 103, it is kept.
    if (stamp && std::chrono::nanoseconds(stamp->modified_ns) + kBundleSettleTime < now) made_from_ = stamp;
    return trusted_;
}

std::size_t PeerTrust::bundle_reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace kelo::http
