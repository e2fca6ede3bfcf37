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

// "API error: " and the reply body of a failed status, cut to http::kMaxQuotedBodyBytes, with
// the key taken out in every form a peer may echo it (support::redact_secret).
std::string api_error(std::string_view body, const std::string& secret);

}  // namespace kelo::llm::providers
