// The log target of the executors of UI steps, one for all of their sources.
#pragma once

#include <string_view>

namespace kelo::workflow::executor {

inline constexpr std::string_view kTarget = "kelo_lib::workflow::executor";

}  // namespace kelo::workflow::executor
