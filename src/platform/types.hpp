// The vocabulary every capability of the platform seam shares: handles travel as integers, and a
// failed call carries the HRESULT (or the Win32 error code folded into one) it failed with.
//
// These names mirror the Windows headers but never collide with their macros (which are all
// upper case), so a Win32 backend can include both.
#pragma once

#include <cstdint>

namespace kelo::platform {

// A window handle (HWND) as the integer it is; 0 is no window.
using Hwnd = std::int64_t;
inline constexpr Hwnd kNoWindow = 0;

// A kernel object handle (HANDLE of a process or thread); 0 is none.
using Handle = std::uint64_t;

using HResult = std::int32_t;

// HRESULTs the seam's callers and backends name.
namespace hr {
inline constexpr HResult ok = 0;                                                    // S_OK
inline constexpr HResult s_false = 1;                                               // S_FALSE
inline constexpr HResult fail = static_cast<HResult>(0x80004005u);                  // E_FAIL
inline constexpr HResult invalid_arg = static_cast<HResult>(0x80070057u);           // E_INVALIDARG
inline constexpr HResult no_interface = static_cast<HResult>(0x80004002u);          // E_NOINTERFACE
inline constexpr HResult pointer = static_cast<HResult>(0x80004003u);               // E_POINTER
inline constexpr HResult access_denied = static_cast<HResult>(0x80070005u);         // E_ACCESSDENIED
inline constexpr HResult out_of_memory = static_cast<HResult>(0x8007000Eu);         // E_OUTOFMEMORY
inline constexpr HResult changed_mode = static_cast<HResult>(0x80010106u);          // RPC_E_CHANGED_MODE
inline constexpr HResult wrong_thread = static_cast<HResult>(0x8001010Eu);          // RPC_E_WRONG_THREAD
inline constexpr HResult not_initialized = static_cast<HResult>(0x800401F0u);       // CO_E_NOTINITIALIZED
inline constexpr HResult class_not_registered = static_cast<HResult>(0x80040154u);  // REGDB_E_CLASSNOTREG
inline constexpr HResult element_not_available = static_cast<HResult>(0x80040201u); // UIA_E_ELEMENTNOTAVAILABLE
inline constexpr HResult element_not_enabled = static_cast<HResult>(0x80040200u);   // UIA_E_ELEMENTNOTENABLED
inline constexpr HResult not_supported = static_cast<HResult>(0x80040204u);         // UIA_E_NOTSUPPORTED
}  // namespace hr

// Win32 error codes (GetLastError) the seam's callers and backends name.
namespace win32_error {
inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t not_found = 1168;
inline constexpr std::uint32_t no_such_logon_session = 1312;
inline constexpr std::uint32_t invalid_window_handle = 1400;
}  // namespace win32_error

// HRESULT_FROM_WIN32.
constexpr HResult hresult_from_win32(std::uint32_t code) {
    if (static_cast<HResult>(code) <= 0) return static_cast<HResult>(code);
    return static_cast<HResult>((code & 0x0000FFFFu) | 0x80070000u);
}

// The failure of one platform call.
struct Error {
    HResult hresult = hr::fail;

    static constexpr Error from_hresult(HResult h) { return Error{h}; }
    static constexpr Error from_win32(std::uint32_t code) { return Error{hresult_from_win32(code)}; }

    // The Win32 code when the HRESULT wraps one (facility 7), else 0.
    constexpr std::uint32_t win32_code() const {
        const auto u = static_cast<std::uint32_t>(hresult);
        return (u & 0xFFFF0000u) == 0x80070000u ? (u & 0xFFFFu) : 0u;
    }
    constexpr bool is_win32(std::uint32_t code) const { return hresult == hresult_from_win32(code); }
    friend constexpr bool operator==(Error, Error) = default;
};

// RECT: left, top, right, bottom in pixels.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    constexpr std::int32_t width() const { return right - left; }
    constexpr std::int32_t height() const { return bottom - top; }
    constexpr bool contains(std::int32_t x, std::int32_t y) const {
        return x >= left && x < right && y >= top && y < bottom;
    }
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// POINT.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

}  // namespace kelo::platform
