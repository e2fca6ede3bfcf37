// The services' API keys: the environment first, then the deployment's fallback key. The
// values are secrets: nothing here logs them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kelo::config {

// The `.env` file start-up found and did not read for who could have written it, and why
// (support::owned_by_another_user(), support::writable_by_others()): a key found missing is
// worded with it, as the key may well be in that file.
struct IgnoredEnvFile {
    std::filesystem::path file;
    std::error_code reason;
};
void set_ignored_env_file(std::optional<IgnoredEnvFile> ignored);
std::optional<IgnoredEnvFile> ignored_env_file();

std::optional<std::string> deepgram_api_key();
std::optional<std::string> anthropic_api_key();
std::optional<std::string> gemini_api_key();

}  // namespace kelo::config
