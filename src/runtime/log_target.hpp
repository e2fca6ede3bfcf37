// The log target of the runtime, one for all of its sources.
#pragma once

namespace kelo::runtime {

inline constexpr const char* kLogTarget = "kelo_lib::runtime";

}  // namespace kelo::runtime
