// The log target of the workflow engine, one for all of its node cases.
#pragma once

#include <string_view>

namespace kelo::workflow::engine {

inline constexpr std::string_view kTarget = "kelo_lib::workflow::engine";

}  // namespace kelo::workflow::engine
