// The log target of the desktop agent's commands, one for all of their sources.
#pragma once

#include <string_view>

namespace kelo::commands::agent {

inline constexpr std::string_view kTarget = "kelo_lib::commands::agent";

}  // namespace kelo::commands::agent
