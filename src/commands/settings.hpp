// The shell's own small commands.
#pragma once

#include <nlohmann/json.hpp>

namespace kelo::commands::settings {

struct PlatformCapabilities {
    bool exact_pms = true;
    bool uia = true;
    bool kelo_connect = true;

    nlohmann::ordered_json to_json() const;
};

// What this build can do; consults nothing (not even whether Exact runs).
PlatformCapabilities get_platform_capabilities();

// Whether an Anthropic key is configured; the key is not checked with the service.
bool check_api_key();

}  // namespace kelo::commands::settings
