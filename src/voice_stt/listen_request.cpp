/*
 * Prepares what is needed to open a listen connection: the allowed endpoint URLs, the final
 * request URL and the authorization header value. The endpoints are built from the host settings
 * without checking them. A requested URL is accepted only if it equals one of them, and the host
 * is checked later, when the query is attached and the result goes to the URL parser.
 */
#include "voice_stt/listen_request.hpp"

#include <algorithm>

namespace kelo::voice_stt {
namespace {

constexpr std::string_view kEndpointScheme = "wss://";
constexpr std::string_view kEndpointPath = "/v1/listen";

std::string endpoint_url(std::string_view host) {
    std::string url(kEndpointScheme);
    url += host;
    url += kEndpointPath;
    return url;
}

// A host setting is a host with an optional ":port". Anything that would end the authority,
// and so move the path or the query, or that a request line cannot carry, is refused here; the
// host and the port themselves are the URL reader's to check.
support::Result<void, std::string> check_listen_host(std::string_view host) {
    for (char c : host) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return support::err(std::string("listen host contains a space or control character"));
        switch (c) {
            case '/': return support::err(std::string("listen host contains a path ('/'), which is not allowed"));
            case '?': return support::err(std::string("listen host contains a query ('?'), which is not allowed"));
            case '#': return support::err(std::string("listen host contains a fragment ('#'), which is not allowed"));
            case '@':
                return support::err(std::string("listen host contains user information ('@'), which is not allowed"));
            default: break;
        }
    }
    return {};
}

// Line breaks fail this test, so a key cannot start another header line. Bytes from 0x80 up pass.
bool is_header_value_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte != 127);
}

}  // namespace

ListenEndpoints listen_endpoints(const config::DeploymentSettings& settings) {
    return ListenEndpoints{endpoint_url(settings.deepgram_listen_host), endpoint_url(settings.deepgram_listen_host_au),
                           endpoint_url(settings.deepgram_listen_host_eu)};
}

support::Result<std::string, std::string> select_listen_url(const std::optional<std::string>& listen_url,
                                                            const ListenEndpoints& endpoints) {
    if (!listen_url) return endpoints.default_url;
    // The comparison is exact: a different letter case, a trailing slash or an added query makes
    // the URL unsupported.
    if (*listen_url == endpoints.default_url || *listen_url == endpoints.australian_url ||
        *listen_url == endpoints.european_url) {
        return *listen_url;
    }
    return support::err(std::string("Unsupported Deepgram listen URL"));
}

support::Result<WebSocketUrl, std::string> listen_request_url(std::string_view endpoint, std::string_view query) {
    // Every allowed endpoint is "wss://" + host setting + "/v1/listen".
    if (endpoint.size() >= kEndpointScheme.size() + kEndpointPath.size() &&
        endpoint.substr(0, kEndpointScheme.size()) == kEndpointScheme &&
        endpoint.substr(endpoint.size() - kEndpointPath.size()) == kEndpointPath) {
        const auto host = endpoint.substr(kEndpointScheme.size(),
                                          endpoint.size() - kEndpointScheme.size() - kEndpointPath.size());
        if (auto checked = check_listen_host(host); !checked) return support::err(std::move(checked).error());
    }
    std::string url(endpoint);
    url += '?';
    url += query;
    return parse_websocket_url(url);
}

support::Result<std::string, std::string> authorization_value(std::string_view key) {
    std::string value = "Token ";
    value += key;
    // The error is a fixed text, so the key does not appear in it.
    if (!std::all_of(value.begin(), value.end(), is_header_value_byte)) {
        return support::err(std::string("failed to parse header value"));
    }
    return value;
}

}  // namespace kelo::voice_stt
