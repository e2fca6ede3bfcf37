// The simulation library is the seam's backend on this machine: a program that links it starts on
// an empty simulated desktop.
#include "platform/backend.hpp"

#include "platform/sim/desktop.hpp"

namespace kelo::platform::detail {

std::shared_ptr<Api> default_backend() { return sim::Desktop::create(); }

}  // namespace kelo::platform::detail
