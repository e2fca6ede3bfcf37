// What the seam asks of a program's backend: the backend that api() answers with until one is
// installed. The seam's library leaves it to a default_backend.cpp that the build chooses: on
// this machine that of src/sim/desktop/, which every program linking the simulation library
// compiles (an empty simulated desktop); in the Windows build that of src/platform/win32/, built
// with the seam (the system itself).
#pragma once

#include <memory>

#include "platform/api.hpp"

namespace kelo::platform::detail {

// A fresh backend of this program's kind, for api() before any set_api and for set_api(nullptr).
std::shared_ptr<Api> default_backend();

}  // namespace kelo::platform::detail
