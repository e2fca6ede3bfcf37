// Which certificates vouch for which peer. A client's extra CA certificates (those of a
// service's own CA file) vouch for that service alone, never for a forward proxy on the way:
// libcurl is handed them after the system's bundle as the trust of the request's own peer
// (CURLOPT_CAINFO_BLOB), which it keeps apart from the trust of an https:// proxy, so the proxy
// is checked against the system's store alone. (A callback on the TLS context, where the
// certificates used to be added, runs for the handshake with the proxy too.) Internal to the
// http module.
#pragma once

#include <cstddef>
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

// What a request of a client with extra certificates trusts for its peer: the system's bundle
// as it stands now (read for every request, as libcurl reads it for every connection) and the
// extra certificates. Fails, before anything is sent, as libcurl fails with a bundle it cannot
// read.
support::Result<std::string, Error> peer_trust(std::string_view extra_pem);

}  // namespace kelo::http
