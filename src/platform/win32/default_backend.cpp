// On Windows the seam's backend is the system itself. This defines the seam's own declaration
// (platform/backend.hpp), so it is written in the seam's namespace.
#include "platform/backend.hpp"

#include "platform/win32/backend.hpp"

namespace kelo::platform::detail {

std::shared_ptr<Api> default_backend() { return win32::Backend::create(); }

}  // namespace kelo::platform::detail
