// Per-monitor DPI awareness, declared with the newest call the system has: each is looked up at
// run time, since a call the system lacks would keep the program from starting at all.
#include "platform/win32/dpi_awareness.hpp"

#include "platform/win32/system_headers.hpp"

#include <shellscalingapi.h>

namespace kelo::platform::win32::detail {

namespace {

using SetProcessDpiAwarenessContextCall = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);  // Windows 10 1703
using SetProcessDpiAwarenessCall = HRESULT(WINAPI*)(PROCESS_DPI_AWARENESS);       // Windows 8.1 (shcore)

template <class Function>
Function find_function(HMODULE module, const char* name) {
    if (!module) return nullptr;
    // Through the generic function type, which a cast to any other is allowed from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Whether a call that refused was refused because the awareness is set already (by the manifest,
// a host or an earlier call): an older call would be refused as well, and the awareness stays.
bool declared_already(DWORD error) { return error == ERROR_ACCESS_DENIED; }

void declare() {
    const auto set_context =
        find_function<SetProcessDpiAwarenessContextCall>(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext");
    if (set_context) {
        if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
        if (declared_already(GetLastError())) return;
        // ERROR_INVALID_PARAMETER: the system does not know version 2; the first version follows.
    }
    if (HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        const auto set_awareness = find_function<SetProcessDpiAwarenessCall>(shcore, "SetProcessDpiAwareness");
        const HRESULT result = set_awareness ? set_awareness(PROCESS_PER_MONITOR_DPI_AWARE) : E_NOTIMPL;
        FreeLibrary(shcore);  // the awareness is the process's; the library is not needed for it
        if (SUCCEEDED(result) || result == E_ACCESSDENIED) return;
    }
    // Systems before 8.1 have one scale for every monitor: awareness of the system's is enough.
    SetProcessDPIAware();
}

}  // namespace

void declare_dpi_awareness() {
    // Thread-safe and once: the awareness of a process can be declared only once anyway.
    static const bool declared = (declare(), true);
    (void)declared;
}

}  // namespace kelo::platform::win32::detail
