// Deployment settings: what an installation carries besides the program itself (fallback
// service keys, the update endpoint and its public key). They come from one JSON file that a
// deployment may place next to the executable, or wherever KELO_DEPLOYMENT_FILE points; no
// such value is ever compiled in, and by default there is no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelo::config {

struct DeploymentSettings {
    std::optional<std::string> deepgram_api_key;
    std::optional<std::string> anthropic_api_key;
    std::optional<std::string> gemini_api_key;
    std::string updater_endpoint;
    std::string updater_public_key;
};

// Reads the file at `path`; a missing file gives the empty settings, an unreadable or
// malformed one too (with a warning that names the file, never its values).
DeploymentSettings read_deployment_settings(const std::filesystem::path& path);

// The settings of this process, read once on first use.
const DeploymentSettings& deployment();

// For tests: replaces the process's settings.
void set_deployment_for_testing(DeploymentSettings settings);

}  // namespace kelo::config
