// The log target of the request parser's model calls (intent and extraction).
#pragma once

#include <string_view>

namespace kelo::workflow::parser {

inline constexpr std::string_view kTarget = "kelo_lib::workflow::parser";

}  // namespace kelo::workflow::parser
