#include "llm/providers/client.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <mutex>

#include "config/deployment.hpp"
#include "support/redact.hpp"
#include "support/text.hpp"

namespace kelo::llm::providers {

namespace {

std::string without_trailing_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The extra CA file a client was made with, as it stood: its path and what stat says of it.
struct CaFileIdentity {
    std::optional<std::string> path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;

    friend bool operator==(const CaFileIdentity&, const CaFileIdentity&) = default;
};

CaFileIdentity identity_of(const std::optional<std::string>& path) {
    CaFileIdentity identity;
    identity.path = path;
    struct stat info {};
    if (path && ::stat(path->c_str(), &info) == 0) {
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        identity.size = info.st_size;
        identity.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    return identity;
}

struct SharedClient {
    std::mutex mutex;
    CaFileIdentity made_with;
    std::shared_ptr<http::Client> client;
};

// Never destroyed: calls may still hold the client while the process exits.
SharedClient& shared() {
    static auto* slot = new SharedClient;
    return *slot;
}

}  // namespace

support::Result<std::shared_ptr<http::Client>, std::string> shared_client() {
    const std::optional<std::string> ca_file = config::deployment().llm_ca_file;
    const CaFileIdentity identity = identity_of(ca_file);
    SharedClient& slot = shared();
    {
        std::lock_guard lock(slot.mutex);
        if (slot.client && slot.made_with == identity) return slot.client;
    }
    http::ClientOptions options;
    options.timeout = runtime::Duration::max();
    if (ca_file) options.extra_ca_file = *ca_file;
    auto client = http::Client::create(std::move(options));
    if (!client) return support::err("HTTP client setup failed: " + client.error());
    std::lock_guard lock(slot.mutex);
    // Another call made one for the same file meanwhile: the first one stays.
    if (slot.client && slot.made_with == identity) return slot.client;
    slot.made_with = identity;
    slot.client = std::move(client).value();
    return slot.client;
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
