// The simulated desktop's windows and processes: building them, and the user32 / kernel32
// calls of the seam.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

using detail::file_name_part;
using detail::fit_buffer;
using detail::to_units;
using support::err;

namespace {

Error invalid_window() { return Error::from_win32(win32_error::invalid_window_handle); }

}  // namespace

// The state is held by shared pointer because UI Automation objects share it and may outlive the
// desktop.
Desktop::Desktop(Options options) : state_(std::make_shared<detail::State>(std::move(options))) {}
Desktop::~Desktop() = default;

std::shared_ptr<Desktop> Desktop::create() { return create(Options{}); }
std::shared_ptr<Desktop> Desktop::create(Options options) {
    return std::shared_ptr<Desktop>(new Desktop(std::move(options)));
}

// --- building -----------------------------------------------------------------------------------

void Desktop::add_process(std::uint32_t process_id, std::string executable_path) {
    auto lock = state_->lock();
    // Adds the entry or replaces just its path, so a refusal set earlier for the same id is kept.
    state_->processes[process_id].executable_path = to_units(executable_path);
}

// May come before add_process: the entry is created here if need be, and its path can be filled in
// later.
void Desktop::refuse_process_query(std::uint32_t process_id, bool refuse) {
    auto lock = state_->lock();
    state_->processes[process_id].refuse_query = refuse;
}

Hwnd Desktop::add_window(WindowSpec window_spec) {
    auto lock = state_->lock();
    return state_->create_window(std::move(window_spec));
}

// A reference cannot be null, so an unknown window yields the desktop's root element. Check the
// handle first if that difference matters.
Element& Desktop::root(Hwnd window) {
    auto lock = state_->lock();
    detail::Window* w = state_->find(window);
    return w ? *w->root : *state_->desktop_root;
}

void Desktop::set_title(Hwnd window, std::string title) { set_title_units(window, to_units(title)); }

// Takes raw UTF-16 units, which lets a test set a title that no valid narrow string converts to,
// such as one with a lone surrogate.
void Desktop::set_title_units(Hwnd window, std::u16string units) {
    auto lock = state_->lock();
    if (auto* w = state_->find(window)) w->title = std::move(units);
}

// Changes the normal rectangle and leaves the minimised and maximised flags as they are.
void Desktop::set_window_rect(Hwnd window, Rect rect) {
    auto lock = state_->lock();
    if (auto* w = state_->find(window)) w->normal_rect = rect;
}

void Desktop::set_topmost(Hwnd window, bool topmost) {
    auto lock = state_->lock();
    if (auto* w = state_->find(window)) {
        w->topmost = topmost;
        // Raised after the flag is set, so that the window is placed according to its new topmost
        // state.
        state_->raise(window);
    }
}

void Desktop::destroy_window(Hwnd window) {
    auto lock = state_->lock();
    state_->destroy(window);
}

void Desktop::activate(Hwnd window) {
    auto lock = state_->lock();
    state_->make_foreground(window);
}

void Desktop::refuse_set_foreground(bool refuse) {
    auto lock = state_->lock();
    state_->refuse_foreground = refuse;
}

// An answer of kNoWindow is itself an override and makes the query return no window; nullopt
// removes the override and brings back the normal answer.
void Desktop::override_last_active_popup(Hwnd window, std::optional<Hwnd> answer) {
    auto lock = state_->lock();
    if (answer) {
        state_->popup_overrides[window] = answer;
    } else {
        state_->popup_overrides.erase(window);
    }
}

void Desktop::fail_enum_display_monitors(bool fail) {
    auto lock = state_->lock();
    state_->monitor_enumeration_fails = fail;
}

void Desktop::fail_enum_windows(std::optional<HResult> code) {
    auto lock = state_->lock();
    state_->enum_failure = code;
}

std::vector<Hwnd> Desktop::z_order() const {
    auto lock = state_->lock();
    return state_->z;
}

// A successful create_process adds two, one for the process and one for the thread, and
// open_process adds one. A count above the starting value points to handles not yet closed.
std::size_t Desktop::open_handles() const {
    auto lock = state_->lock();
    return state_->kernel_handles.size();
}

// --- user32 -------------------------------------------------------------------------------------

support::Result<std::vector<Hwnd>, Error> Desktop::enum_windows() {
    auto lock = state_->lock();
    if (state_->enum_failure) return err(Error{*state_->enum_failure});
    // Hidden and minimised windows stay in the list, front-most first, so callers have to filter
    // for themselves.
    return state_->z;
}

bool Desktop::is_window(Hwnd window) {
    auto lock = state_->lock();
    return state_->find(window) != nullptr;
}

bool Desktop::is_window_visible(Hwnd window) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    // A minimised window still counts as visible, as on Windows.
    return w && w->visible;
}

bool Desktop::is_iconic(Hwnd window) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    return w && w->minimized;
}

bool Desktop::is_zoomed(Hwnd window) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    return w && w->maximized;
}

std::u16string Desktop::get_window_text(Hwnd window, std::size_t buffer_units) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    // An unknown window and one without a title both give an empty string; is_window tells them
    // apart.
    return w ? fit_buffer(w->title, buffer_units) : std::u16string();
}

std::u16string Desktop::get_class_name(Hwnd window, std::size_t buffer_units) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    return w ? fit_buffer(w->class_name, buffer_units) : std::u16string();
}

std::uint32_t Desktop::get_window_process_id(Hwnd window) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    return w ? w->process_id : 0;
}

support::Result<Rect, Error> Desktop::get_client_rect(Hwnd window) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    if (!w) return err(invalid_window());
    const Rect client = state_->client_rect_on_screen(*w);
    // Client coordinates start at the window's own origin: a client area from (108, 131) to (508,
    // 431) on screen is reported as 0, 0, 400, 300.
    return Rect{0, 0, client.width(), client.height()};
}

support::Result<Rect, Error> Desktop::get_window_rect(Hwnd window) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    if (!w) return err(invalid_window());
    return state_->window_rect(*w);
}

support::Result<Point, Error> Desktop::client_to_screen(Hwnd window, Point point) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    if (!w) return err(invalid_window());
    // A minimised window's client area stands inside its parked rectangle, as on Windows. The
    // sums wrap at the 32-bit range as Windows' own do.
    const Rect r = state_->window_rect(*w);
    // The sums are made in 64 bits, where they cannot overflow, and then cut to the low 32:
    // 2147483647 + 1 comes out as -2147483648.
    const auto wrapped = [](std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); };
    const std::int64_t left = std::int64_t{r.left} + w->frame.left;
    // A frame wider than the window would put the right edge left of the left one; the clamp gives
    // an empty client area instead.
    const std::int64_t right = std::max(std::int64_t{r.right} - w->frame.right, left);
    // A right-to-left window measures x leftwards from its right edge. With client edges at 108
    // and 492, x = 10 maps to 118 normally and to 482 when mirrored.
    const std::int64_t x = w->layout_rtl ? right - point.x : left + point.x;
    return Point{wrapped(x), wrapped(std::int64_t{r.top} + w->frame.top + point.y)};
}

std::vector<Rect> Desktop::enum_display_monitors() {
    auto lock = state_->lock();
    // The failure shows as an empty list, since the return type has no room for an error.
    if (state_->monitor_enumeration_fails) return {};
    return state_->monitors();
}

Hwnd Desktop::get_owner(Hwnd window) {
    auto lock = state_->lock();
    const auto* w = state_->find(window);
    // The stored owner handle may outlast its window, so it is looked up again and a destroyed
    // owner reads as none.
    return w && state_->find(w->owner) ? w->owner : kNoWindow;
}

// The desktop delivers a click to this window (see input.cpp): the front-most shown window
// whose rectangle holds the point, in z-order, always-on-top windows first.
Hwnd Desktop::window_from_point(Point point) {
    auto lock = state_->lock();
    return state_->window_at(point);
}

// Windows here have no child windows: every window is its own root.
Hwnd Desktop::get_root_ancestor(Hwnd window) {
    auto lock = state_->lock();
    return state_->find(window) ? window : kNoWindow;
}

Hwnd Desktop::get_last_active_popup(Hwnd window) {
    auto lock = state_->lock();
    // The override is consulted before the window itself, so it answers even for a handle that
    // does not exist. Entries are stored with a value, which makes the dereference valid.
    if (auto it = state_->popup_overrides.find(window); it != state_->popup_overrides.end()) return *it->second;
    const auto* w = state_->find(window);
    if (!w) return kNoWindow;
    const auto* popup = state_->find(w->last_active_popup);
    // Without a visible popup the answer is the window itself, as Windows does.
    if (!popup || !popup->visible) return window;
    return w->last_active_popup;
}

// As in user32, the result tells whether the window was visible before the call, not whether the
// command worked. An unknown window also gives false.
bool Desktop::show_window(Hwnd window, ShowCommand command) {
    auto lock = state_->lock();
    auto* w = state_->find(window);
    if (!w) return false;
    const bool was_visible = w->visible;
    bool leaves_screen = false;
    switch (command) {
        case ShowCommand::hide:
            // The minimised and maximised flags stay, so a later show brings the window back in
            // the same state.
            w->visible = false;
            leaves_screen = true;
            break;
        case ShowCommand::show_normal:
        case ShowCommand::restore:
        case ShowCommand::show_no_activate:
            if (w->minimized) {
                // A window minimised from its maximised state comes back maximised.
                w->minimized = false;
                // Maximise, minimise, restore gives a maximised window again; a second restore
                // then takes the other branch and makes it normal.
                w->maximized = w->maximized_before_minimize;
            } else {
                w->maximized = false;
            }
            w->visible = true;
            break;
        case ShowCommand::show_minimized:
        case ShowCommand::minimize:
        case ShowCommand::show_min_no_active:
            // Remembered on the first minimise alone. The maximised flag is cleared just below, so
            // a second minimise would otherwise record false and lose the state to return to.
            if (!w->minimized) w->maximized_before_minimize = w->maximized;
            w->minimized = true;
            w->maximized = false;
            w->visible = true;
            leaves_screen = true;
            break;
        case ShowCommand::maximize:
            w->minimized = false;
            w->maximized = true;
            w->visible = true;
            break;
        case ShowCommand::show:
        case ShowCommand::show_na:
            // Makes the window visible without restoring it: a minimised one stays minimised.
            w->visible = true;
            break;
    }
    // When the foreground window leaves the screen, the front-most other shown window takes over,
    // or none if there is none. The field is assigned directly, so z is not reordered while the
    // loop runs over it.
    if (leaves_screen && state_->foreground == window) {
        state_->foreground = kNoWindow;
        for (Hwnd h : state_->z) {
            // The lookup is dereferenced unchecked, which relies on z listing existing windows
            // only; destroying a window has to take it out of z.
            if (h != window && state_->find(h)->shown()) {
                state_->foreground = h;
                break;
            }
        }
    }
    return was_visible;
}

bool Desktop::set_foreground_window(Hwnd window) {
    auto lock = state_->lock();
    // Refused and unknown windows look the same to the caller, and in both cases the foreground
    // stays where it was.
    if (!state_->find(window) || state_->refuse_foreground) return false;
    state_->make_foreground(window);
    return true;
}

Hwnd Desktop::get_foreground_window() {
    auto lock = state_->lock();
    return state_->foreground;
}

bool Desktop::bring_window_to_top(Hwnd window) {
    auto lock = state_->lock();
    if (!state_->find(window)) return false;
    state_->raise(window);
    return true;
}

// --- processes ----------------------------------------------------------------------------------

support::Result<Handle, Error> Desktop::open_process(std::uint32_t process_id, std::uint32_t) {
    auto lock = state_->lock();
    auto it = state_->processes.find(process_id);
    // Id 0 is refused even if an entry for it exists.
    if (process_id == 0 || it == state_->processes.end()) {
        return err(Error::from_win32(win32_error::invalid_parameter));
    }
    if (it->second.refuse_query) return err(Error::from_win32(win32_error::access_denied));
    const Handle handle = state_->next_kernel_handle;
    // Advances the same counter that create_process uses, so handle values are not handed out
    // twice.
    state_->next_kernel_handle += 4;
    state_->kernel_handles.emplace(handle, process_id);
    return handle;
}

std::u16string Desktop::get_module_base_name(Handle process, std::size_t buffer_units) {
    auto lock = state_->lock();
    auto it = state_->kernel_handles.find(process);
    if (it == state_->kernel_handles.end()) return {};
    auto p = state_->processes.find(it->second);
    if (p == state_->processes.end()) return {};
    // Gives the file name part of the path. A closed handle or an unregistered process gives an
    // empty string instead.
    return fit_buffer(file_name_part(p->second.executable_path), buffer_units);
}

support::Result<std::u16string, Error> Desktop::query_full_process_image_name(Handle process) {
    auto lock = state_->lock();
    auto it = state_->kernel_handles.find(process);
    // Unlike get_module_base_name, this tells the causes apart: a closed or unknown handle gives
    // invalid_handle, a process that is not registered invalid_parameter.
    if (it == state_->kernel_handles.end()) return err(Error::from_win32(win32_error::invalid_handle));
    auto p = state_->processes.find(it->second);
    if (p == state_->processes.end()) return err(Error::from_win32(win32_error::invalid_parameter));
    return p->second.executable_path;
}

bool Desktop::close_handle(Handle handle) {
    auto lock = state_->lock();
    // Closing a handle twice gives true and then false. The process entry itself stays and can be
    // opened again.
    return state_->kernel_handles.erase(handle) == 1;
}

}  // namespace kelo::sim::desktop
