// The pieces of the speech service's listen request that the program checks before it
// connects: the listen endpoint (one of three allowed ones, compared byte for byte), the
// request URL and the "Authorization" header's value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/deployment.hpp"
#include "support/result.hpp"
#include "voice_stt/websocket_url.hpp"

namespace kelo::voice_stt {

// The allowed listen endpoints: default, Australian, European, each "wss://" + host +
// "/v1/listen".
struct ListenEndpoints {
    std::string default_url;
    std::string australian_url;
    std::string european_url;
};

ListenEndpoints listen_endpoints(const config::DeploymentSettings& settings);

// The listen URL to use: the default endpoint when none is given, else the given one when it
// equals an allowed endpoint exactly (no trimming, case folding or normalisation); otherwise
// "Unsupported Deepgram listen URL".
support::Result<std::string, std::string> select_listen_url(const std::optional<std::string>& listen_url,
                                                            const ListenEndpoints& endpoints);

// The request URL: the chosen endpoint + "?" + the query, verbatim, as the WebSocket client
// reads it. An endpoint keeps "wss://", its host, an optional port and the path "/v1/listen":
// when its host setting holds more (a '/', '?', '#' or '@', a space or a control character) it
// is refused, with what is wrong, before the URL is read (for example "listen host contains a
// path ('/'), which is not allowed"); otherwise the error is the URL reader's.
support::Result<WebSocketUrl, std::string> listen_request_url(std::string_view endpoint, std::string_view query);

// "Token " + key, unless a byte of it is a control character other than tab (below 32, or 127);
// then "failed to parse header value". The key never appears in the error.
support::Result<std::string, std::string> authorization_value(std::string_view key);

}  // namespace kelo::voice_stt
