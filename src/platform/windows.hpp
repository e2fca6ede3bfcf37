// Top-level windows and processes: the user32 and kernel32 calls the program makes, one virtual
// per call, with the calls' own result conventions (0 or false for failure where Windows uses
// them, a Result where the caller needs the error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"
#include "support/result.hpp"

namespace kelo::platform {

// ShowWindow's nCmdShow values.
enum class ShowCommand : std::int32_t {
    hide = 0,
    show_normal = 1,
    show_minimized = 2,
    maximize = 3,
    show_no_activate = 4,
    show = 5,
    minimize = 6,
    show_min_no_active = 7,
    show_na = 8,
    restore = 9,
};

// OpenProcess access rights.
namespace process_access {
inline constexpr std::uint32_t vm_read = 0x0010;
inline constexpr std::uint32_t query_information = 0x0400;
inline constexpr std::uint32_t query_limited_information = 0x1000;
}  // namespace process_access

class WindowApi {
public:
    virtual ~WindowApi() = default;

    // EnumWindows: every top-level window in the system's order, front to back (hidden ones
    // included). Fails only when the enumeration itself fails.
    virtual support::Result<std::vector<Hwnd>, Error> enum_windows() = 0;

    virtual bool is_window(Hwnd window) = 0;
    virtual bool is_window_visible(Hwnd window) = 0;
    virtual bool is_iconic(Hwnd window) = 0;  // minimised
    virtual bool is_zoomed(Hwnd window) = 0;  // maximised

    // GetWindowTextW into a buffer of `buffer_units` UTF-16 units: at most buffer_units - 1
    // units come back (the buffer keeps one for the terminator). Empty when the window has no
    // text or the call fails.
    virtual std::u16string get_window_text(Hwnd window, std::size_t buffer_units) = 0;
    // GetClassNameW, with the same buffer rule.
    virtual std::u16string get_class_name(Hwnd window, std::size_t buffer_units) = 0;
    // GetWindowThreadProcessId's process id; 0 when the window is gone.
    virtual std::uint32_t get_window_process_id(Hwnd window) = 0;

    // GetClientRect (client coordinates: left and top 0) and GetWindowRect (screen coordinates).
    virtual support::Result<Rect, Error> get_client_rect(Hwnd window) = 0;
    virtual support::Result<Rect, Error> get_window_rect(Hwnd window) = 0;
    // ClientToScreen: where a point of the window's client area (in client coordinates) stands
    // on the screen.
    virtual support::Result<Point, Error> client_to_screen(Hwnd window, Point point) = 0;
    // EnumDisplayMonitors over the whole virtual screen: each display monitor's rectangle in
    // screen coordinates (the primary's top left is (0, 0); others may lie at negative ones).
    // Empty when the enumeration fails.
    virtual std::vector<Rect> enum_display_monitors() = 0;

    // GetWindow(GW_OWNER): the owner window, or kNoWindow.
    virtual Hwnd get_owner(Hwnd window) = 0;
    // WindowFromPoint: the window a click at the screen point would reach (possibly a child
    // window), or kNoWindow where there is none.
    virtual Hwnd window_from_point(Point point) = 0;
    // GetAncestor(GA_ROOT): the top-level window a window belongs to (itself for a top-level
    // one), or kNoWindow when the handle is not a window.
    virtual Hwnd get_root_ancestor(Hwnd window) = 0;
    // GetLastActivePopup: the owned popup that was active last, the window itself when there
    // is none, kNoWindow when the handle is not a window.
    virtual Hwnd get_last_active_popup(Hwnd window) = 0;

    // ShowWindow: whether the window was visible before the call.
    virtual bool show_window(Hwnd window, ShowCommand command) = 0;
    // SetForegroundWindow: false when the system refuses to change the foreground window.
    virtual bool set_foreground_window(Hwnd window) = 0;
    // GetForegroundWindow: kNoWindow when no window is in the foreground.
    virtual Hwnd get_foreground_window() = 0;
    // BringWindowToTop.
    virtual bool bring_window_to_top(Hwnd window) = 0;
};

class ProcessApi {
public:
    virtual ~ProcessApi() = default;

    // OpenProcess (not inheritable): a process handle to close with close_handle.
    virtual support::Result<Handle, Error> open_process(std::uint32_t process_id, std::uint32_t access) = 0;
    // K32GetModuleBaseNameW of the main module, same buffer rule as get_window_text; empty
    // when the call returns 0.
    virtual std::u16string get_module_base_name(Handle process, std::size_t buffer_units) = 0;
    // QueryFullProcessImageNameW: the executable's full path.
    virtual support::Result<std::u16string, Error> query_full_process_image_name(Handle process) = 0;
    // CloseHandle.
    virtual bool close_handle(Handle handle) = 0;
};

}  // namespace kelo::platform
