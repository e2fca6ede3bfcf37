// Deployment settings: what an installation carries besides the program itself (fallback
// service keys, the update endpoint and its public key, the speech and model services'
// endpoints). They come from one JSON file that a deployment may place next to the executable,
// or wherever KELO_DEPLOYMENT_FILE points; no key is ever compiled in, and by default there is no file
// (the service endpoints then are the services' own hosts).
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
    // The speech service's three allowed listen endpoints, each a host with an optional
    // ":port" (443 when there is none); the program allows exactly "wss://" + host +
    // "/v1/listen" for each. A value holding more (a path, a query, a fragment, user
    // information, a space or a control character) is refused when a session starts on it.
    std::string deepgram_listen_host = "api.deepgram.com";
    std::string deepgram_listen_host_au = "api.au.deepgram.com";
    std::string deepgram_listen_host_eu = "api.eu.deepgram.com";
    // A PEM file of certificates the speech client trusts besides the system's store (read with
    // config::read_ca_file); a relative name in the file is taken from the file's folder.
    std::optional<std::string> deepgram_ca_file;
    // The model services' endpoint bases (scheme, host and optional port): the providers add
    // "/v1/messages" and "/v1/publishers/google/models/..." to them.
    std::string anthropic_endpoint = "https://api.anthropic.com";
    std::string gemini_endpoint = "https://aiplatform.googleapis.com";
    // A PEM file of certificates the model providers trust besides the system's store, the same
    // way.
    std::optional<std::string> llm_ca_file;
};

// Whether a missing file is named in a warning: not at the default place, where there is no file
// by default, but where KELO_DEPLOYMENT_FILE points.
enum class WhenMissing { silent, warn };

// Reads the file at `path`; a missing file gives the empty settings, an unreadable or
// malformed one too, and so does one that someone other than the user running the program (or
// root) could have written: another user's, or one its group or others may write. Each of those
// with a warning that names the file and why (a syntax error with its line and column), never
// its values; a missing file only with WhenMissing::warn.
DeploymentSettings read_deployment_settings(const std::filesystem::path& path, WhenMissing when_missing = WhenMissing::silent);

// The file KELO_DEPLOYMENT_FILE names (a missing one with a warning), else kelo-deployment.json
// next to the executable.
DeploymentSettings read_deployment_settings_of_this_process();

// The settings of this process (read_deployment_settings_of_this_process), read once on first use.
const DeploymentSettings& deployment();

// For tests: replaces the process's settings.
void set_deployment_for_testing(DeploymentSettings settings);

}  // namespace kelo::config
