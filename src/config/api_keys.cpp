/*
 * Looks up the services' keys and keeps a record of an environment file that was passed over. Each
 * key call reads the environment anew, with the deployment settings as fallback; the record is set
 * and copied out under one mutex.
 */
#include "config/api_keys.hpp"

#include <cstdlib>
#include <mutex>

#include "config/deployment.hpp"
#include "support/utf.hpp"

namespace kelo::config {
namespace {

// A variable that is set to valid text wins, even when it is empty.
std::optional<std::string> key_from(const char* variable, const std::optional<std::string>& fallback) {
    // Text that is not valid UTF-8 counts as unset and gives the fallback, while an empty value is
    // returned as an empty key.
    if (const char* value = std::getenv(variable); value != nullptr && support::is_valid_utf8(value)) {
        return std::string(value);
    }
    return fallback;
}

struct Ignored {
    std::mutex mutex;
    std::optional<IgnoredEnvFile> file;
};

Ignored& ignored() {
    static Ignored record;
    return record;
}

}  // namespace

void set_ignored_env_file(std::optional<IgnoredEnvFile> file) {
    Ignored& record = ignored();
    std::lock_guard lock(record.mutex);
    record.file = std::move(file);
}

std::optional<IgnoredEnvFile> ignored_env_file() {
    Ignored& record = ignored();
    std::lock_guard lock(record.mutex);
    return record.file;
}

std::optional<std::string> deepgram_api_key() { return key_from("DEEPGRAM_API_KEY", deployment().deepgram_api_key); }
std::optional<std::string> anthropic_api_key() { return key_from("ANTHROPIC_API_KEY", deployment().anthropic_api_key); }
std::optional<std::string> gemini_api_key() { return key_from("GEMINI_API_KEY", deployment().gemini_api_key); }

}  // namespace kelo::config
