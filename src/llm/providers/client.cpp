#include "llm/providers/client.hpp"

#include "config/deployment.hpp"
#include "support/redact.hpp"
#include "support/text.hpp"

namespace kelo::llm::providers {

namespace {

std::string without_trailing_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

support::Result<std::shared_ptr<http::Client>, std::string> make_provider_client() {
    http::ClientOptions options;
    options.timeout = runtime::Duration::max();
    if (const auto& ca_file = config::deployment().llm_ca_file) options.extra_ca_file = *ca_file;
    auto client = http::Client::create(std::move(options));
    if (!client) return support::err("HTTP client setup failed: " + client.error());
    return std::move(client).value();
}

std::string anthropic_endpoint() { return without_trailing_slash(config::deployment().anthropic_endpoint); }

std::string gemini_endpoint() { return without_trailing_slash(config::deployment().gemini_endpoint); }

std::string debug_option(const std::optional<std::string>& value) {
    return value ? "Some(" + support::debug_quote(*value) + ")" : "None";
}

std::string api_error(std::string_view body, const std::string& secret) {
    return "API error: " + support::redact_secret(http::quoted_body(body), secret);
}

}  // namespace kelo::llm::providers
