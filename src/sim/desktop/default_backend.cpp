// The simulation library is the seam's backend on this machine: a program that links it gets
// this file's object and starts on an empty simulated desktop. It defines the seam's own declaration
// (platform/backend.hpp), so it is written in the seam's namespace.
#include "platform/backend.hpp"

#include "sim/desktop/desktop.hpp"

namespace kelo::platform::detail {

std::shared_ptr<Api> default_backend() { return sim::desktop::Desktop::create(); }

}  // namespace kelo::platform::detail
