// The log target of the navigation to the perio chart dialog and of its OK, one for the folder.
#pragma once

#include <string_view>

namespace kelo::workflow::perio_nav {

inline constexpr std::string_view kTarget = "kelo_lib::workflow::perio_nav";

}  // namespace kelo::workflow::perio_nav
