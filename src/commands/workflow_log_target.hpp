// The log target of the workflow commands: matching a request to a workflow, and running it.
#pragma once

#include <string_view>

namespace kelo::commands::workflow {

inline constexpr std::string_view kTarget = "kelo_lib::commands::workflow";

}  // namespace kelo::commands::workflow
