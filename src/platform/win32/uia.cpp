// UI Automation on Windows: COM initialisation of the calling thread. Creating the automation
// object is not there yet.
#include "platform/win32/backend.hpp"
#include "platform/win32/convert.hpp"

namespace kelo::platform::win32 {

HResult Backend::co_initialize_ex(ComApartment apartment) {
    return CoInitializeEx(nullptr, static_cast<DWORD>(apartment));
}

ComResult<UiAutomation> Backend::create_ui_automation() { return support::err(Error{hr::not_supported}); }

}  // namespace kelo::platform::win32
