#include "llm/providers/client.hpp"

#include <mutex>
#include <utility>

#include "config/ca_file.hpp"
#include "config/deployment.hpp"
#include "support/outside_text.hpp"
#include "support/text.hpp"

namespace kelo::llm::providers {

namespace {

std::string without_trailing_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

struct SharedClient {
    std::mutex mutex;
    // The CA file's bytes and refusal the client was made with.
    config::CaFileTrust made_with;
    std::shared_ptr<http::Client> client;
};

bool same_trust(const config::CaFileTrust& a, const config::CaFileTrust& b) {
    return a.pem == b.pem && a.ignored == b.ignored;
}

// Never destroyed: calls may still hold the client while the process exits.
SharedClient& shared() {
    static auto* slot = new SharedClient;
    return *slot;
}

}  // namespace

support::Result<std::shared_ptr<http::Client>, std::string> shared_client() {
    // Read and checked at every call: a file swapped in since the last one is trusted only when
    // it passes the same checks, and a client is made anew only when what it trusts changes.
    config::CaFileTrust trust = config::read_ca_file("llmCaFile", config::deployment().llm_ca_file);
    SharedClient& slot = shared();
    {
        std::lock_guard lock(slot.mutex);
        if (slot.client && same_trust(slot.made_with, trust)) return slot.client;
    }
    http::ClientOptions options;
    options.timeout = runtime::Duration::max();
    options.extra_ca_pem = trust.pem;
    options.ignored_ca_file = trust.ignored;
    auto client = http::Client::create(std::move(options));
    if (!client) return support::err("HTTP client setup failed: " + client.error());
    std::lock_guard lock(slot.mutex);
    // Another call made one for the same file meanwhile: the first one stays.
    if (slot.client && same_trust(slot.made_with, trust)) return slot.client;
    slot.made_with = std::move(trust);
    slot.client = std::move(client).value();
    return slot.client;
}

std::string anthropic_endpoint() { return without_trailing_slash(config::deployment().anthropic_endpoint); }

std::string gemini_endpoint() { return without_trailing_slash(config::deployment().gemini_endpoint); }

std::string debug_option(const std::optional<std::string>& value) {
    return value ? "Some(" + support::debug_quote(*value) + ")" : "None";
}

std::string api_error(std::string_view body) { return "API error: " + http::quoted_body(body); }

std::string failure(std::string_view what, std::string_view reason) { return std::string(what) + support::outside_text(reason); }

}  // namespace kelo::llm::providers
