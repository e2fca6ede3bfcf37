// The WebSocket client's reading of a request URL: "wss://" host [":" port] path ["?" query].
// Only TLS addresses are taken; the path and the query go into the request line exactly as
// written, so every byte that could end the request line or start a header is refused, and so
// is a fragment ("#"), which a request target never carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kelo::voice_stt {

struct WebSocketUrl {
    std::string host;       // as written; an IPv6 address without its brackets
    std::uint16_t port = 443;
    std::string authority;  // host and port as written: the "Host" header
    std::string target;     // path and query, verbatim ("/" when the URL has no path)
};

// The URL's parts, or why the client refuses it (for example "query contains a space or
// control character", "query contains a fragment ('#'), which is not allowed").
support::Result<WebSocketUrl, std::string> parse_websocket_url(std::string_view url);

}  // namespace kelo::voice_stt
