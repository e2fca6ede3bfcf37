// The text a perio run ends with when another window lies over a point it would click in
// Exact: the click would have reached that window, so nothing was clicked.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelo::workflow::perio {

inline std::string covered_exact_message(std::string_view title) {
    return fmt::format("Another window ({}) covers EXACT. Move it and try perio charting again.", title);
}

}  // namespace kelo::workflow::perio
