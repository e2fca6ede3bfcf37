// The services' API keys: the environment first, then the deployment's fallback key. The
// values are secrets: nothing here logs them.
#pragma once

#include <optional>
#include <string>

namespace kelo::config {

std::optional<std::string> deepgram_api_key();
std::optional<std::string> anthropic_api_key();
std::optional<std::string> gemini_api_key();

}  // namespace kelo::config
