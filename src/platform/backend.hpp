// What the seam asks of the backend a program links: the backend that api() answers with until
// one is installed. The seam's library leaves it to the backend's (on this machine the simulation
// library, kelo_sim, answers with an empty simulated desktop), so that a program picks its
// backend by what it links.
#pragma once

#include <memory>

#include "platform/api.hpp"

namespace kelo::platform::detail {

// A fresh backend of this program's kind, for api() before any set_api and for set_api(nullptr).
std::shared_ptr<Api> default_backend();

}  // namespace kelo::platform::detail
