// The simulated Windows desktop: the platform seam's backend on this machine. Tests build a
// desktop in a few lines, install it with platform::set_api, act through the seam and read
// back what happened:
//
//   auto desktop = sim::desktop::Desktop::create();
//   desktop->add_process(4242, "C:\\Program Files\\Notepad\\notepad.exe");
//   const Hwnd w = desktop->add_window({.title = "Untitled - Notepad", .class_name = "Notepad",
//                                      .process_id = 4242, .rect = {100, 100, 900, 700}});
//   desktop->root(w).add("edit", "Text Editor").set_editable(true).set_rect({108, 131, 892, 692});
//   platform::set_api(desktop);
//
// Time comes from runtime::clock(): journal stamps, launch delays. Install a VirtualClock and
// the waiting loops above the seam cost no real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api.hpp"
#include "sim/desktop/element.hpp"
#include "sim/desktop/journal.hpp"

namespace kelo::sim::desktop {

// The simulated desktop is the seam's backend and speaks the seam's types (Hwnd, Rect, HResult)
// unqualified.
using namespace kelo::platform;

// The frame around a window's client area.
struct Insets {
    std::int32_t left = 8;
    std::int32_t top = 31;
    std::int32_t right = 8;
    std::int32_t bottom = 8;
};

struct WindowSpec {
    std::string title{};                     // UTF-8
    std::string class_name{};
    std::uint32_t process_id = 0;
    Rect rect{100, 100, 900, 700};           // the window rectangle of its normal state
    Insets frame{};
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool topmost = false;                    // always on top
    // A mirrored window (WS_EX_LAYOUTRTL, as right-to-left programs make theirs): its client x
    // runs from the client area's right edge leftwards, so ClientToScreen of (0, 0) answers the
    // top-right corner.
    bool layout_rtl = false;
    Hwnd owner = kNoWindow;
    bool activate = true;                    // becomes the foreground window when created
    Rgb fill{240, 240, 240};                 // client area
    Rgb frame_colour{0, 120, 215};
    std::string root_control_type = "window";
};

// A program the launch recorder knows: starting it (by its file name, with or without
// ".exe", or its full path; case-insensitive) opens its window after the delay.
struct Program {
    std::string name{};               // "notepad"
    std::string executable_path{};    // "C:\\Windows\\System32\\notepad.exe"
    std::uint32_t process_id = 0;
    WindowSpec window{};
    runtime::Duration delay = std::chrono::milliseconds(500);
};

enum class CredentialCall { read, write, remove };

// What the journals (input, wheel, GDI, each element's keys) of a desktop the program runs on
// keep, the default one and one a scenario file describes alike: the last this many entries, so
// a program left running on it holds a fixed amount.
inline constexpr std::size_t kJournalLimit = 4096;

// The folder of the program's desktop's state files: "kelo/sim-desktop" in the user's data folder
// (APPDATA, else XDG_DATA_HOME, else HOME/.local/share, else the working folder).
std::filesystem::path default_state_folder();
// Removes what a killed save left in the folder (the state files' temporary files).
void remove_state_leftovers(const std::filesystem::path& folder);

class Desktop final : public Api {
public:
    struct Options {
        // The primary monitor's size; it stands at (0, 0).
        std::int32_t screen_width = 1920;
        std::int32_t screen_height = 1080;
        // The other monitors, in screen coordinates (at any offset, negative ones included).
        // The screen DC shows every monitor. Where none is (between monitors of other sizes,
        // or off them all) it answers as the X server under Wine does, not black: the windows
        // lying there, drawn as on a monitor, and elsewhere `unshown`, what was drawn there last.
        std::vector<Rect> other_monitors{};
        Rgb background{0, 99, 177};
        Rgb unshown{255, 0, 255};
        // The registry's MachineGuid; by default from /etc/machine-id, else a fixed value.
        std::optional<std::string> machine_guid{};
        // What the input, wheel and GDI journals and every element's key log keep: the last
        // this many entries; unset, everything (tests read whole journals).
        std::optional<std::size_t> journal_limit{};
    };

    static std::shared_ptr<Desktop> create();
    static std::shared_ptr<Desktop> create(Options options);
    ~Desktop() override;

    // --- windows and processes ----------------------------------------------------------------
    void add_process(std::uint32_t process_id, std::string executable_path);
    // OpenProcess on this process is refused (access denied).
    void refuse_process_query(std::uint32_t process_id, bool refuse = true);
    // A new window in front of the others of its band (always-on-top windows stay in front).
    Hwnd add_window(WindowSpec window_spec);
    // The root of the window's UI Automation tree (its name follows the title); for a handle
    // that is not a window, the desktop's own element.
    Element& root(Hwnd window);
    void set_title(Hwnd window, std::string title);
    void set_title_units(Hwnd window, std::u16string units);  // raw UTF-16
    void set_window_rect(Hwnd window, Rect rect);
    void set_topmost(Hwnd window, bool topmost);
    // Destroys the window and the windows it owns; their handles fail from now on.
    void destroy_window(Hwnd window);
    // Makes the window the foreground window as the user would (no refusal).
    void activate(Hwnd window);
    // SetForegroundWindow refuses (another application holds the foreground lock).
    void refuse_set_foreground(bool refuse = true);
    // What GetLastActivePopup answers for the window, instead of the real rule.
    void override_last_active_popup(Hwnd window, std::optional<Hwnd> answer);
    void fail_enum_windows(std::optional<HResult> code);
    // EnumDisplayMonitors fails (the seam answers no monitor); the screen and the pointer keep
    // the monitors they have.
    void fail_enum_display_monitors(bool fail = true);
    // Front to back, as EnumWindows lists them.
    std::vector<Hwnd> z_order() const;
    std::size_t open_handles() const;  // process and thread handles not yet closed

    // --- UI Automation ------------------------------------------------------------------------
    void fail_create_ui_automation(std::optional<HResult> code);
    void fail_control_view_walker(std::optional<HResult> code);
    void fail_element_from_handle(std::optional<HResult> code);
    void fail_element_from_point(std::optional<HResult> code);
    void fail_create_condition(PropertyId property, std::optional<HResult> code);
    void fail_and_condition(std::optional<HResult> code);
    // UI Automation objects not yet released.
    std::size_t live_uia_objects() const;
    // Calls refused because they came from another thread than the object's creator.
    std::size_t wrong_thread_calls() const;
    // The element holding the keyboard focus of the window, if any.
    Element* focused_element(Hwnd window) const;

    // --- input --------------------------------------------------------------------------------
    // How many of a call's records get inserted: (call index, records given) -> inserted.
    using InsertPolicy = std::function<std::uint32_t(std::size_t call, std::uint32_t count)>;
    void set_insert_policy(InsertPolicy policy);
    void refuse_input(bool refuse = true);               // every call inserts nothing
    void limit_insert(std::optional<std::uint32_t> max); // every call inserts at most max
    std::vector<InputEntry> input_journal() const;
    std::vector<WheelEntry> wheel_journal() const;
    Point cursor() const;

    // --- GDI and the framebuffer --------------------------------------------------------------
    void fail_gdi(GdiCall call, bool fail = true);
    // Runs `action` once, under the desktop's lock, the next time the call is made and before it
    // does anything: a window hidden while a capture copies, say.
    void before_gdi(GdiCall call, std::function<void()> action);
    std::vector<GdiEntry> gdi_journal() const;
    std::size_t live_gdi_objects() const;  // DCs and bitmaps not yet released
    // The screen as painted now, in z-order, at a point of any monitor (where none is, what the
    // screen's DC answers there: the windows lying there, else `unshown`).
    Rgb pixel(std::int32_t x, std::int32_t y) const;

    // --- launching ----------------------------------------------------------------------------
    void install_program(Program program);
    // ShellExecuteW returns this code (32 or less) / process creation fails with this error.
    void fail_shell_execute(std::optional<std::intptr_t> code);
    void fail_create_process(std::optional<std::uint32_t> win32_code);
    std::vector<LaunchEntry> launches() const;

    // --- the simulated applications -----------------------------------------------------------
    // Runs `action` under the desktop's lock once the process clock has reached now + delay:
    // the first time the desktop is used after that (as launches open their windows), so
    // actions that fall due together run in the order they fall due.
    void after(runtime::Duration delay, std::function<void()> action);

    // --- the registry and its reg tool --------------------------------------------------------
    void set_registry_value(std::string key, std::string name, std::string type, std::string data);
    void remove_registry_value(std::string key, std::string name);
    std::optional<std::string> registry_value(std::string key, std::string name) const;
    void remove_machine_guid();
    void fail_reg_start(bool fail = true);  // the tool cannot be started
    void fail_reg_add(bool fail = true);    // reg add is refused (access denied)
    std::vector<std::vector<std::string>> reg_calls() const;

    // --- the credential store -----------------------------------------------------------------
    // The call fails with this Win32 error (nullopt: works again).
    void fail_credentials(CredentialCall call, std::optional<std::uint32_t> win32_code);
    std::optional<Credential> credential(std::u16string_view target_name) const;
    void put_credential(Credential credential);  // stores as given, no checks

    // --- what outlives the process -------------------------------------------------------------
    // Keeps the credentials and the registry values written with `reg add` in state files of
    // this folder, as Windows keeps them across restarts: what the files hold now is loaded (a
    // broken or unreadable file counts as empty, with one log line), and each file is written
    // again after every change; a change whose file cannot be written fails and changes nothing.
    void keep_state_in(std::filesystem::path folder);

    // --- the seam -----------------------------------------------------------------------------
    support::Result<std::vector<Hwnd>, Error> enum_windows() override;
    bool is_window(Hwnd window) override;
    bool is_window_visible(Hwnd window) override;
    bool is_iconic(Hwnd window) override;
    bool is_zoomed(Hwnd window) override;
    std::u16string get_window_text(Hwnd window, std::size_t buffer_units) override;
    std::u16string get_class_name(Hwnd window, std::size_t buffer_units) override;
    std::uint32_t get_window_process_id(Hwnd window) override;
    support::Result<Rect, Error> get_client_rect(Hwnd window) override;
    support::Result<Rect, Error> get_window_rect(Hwnd window) override;
    support::Result<Point, Error> client_to_screen(Hwnd window, Point point) override;
    std::vector<Rect> enum_display_monitors() override;
    Hwnd get_owner(Hwnd window) override;
    Hwnd window_from_point(Point point) override;
    Hwnd get_root_ancestor(Hwnd window) override;
    Hwnd get_last_active_popup(Hwnd window) override;
    bool show_window(Hwnd window, ShowCommand command) override;
    bool set_foreground_window(Hwnd window) override;
    Hwnd get_foreground_window() override;
    bool bring_window_to_top(Hwnd window) override;

    support::Result<Handle, Error> open_process(std::uint32_t process_id, std::uint32_t access) override;
    std::u16string get_module_base_name(Handle process, std::size_t buffer_units) override;
    support::Result<std::u16string, Error> query_full_process_image_name(Handle process) override;
    bool close_handle(Handle handle) override;

    HResult co_initialize_ex(ComApartment apartment) override;
    ComResult<UiAutomation> create_ui_automation() override;

    std::uint32_t send_input(std::span<const InputRecord> inputs) override;
    std::int32_t get_system_metrics(SystemMetric metric) override;

    Hdc get_dc(Hwnd window) override;
    Hdc get_window_dc(Hwnd window) override;
    std::int32_t release_dc(Hwnd window, Hdc dc) override;
    Hdc create_compatible_dc(Hdc dc) override;
    Hbitmap create_compatible_bitmap(Hdc dc, std::int32_t width, std::int32_t height) override;
    Hgdiobj select_object(Hdc dc, Hgdiobj object) override;
    bool bit_blt(Hdc destination, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                 Hdc source, std::int32_t source_x, std::int32_t source_y, std::uint32_t rop) override;
    std::int32_t get_di_bits(Hdc dc, Hbitmap bitmap, std::uint32_t start_line, std::uint32_t lines, void* bits,
                             BitmapInfoHeader& info, std::uint32_t usage) override;
    bool delete_object(Hgdiobj object) override;
    bool delete_dc(Hdc dc) override;

    std::intptr_t shell_execute(Hwnd owner, std::u16string_view verb, std::u16string_view file,
                                std::u16string_view parameters, std::optional<std::u16string> directory,
                                ShowCommand show) override;
    support::Result<SpawnedProcess, Error> create_process(std::u16string_view program,
                                                           const std::vector<std::u16string>& arguments) override;
    std::optional<std::u16string> format_message(HResult code) override;
    support::Result<ToolOutput, Error> run_reg(const std::vector<std::string>& arguments) override;

    support::Result<Credential, Error> cred_read(std::u16string_view target_name, CredentialType type) override;
    support::Result<void, Error> cred_write(const Credential& credential) override;
    support::Result<void, Error> cred_delete(std::u16string_view target_name, CredentialType type) override;

    detail::State& state() const { return *state_; }

private:
    explicit Desktop(Options options);
    std::shared_ptr<detail::State> state_;
};

}  // namespace kelo::sim::desktop
