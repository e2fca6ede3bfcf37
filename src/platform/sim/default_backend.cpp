// On this machine the seam's backend is the simulated desktop.
#include "platform/api.hpp"
#include "platform/sim/desktop.hpp"

namespace kelo::platform::detail {

std::shared_ptr<Api> default_backend() { return sim::Desktop::create(); }

}  // namespace kelo::platform::detail
