// Conversions between the seam's integer handles and texts and the Windows types. Internal to
// the Win32 backend.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/types.hpp"
#include "platform/win32/system_headers.hpp"

namespace kelo::platform::win32::detail {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 code units");

inline HWND to_hwnd(Hwnd window) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(window)); }
inline Hwnd from_hwnd(HWND window) { return static_cast<Hwnd>(reinterpret_cast<std::intptr_t>(window)); }

template <class H = HANDLE>
H to_handle(std::uint64_t handle) {
    return reinterpret_cast<H>(static_cast<std::uintptr_t>(handle));
}
template <class H>
std::uint64_t from_handle(H handle) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// A NUL-terminated copy for a Windows call.
inline std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

inline std::u16string units(const wchar_t* text, std::size_t count) {
    return std::u16string(text, text + count);
}
inline std::u16string units(const wchar_t* text) {
    return text ? units(text, std::wcslen(text)) : std::u16string();
}

// A buffer size as the int the call takes.
inline int buffer_size(std::size_t units_count) {
    return units_count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(units_count);
}

// The failure the calling thread's last error names (E_FAIL when it names none).
inline Error last_error() {
    const DWORD code = GetLastError();
    return code == 0 ? Error{hr::fail} : Error::from_win32(code);
}

}  // namespace kelo::platform::win32::detail
