// What both model providers share: their HTTP client and the debug form of optional texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "support/result.hpp"

namespace kelo::llm::providers {

// The HTTP client every model call shares, whichever provider makes it: no time-out (a model
// may think for minutes; the client's stall limit still ends a transfer that receives nothing
// for that long), no default headers, the system's certificate store plus the deployment's
// extra CA file. Calls reuse its pooled connections (each is marked repeatable), and held calls
// queue for its http::kMaxConnections connections instead of each opening its own. The CA file
// is read again at every call (config::read_ca_file), and the client is made anew only when what
// it holds, or why it was refused, has changed; the one it replaces ends once its last call has.
support::Result<std::shared_ptr<http::Client>, std::string> shared_client();

// The deployment's endpoint bases, without a trailing "/".
std::string anthropic_endpoint();
std::string gemini_endpoint();

// None, or Some("text") with the text quoted and escaped, as the token lines show it.
std::string debug_option(const std::optional<std::string>& value);

// "API error: " and the reply body of a failed status as an error text quotes one
// (http::quoted_body): without the keys or any other secret the program holds, in every form a
// peer may echo them, the characters that act on display escaped, cut to
// http::kMaxQuotedBodyBytes.
std::string api_error(std::string_view body);

// "Failed to parse response: ", "HTTP request failed: ", ... and the reason, which may quote
// the service's words: without any secret, the characters that act on display escaped
// (support::outside_text).
std::string failure(std::string_view what, std::string_view reason);

}  // namespace kelo::llm::providers
