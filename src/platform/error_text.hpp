// The platform error text of a failed Windows or COM call: the system's message for the
// HRESULT, a blank, and the HRESULT as "(0x" and eight upper-case hexadecimal digits ")"; only
// the parenthesised code when the system has no message.
#pragma once

#include <string>

#include "platform/types.hpp"

namespace kelo::platform {

std::string error_text(HResult code);
inline std::string error_text(Error error) { return error_text(error.hresult); }

}  // namespace kelo::platform
