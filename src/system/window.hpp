// Top-level windows of other applications: bringing one to the front, showing it, its active
// popup, finding one by a part of its title, listing the titled ones, and waiting until one
// exists. Title comparisons use the full Unicode lower-case mapping on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "platform/windows.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::system::window {

template <class T>
using SystemResult = support::Result<T, error::AgentError>;

struct WindowTitle {
    platform::Hwnd hwnd = platform::kNoWindow;
    std::string title;
    friend bool operator==(const WindowTitle&, const WindowTitle&) = default;
};

// The window text, at most 511 UTF-16 units, invalid UTF-16 replaced.
std::string window_title(platform::Hwnd window);

// The active popup of a window, if any: the owned dialog or popup that was active last.
// GetLastActivePopup answers the window itself when there is none, and no window for a handle
// that is not a window; both mean "no popup".
std::optional<platform::Hwnd> active_popup(platform::Hwnd window);

// The window that owns this one (GetWindow with GW_OWNER), if any: a popup or dialog has one,
// an application's main window has none.
std::optional<platform::Hwnd> owner(platform::Hwnd window);

// Restores a minimised window, brings it to the top and asks for the foreground. Always
// succeeds, also when Windows keeps another window in the foreground.
void focus_window(platform::Hwnd window);

// ShowWindow with the command, nothing more.
void show_window(platform::Hwnd window, platform::ShowCommand command);

// SetForegroundWindow alone: false when Windows keeps another window in the foreground.
bool set_foreground(platform::Hwnd window);

// Restores the window (a maximised one too, unlike focus_window) and asks for the foreground;
// whether Windows granted it. The window is not raised first, and nothing is logged.
bool restore_to_foreground(platform::Hwnd window);

// GetWindowRect in screen pixels; none for a handle that is not a window.
std::optional<platform::Rect> window_rect(platform::Hwnd window);

// The primary screen, origin at its top-left corner, its size read afresh on every call.
platform::Rect primary_screen_rect();

// The top-level window a click at the point would reach (WindowFromPoint, then the window's
// root); kNoWindow where there is none. Always-on-top windows count.
platform::Hwnd top_level_window_at(std::int32_t x, std::int32_t y);

// The window that a click at the point would reach instead of `target`: a top-level window
// that is neither the target's nor one the target owns (directly or through its popups).
struct CoveringWindow {
    platform::Hwnd hwnd = platform::kNoWindow;  // kNoWindow: nothing but the desktop
    std::string title;                          // the title, else the class name
};
std::optional<CoveringWindow> window_covering(platform::Hwnd target, std::int32_t x, std::int32_t y);

// Whether `window` is `target`'s top-level window or one it owns.
bool belongs_to(platform::Hwnd window, platform::Hwnd target);

bool is_visible(platform::Hwnd window);

// Whether the handle still names a window (IsWindow): false once the window has closed.
bool exists(platform::Hwnd window);

// The window in the foreground; kNoWindow when there is none.
platform::Hwnd foreground_window();

bool is_foreground(platform::Hwnd window);

// focus_window, then whether the window really became the foreground window.
bool bring_to_foreground(platform::Hwnd window);

// The first visible, titled top-level window (front to back) whose title contains the part.
SystemResult<platform::Hwnd> find_window_by_title(std::string_view title_part);
SystemResult<platform::Hwnd> focus_window_by_title(std::string_view title_part);

// The visible, titled top-level windows, front to back, without the desktop's own window.
// Never fails: an enumeration that fails gives what it collected.
std::vector<WindowTitle> list_window_titles();

// Tries at once and then every 250 ms (the thread is given back while it sleeps); fails after
// the first unsuccessful try that ends more than `timeout_ms` after the start.
runtime::Task<SystemResult<platform::Hwnd>> wait_for_window(std::string title_part, std::uint64_t timeout_ms);

}  // namespace kelo::system::window
