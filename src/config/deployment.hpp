// Deployment settings: what an installation carries besides the program itself (fallback
// service keys, the update endpoint and its public key, the speech service's endpoints). They
// come from one JSON file that a deployment may place next to the executable, or wherever
// KELO_DEPLOYMENT_FILE points; no key is ever compiled in, and by default there is no file
// (the speech endpoints then are the service's own hosts).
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
    // "/v1/listen" for each.
    std::string deepgram_listen_host = "api.deepgram.com";
    std::string deepgram_listen_host_au = "api.au.deepgram.com";
    std::string deepgram_listen_host_eu = "api.eu.deepgram.com";
    // A PEM file of certificates the speech client trusts besides the system's store.
    std::optional<std::string> deepgram_ca_file;
};

// Reads the file at `path`; a missing file gives the empty settings, an unreadable or
// malformed one too (with a warning that names the file, never its values).
DeploymentSettings read_deployment_settings(const std::filesystem::path& path);

// The settings of this process, read once on first use.
const DeploymentSettings& deployment();

// For tests: replaces the process's settings.
void set_deployment_for_testing(DeploymentSettings settings);

}  // namespace kelo::config
