// Top-level windows (user32) and process queries (kernel32) on Windows.
#include <algorithm>
#include <vector>

#include "platform/win32/backend.hpp"
#include "platform/win32/convert.hpp"
#include "platform/win32/dpi_awareness.hpp"

namespace kelo::platform::win32 {

using detail::buffer_size;
using detail::from_handle;
using detail::from_hwnd;
using detail::last_error;
using detail::to_handle;
using detail::to_hwnd;
using support::err;

std::shared_ptr<Backend> Backend::create() {
    // Before the backend's first window or metric call, so that metrics, window rectangles,
    // captures and absolute input all speak the screen's physical pixels.
    detail::declare_dpi_awareness();
    // Plain new inside a member function works with a non-public constructor too, which
    // std::make_shared could not call.
    return std::shared_ptr<Backend>(new Backend());
}

namespace {

// Runs synchronously inside EnumWindows, so the vector on enum_windows' stack is still alive.
// Returning FALSE would stop the enumeration early and make EnumWindows report failure.
BOOL CALLBACK collect_window(HWND window, LPARAM into) {
    reinterpret_cast<std::vector<Hwnd>*>(into)->push_back(from_hwnd(window));
    return TRUE;
}

// A text call that fills a buffer of `buffer_units` and returns the units written.
template <class Call>
std::u16string read_text(std::size_t buffer_units, Call call) {
    // A zero-sized buffer has no room even for the terminator, and size() - 1 below would wrap
    // around on an empty vector.
    if (buffer_units == 0) return {};
    std::vector<wchar_t> buffer(static_cast<std::size_t>(buffer_size(buffer_units)), L'\0');
    const int written = call(buffer.data(), static_cast<int>(buffer.size()));
    // Zero stands for both an empty text and a failed call; the two are not told apart.
    if (written <= 0) return {};
    // Keeps the last unit for the terminator whatever the call reports: if it claims 8 units for a
    // buffer of 8, only 7 are returned.
    return detail::units(buffer.data(), std::min(static_cast<std::size_t>(written), buffer.size() - 1));
}

// Right and bottom are exclusive edges, so a monitor from left -1920 to right 0 is 1920 wide.
Rect rect_of(const RECT& r) {
    return Rect{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top), static_cast<std::int32_t>(r.right),
                static_cast<std::int32_t>(r.bottom)};
}

// The rectangle EnumDisplayMonitors hands each monitor with is the monitor's, in the
// process's awareness: physical pixels for the per-monitor aware process this backend makes.
BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT monitor, LPARAM into) {
    if (monitor) reinterpret_cast<std::vector<Rect>*>(into)->push_back(rect_of(*monitor));
    return TRUE;
}

}  // namespace

// --- user32 -------------------------------------------------------------------------------------

support::Result<std::vector<Hwnd>, Error> Backend::enum_windows() {
    std::vector<Hwnd> windows;
    // Clears any code left by an earlier call, so a failure that sets none is not reported with a
    // stale one.
    SetLastError(0);
    if (!EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows))) return err(last_error());
    return windows;
}

// The answer can be out of date as soon as it returns: windows of other processes may close at any
// moment, and Windows reuses handle values.
bool Backend::is_window(Hwnd window) { return IsWindow(to_hwnd(window)) != FALSE; }
bool Backend::is_window_visible(Hwnd window) { return IsWindowVisible(to_hwnd(window)) != FALSE; }
bool Backend::is_iconic(Hwnd window) { return IsIconic(to_hwnd(window)) != FALSE; }
bool Backend::is_zoomed(Hwnd window) { return IsZoomed(to_hwnd(window)) != FALSE; }

std::u16string Backend::get_window_text(Hwnd window, std::size_t buffer_units) {
    // For a window of another process GetWindowTextW reads the stored caption without sending it a
    // message, so a hung program does not block this call.
    return read_text(buffer_units,
                     [&](wchar_t* buffer, int size) { return GetWindowTextW(to_hwnd(window), buffer, size); });
}

std::u16string Backend::get_class_name(Hwnd window, std::size_t buffer_units) {
    return read_text(buffer_units,
                     [&](wchar_t* buffer, int size) { return GetClassNameW(to_hwnd(window), buffer, size); });
}

std::uint32_t Backend::get_window_process_id(Hwnd window) {
    DWORD process_id = 0;
    // The returned thread id is what signals failure; the process id only comes back through the
    // pointer.
    if (GetWindowThreadProcessId(to_hwnd(window), &process_id) == 0) return 0;
    return process_id;
}

support::Result<Rect, Error> Backend::get_client_rect(Hwnd window) {
    RECT r{};
    if (!GetClientRect(to_hwnd(window), &r)) return err(last_error());
    return rect_of(r);
}

support::Result<Rect, Error> Backend::get_window_rect(Hwnd window) {
    RECT r{};
    if (!GetWindowRect(to_hwnd(window), &r)) return err(last_error());
    return rect_of(r);
}

support::Result<Point, Error> Backend::client_to_screen(Hwnd window, Point point) {
    // ClientToScreen converts in place, so p holds client coordinates before the call and screen
    // coordinates after it.
    POINT p{point.x, point.y};
    if (!ClientToScreen(to_hwnd(window), &p)) return err(last_error());
    return Point{p.x, p.y};
}

std::vector<Rect> Backend::enum_display_monitors() {
    std::vector<Rect> monitors;
    // A null device context and null clip rectangle cover the whole virtual screen. On failure,
    // monitors already collected are dropped instead of returning a partial list.
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&monitors))) return {};
    return monitors;
}

Hwnd Backend::get_owner(Hwnd window) { return from_hwnd(GetWindow(to_hwnd(window), GW_OWNER)); }

Hwnd Backend::window_from_point(Point point) { return from_hwnd(WindowFromPoint(POINT{point.x, point.y})); }

// GA_ROOT follows parents, not owners, so an owned dialog is its own root; get_owner gives the
// other link.
Hwnd Backend::get_root_ancestor(Hwnd window) { return from_hwnd(GetAncestor(to_hwnd(window), GA_ROOT)); }

Hwnd Backend::get_last_active_popup(Hwnd window) {
    // Checked first so that a dead handle yields kNoWindow and is not passed on to
    // GetLastActivePopup.
    if (!IsWindow(to_hwnd(window))) return kNoWindow;
    return from_hwnd(GetLastActivePopup(to_hwnd(window)));
}

bool Backend::show_window(Hwnd window, ShowCommand command) {
    // The enum's values are the SW_ numbers, so the cast needs no table. Showing a hidden window
    // returns false even when it works.
    return ShowWindow(to_hwnd(window), static_cast<int>(command)) != FALSE;
}

bool Backend::set_foreground_window(Hwnd window) { return SetForegroundWindow(to_hwnd(window)) != FALSE; }
Hwnd Backend::get_foreground_window() { return from_hwnd(GetForegroundWindow()); }
bool Backend::bring_window_to_top(Hwnd window) { return BringWindowToTop(to_hwnd(window)) != FALSE; }

// --- processes ----------------------------------------------------------------------------------

support::Result<Handle, Error> Backend::open_process(std::uint32_t process_id, std::uint32_t access) {
    // OpenProcess signals failure with null, not INVALID_HANDLE_VALUE.
    HANDLE process = OpenProcess(access, FALSE, process_id);
    if (!process) return err(last_error());
    return from_handle(process);
}

std::u16string Backend::get_module_base_name(Handle process, std::size_t buffer_units) {
    return read_text(buffer_units, [&](wchar_t* buffer, int size) {
        // A null module means the process's main executable. The handle needs the
        // query_information and vm_read rights.
        return static_cast<int>(K32GetModuleBaseNameW(to_handle(process), nullptr, buffer, static_cast<DWORD>(size)));
    });
}

support::Result<std::u16string, Error> Backend::query_full_process_image_name(Handle process) {
    // The longest path Windows knows.
    std::vector<wchar_t> buffer(32768, L'\0');
    // Goes in as the buffer's capacity and comes out as the path's length without the terminator,
    // so the result needs no cap like the one in read_text.
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(to_handle(process), 0, buffer.data(), &size)) return err(last_error());
    return detail::units(buffer.data(), size);
}

// Close each handle once: its value may be reused, and a second close could hit an unrelated
// object.
bool Backend::close_handle(Handle handle) { return CloseHandle(to_handle(handle)) != FALSE; }

}  // namespace kelo::platform::win32
