// The simulated desktop's state, shared by its parts (windows, UI Automation objects, input,
// GDI, launching, the reg tool, credentials). Internal to the simulated desktop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/desktop/desktop.hpp"

namespace kelo::sim::desktop::detail {

// Where Windows parks a minimised window.
inline constexpr Rect kMinimizedRect{-32000, -32000, -31840, -31972};

struct Window {
    Hwnd handle = kNoWindow;
    std::u16string title;
    std::u16string class_name;
    std::uint32_t process_id = 0;
    Rect normal_rect;
    Insets frame;
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool maximized_before_minimize = false;
    bool topmost = false;
    bool layout_rtl = false;
    Hwnd owner = kNoWindow;
    Hwnd last_active_popup = kNoWindow;
    Rgb fill;
    Rgb frame_colour;
    std::shared_ptr<Element> root;
    std::weak_ptr<Element> focused;

    // Painted and hit-tested.
    bool shown() const { return visible && !minimized; }
};

struct Process {
    std::u16string executable_path;
    bool refuse_query = false;
};

struct GdiObject {
    enum class Kind { screen_dc, client_dc, window_dc, memory_dc, bitmap, stock_bitmap };
    Kind kind = Kind::bitmap;
    Hwnd window = kNoWindow;  // client_dc, window_dc
    Hgdiobj selected = 0;     // memory_dc
    std::int32_t width = 0;   // bitmap
    std::int32_t height = 0;
    // bitmap: B, G, R, X per pixel, rows top-down. Shared, so that a copy can paint into it and
    // read it back after letting go of the desktop's lock (a large picture takes seconds).
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    std::set<Hdc> selected_into;       // bitmap: the DCs holding it
};

struct RegValue {
    std::string name;  // as written
    std::string type;
    std::string data;
};

struct RegKey {
    std::string path;  // as first written, hive in its long form
    std::map<std::string, RegValue> values;  // by upper-cased name
};

struct PendingLaunch {
    runtime::SteadyTime due{};
    Program program;
};

struct TimedAction {
    runtime::SteadyTime due{};
    std::uint64_t order = 0;  // equal deadlines run in the order they were asked for
    std::function<void()> action;
};

struct State {
    explicit State(Desktop::Options options);

    // Locks the desktop and lets every launch that is due open its window.
    std::unique_lock<std::recursive_mutex> lock();

    Window* find(Hwnd window);
    const Window* find(Hwnd window) const;
    Rect window_rect(const Window& window) const;
    Rect client_rect_on_screen(const Window& window) const;
    // The monitors that have an area, the primary first.
    std::vector<Rect> monitors() const;
    Hwnd create_window(WindowSpec window_spec);
    void destroy(Hwnd window);
    // Moves the window to the front of its band (always-on-top windows form the front band).
    void raise(Hwnd window);
    // Makes the window the foreground window and remembers it as its owners' active popup.
    void make_foreground(Hwnd window);
    // The front-most shown window whose rectangle holds the point.
    Hwnd window_at(Point point) const;
    // The deepest live, on-screen element of the window whose rectangle holds the point.
    std::shared_ptr<Element> element_at(const Window& window, Point point) const;
    Rect element_rect(const Element& element) const;
    std::u16string element_name(const Element& element) const;
    void settle_launches_locked();
    // Runs the timed actions that are due, earliest first.
    void settle_timed_locked();
    void seed_registry();

    mutable std::recursive_mutex mutex;
    Desktop::Options options;

    // windows and processes
    std::shared_ptr<Element> desktop_root;  // what ElementFromPoint finds where no window is
    std::map<Hwnd, Window> windows;
    std::vector<Hwnd> z;  // front to back
    Hwnd foreground = kNoWindow;
    Hwnd next_handle = 0x00010010;
    bool refuse_foreground = false;
    std::map<Hwnd, std::optional<Hwnd>> popup_overrides;
    std::optional<HResult> enum_failure;
    bool monitor_enumeration_fails = false;
    std::map<std::uint32_t, Process> processes;
    std::map<Handle, std::uint32_t> kernel_handles;  // open process and thread handles
    Handle next_kernel_handle = 0x1000;

    // UI Automation
    std::optional<HResult> create_automation_failure;
    std::optional<HResult> walker_failure;
    std::optional<HResult> element_from_handle_failure;
    std::optional<HResult> element_from_point_failure;
    std::map<PropertyId, HResult> condition_failures;
    std::optional<HResult> and_condition_failure;
    std::atomic<std::size_t> live_uia{0};
    std::atomic<std::size_t> wrong_thread{0};

    // input
    Desktop::InsertPolicy insert_policy;
    bool refuse_input = false;
    std::optional<std::uint32_t> insert_limit;
    std::size_t input_calls = 0;
    Journal<InputEntry> input_journal;
    Journal<WheelEntry> wheel_journal;
    Point cursor{};
    std::set<std::uint16_t> keys_down;
    std::array<std::weak_ptr<Element>, 3> pressed;  // by MouseButton

    // GDI
    std::map<std::uint64_t, GdiObject> gdi;
    std::set<GdiCall> gdi_failures;
    std::map<GdiCall, std::function<void()>> gdi_hooks;
    Journal<GdiEntry> gdi_journal;
    std::uint64_t next_gdi = 0x0A000100;
    Hgdiobj stock_bitmap = 0;

    // launching
    std::vector<Program> programs;
    std::vector<PendingLaunch> pending;
    std::optional<std::intptr_t> shell_execute_failure;
    std::optional<std::uint32_t> create_process_failure;
    std::vector<LaunchEntry> launches;

    // timed actions of the simulated applications
    std::vector<TimedAction> timed;
    std::uint64_t next_timed = 0;
    bool running_timed = false;  // an action that uses the desktop does not re-enter the loop

    // the registry
    std::map<std::string, RegKey> registry;  // by upper-cased path, hive in its long form
    bool reg_start_failure = false;
    bool reg_add_failure = false;
    std::vector<std::vector<std::string>> reg_calls;

    // credentials
    std::map<std::u16string, Credential> credentials;  // by lower-cased target name
    std::array<std::optional<std::uint32_t>, 3> credential_failures;

    // what outlives the process (Desktop::keep_state_in): the folder of the state files, and
    // the registry values `reg add` wrote, as they are kept there
    std::optional<std::filesystem::path> state_folder;
    std::map<std::string, RegKey> kept_registry;  // by upper-cased path, as `registry`
    // Writes the state file with what the store is about to hold; the store changes only when
    // this succeeds. Nothing to do without a state folder.
    support::Result<void, Error> keep_credentials(const std::map<std::u16string, Credential>& next);
    support::Result<void, Error> keep_registry(const std::map<std::string, RegKey>& next);
};

std::u16string to_units(std::string_view utf8);
std::string to_utf8(std::u16string_view units);
std::u16string lower_units(std::u16string_view units);  // ASCII and Latin-1 letters
// What follows a path's last backslash or slash; the whole path when it has neither.
std::u16string file_name_part(const std::u16string& path);
// What a buffer of `buffer_units` receives (one unit kept for the terminator).
std::u16string fit_buffer(const std::u16string& text, std::size_t buffer_units);

}  // namespace kelo::sim::desktop::detail
