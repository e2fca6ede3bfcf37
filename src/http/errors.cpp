#include "http/errors.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/url.hpp"

namespace kelo::http {

namespace {

static_assert(kMaxReplyHeaderLineBytes == CURL_MAX_HTTP_HEADER, "libcurl's own limit of a header line");
// libcurl's text when a reply's head passes kMaxReplyHeadBytes.
constexpr std::string_view kTooLargeHeadText = "Too large response headers";

ErrorKind kind_of(CURLcode code, bool head_seen) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ErrorKind::InvalidRequest;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return ErrorKind::Tls;
        default:
            return head_seen ? ErrorKind::Body : ErrorKind::Send;
    }
}

std::string prefix_of(bool in_body) { return in_body ? "error reading response body: " : "error sending request: "; }

// Built from libcurl's fixed texts and the system's errno text only: curl's own error buffer
// names the host and port, which are part of the address.
std::string message_of(CURLcode code, ErrorKind kind, bool head_seen, long os_errno) {
    std::string text = curl_easy_strerror(code);
    if (kind == ErrorKind::Connect && os_errno != 0) {
        text += fmt::format(" ({})", std::error_code(static_cast<int>(os_errno), std::system_category()).message());
    }
    const bool in_body = kind == ErrorKind::Body || (kind == ErrorKind::Timeout && head_seen);
    return prefix_of(in_body) + text;
}

bool names_an_ip_address(const std::string& address) {
    const auto parsed = support::url::parse(address);
    if (!parsed) return false;
    const auto kind = parsed->host_kind();
    return kind == support::url::HostKind::Ipv4 || kind == support::url::HostKind::Ipv6;
}

// Why a certificate was refused, in OpenSSL's words: the chain check's own reason
// ("self-signed certificate", "certificate has expired") from libcurl's record of it
// (`verify`), or, when the chain held and the name did not (libcurl checks the name itself, and
// its text names the host: only its fixed beginning is read), OpenSSL's text for that mismatch.
// Empty when neither tells.
std::string refused_certificate_reason(long verify, std::string_view said, bool host_is_an_ip_address) {
    // After its own name check libcurl reports the chain's result as unspecified.
    if (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED) return X509_verify_cert_error_string(verify);
    if (said.starts_with("SSL: no alternative certificate subject name matches") || said.starts_with("SSL: certificate subject name")) {
        return X509_verify_cert_error_string(host_is_an_ip_address ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return verify != X509_V_OK ? X509_verify_cert_error_string(verify) : std::string();
}

// Why the peer's certificate was refused.
std::string refused_certificate_reason(const Transfer& transfer) {
    long verify = X509_V_OK;
    curl_easy_getinfo(transfer.handle, CURLINFO_SSL_VERIFYRESULT, &verify);
    return refused_certificate_reason(verify, transfer.error_text.data(), names_an_ip_address(transfer.request.url));
}

// Whether the host that ends libcurl's text of a name mismatch ("... target host name
// '127.0.0.1'") is an IP address. The proxy is libcurl's choice from the environment: its
// text is the only place that names the host checked. Read for this alone, never quoted.
bool mismatch_names_an_ip_address(std::string_view said) {
    if (!said.ends_with('\'')) return false;
    said.remove_suffix(1);
    const auto open = said.rfind('\'');
    if (open == std::string_view::npos) return false;
    const std::string host(said.substr(open + 1));
    const bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return names_an_ip_address(bare_ipv6 ? "https://[" + host + "]/" : "https://" + host + "/");
}

// An https:// proxy whose certificate was refused: the request never left, and the proxy is
// the one to look at, not the service, so the text says so.
std::optional<Error> refused_proxy_certificate(const Transfer& transfer, CURLcode code) {
    if (code != CURLE_PEER_FAILED_VERIFICATION) return std::nullopt;
    long verify = X509_V_OK;
    curl_easy_getinfo(transfer.handle, CURLINFO_PROXY_SSL_VERIFYRESULT, &verify);
    if (verify == X509_V_OK) return std::nullopt;
    const std::string_view said(transfer.error_text.data());
    const std::string reason = refused_certificate_reason(verify, said, mismatch_names_an_ip_address(said));
    return Error{ErrorKind::Connect, "error sending request: the proxy's certificate was refused" + (reason.empty() ? "" : " (" + reason + ")")};
}

// The usual phrase of a status a proxy may answer CONNECT with; empty for any other.
std::string_view usual_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

// A forward proxy's 407, to a CONNECT or to a request for an http address it was asked to pass
// on: it passed nothing on, and libcurl has answered its challenge with the credentials of its
// address, if any, already.
Error proxy_asks_for_credentials() {
    return Error{ErrorKind::Connect, "error sending request: the proxy asks for credentials (407)"};
}

// A forward proxy that answered CONNECT with anything but 2xx opened no tunnel, so nothing of
// the request left: libcurl words every such answer as a broken receive ("Failure when
// receiving data from the peer"); the proxy's status says what happened. Its own phrase and
// page are not quoted: the usual phrase of the status stands for them.
std::optional<Error> refused_tunnel(const Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_HTTP_CONNECTCODE, &status);
    if (status < 300) return std::nullopt;
    if (status == 407) return proxy_asks_for_credentials();
    const std::string_view phrase = usual_phrase(status);
    return Error{ErrorKind::Connect, fmt::format("error sending request: the proxy refused the connection ({}{}{})",
                                                 std::clamp<long>(status, 0, 999), phrase.empty() ? "" : " ", phrase)};
}

// The failure of a transfer libcurl did not finish with CURLE_OK; `sent` is left to the caller.
Error failure_of(const Transfer& transfer, CURLcode code) {
    long os_errno = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_OS_ERRNO, &os_errno);
    if (auto refused = refused_tunnel(transfer)) return std::move(*refused);
    if (auto refused = refused_proxy_certificate(transfer, code)) return std::move(*refused);
    if (transfer.resend_refused) return Error{ErrorKind::Send, message_of(CURLE_GOT_NOTHING, ErrorKind::Send, false, 0)};
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return Error{ErrorKind::Body, fmt::format("error reading response body: reply too large (over {} bytes)", transfer.max_body)};
    }
    // libcurl words both as if the reply had not come at all ("Out of memory", "Failure when
    // receiving data from the peer"); its own error text is read only for its fixed beginning.
    if (code == CURLE_OUT_OF_MEMORY && !transfer.head_done) {
        return Error{ErrorKind::Body, fmt::format("error reading response body: reply header too large (a line of {} bytes or more)",
                                                  kMaxReplyHeaderLineBytes)};
    }
    if (code == CURLE_RECV_ERROR && !transfer.head_done &&
        std::string_view(transfer.error_text.data()).starts_with(kTooLargeHeadText)) {
        return Error{ErrorKind::Body, fmt::format("error reading response body: reply header too large (over {} bytes in all)",
                                                  kMaxReplyHeadBytes)};
    }
    if (transfer.stalled) {
        return Error{ErrorKind::Timeout, prefix_of(transfer.head_seen) + fmt::format("{} (nothing received for {})",
                                                                                     curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                                                                     describe(transfer.stall_limit))};
    }
    // Whether the peer may have the request tells a caller whether it may have acted on it.
    if (code == CURLE_OPERATION_TIMEDOUT && !transfer.head_seen) {
        const char* what = transfer.sends > 0 ? "sent, no answer came within" : "not sent, connecting took over";
        return Error{ErrorKind::Timeout, fmt::format("error sending request: {} ({} {})", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                                     what, describe(transfer.timeout))};
    }
    const ErrorKind kind = kind_of(code, transfer.head_seen);
    std::string message = message_of(code, kind, transfer.head_seen, os_errno);
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        if (const std::string reason = refused_certificate_reason(transfer); !reason.empty()) message += " (" + reason + ")";
    }
    return Error{kind, std::move(message)};
}

}  // namespace

std::string describe(runtime::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

support::Result<Response, Error> outcome_of(Transfer& transfer, CURLcode code) {
    // A peer's own 407 that names a scheme (Proxy-Authenticate), in a tunnel through a proxy
    // whose address holds credentials: libcurl takes it for the proxy's challenge, skips its body
    // and would answer it by sending the request again, which is stopped before it leaves
    // (before_sending). The request reached the peer once, and the 407 is its reply, with the
    // headers it came with and no body.
    if (code != CURLE_OK && transfer.resend_refused && transfer.last_status == 407 && transfer.head_done &&
        !transfer.passed_on_by_proxy) {
        transfer.response.status = 407;
        transfer.response.body.clear();
        return std::move(transfer.response);
    }
    if (code != CURLE_OK) {
        Error failure = failure_of(transfer, code);
        failure.sent = transfer.sends > 0;
        return support::err(std::move(failure));
    }
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // A proxy's 407 to a request for an http address it was to pass on comes back as the reply:
    // it reads as the refusal of a tunnel does, the proxy's page unquoted, and nothing reached
    // the peer. A 407 on a connection to the peer itself (direct, or in a tunnel) is the peer's
    // answer, a status like any other: the request reached it.
    if (status == 407 && transfer.passed_on_by_proxy) return support::err(proxy_asks_for_credentials());
    transfer.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 999));
    return std::move(transfer.response);
}

}  // namespace kelo::http
