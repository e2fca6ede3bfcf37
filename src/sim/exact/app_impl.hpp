// The simulated Exact's state and the parts that build its windows: internal to sim/exact.
// Everything here runs under the desktop's lock.
#pragma once

#include <chrono>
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
#include "sim/exact/perio.hpp"
#include "sim/exact/perio_cursor.hpp"

namespace kelo::sim::exact {

// Saved charts outlive the desktop (a test may read them afterwards), so they keep a lock of
// their own, taken last and never held while calling out.
struct ChartStore {
    mutable std::mutex mutex;
    std::vector<PerioChart> charts;
};

// How often Exact looks whether a window of its has been moved or resized.
inline constexpr runtime::Duration kFollowInterval = std::chrono::milliseconds(200);

// Where an element goes, relative to a window's client area.
struct ClientArea {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    platform::Rect at(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) const {
        return platform::Rect{left + x, top + y, left + x + w, top + y + h};
    }
    friend bool operator==(const ClientArea&, const ClientArea&) = default;
};
// An element whose rectangle follows its window's client area.
struct Placement {
    sim::desktop::Element* element = nullptr;
    std::function<platform::Rect(const ClientArea&)> rect;
};

// The rows of one open dialog and what its switches count.
struct DialogState {
    platform::Hwnd window = platform::kNoWindow;
    sim::desktop::Element* root = nullptr;
    sim::desktop::Element* page = nullptr;  // what the selected tab shows
    // Where the content was laid out; moving or resizing the dialog lays it out again.
    ClientArea area;
    std::vector<Placement> frame;       // the tabs, the page, OK and Cancel
    std::vector<Placement> page_items;  // what the page shows, cleared with it
    std::uint64_t generation = 0;
    std::uint64_t page_generation = 0;  // a page change makes pending row appearances stale
    DialogTab tab = DialogTab::upper_lower;
    std::vector<MeasurementCursor> rows;  // by kPanes index 0..7
    std::vector<MobilityCursor> mobility;  // upper, lower
    std::optional<runtime::SteadyTime> last_click;
    std::size_t keys = 0;
};

struct ExactApp::Impl : std::enable_shared_from_this<ExactApp::Impl> {
    std::weak_ptr<sim::desktop::Desktop> desktop;
    platform::Hwnd main = platform::kNoWindow;
    sim::desktop::Element* main_root = nullptr;
    std::uint32_t process_id = 0;
    std::optional<ClientArea> main_area;  // where the main window's content was laid out

    // Exact's data and settings
    std::optional<Patient> patient;
    std::set<std::uint8_t> missing;
    ChartTabs chart_tabs = ChartTabs::combined;
    DialogTab opening_tab = DialogTab::upper_lower;
    Side upper_top = Side::buccal;
    Side lower_top = Side::buccal;
    std::size_t patient_tab = 0;         // index into the patient file's tabs
    std::uint64_t file_generation = 0;  // a patient change makes pending tab changes stale

    std::optional<DialogState> dialog;
    std::uint64_t next_dialog_generation = 1;
    platform::Hwnd popup = platform::kNoWindow;

    // switches
    std::map<Transition, runtime::Duration> delays;
    std::set<Transition> suppressed;
    std::map<Transition, std::string> popup_on;
    runtime::Duration ignore_keys_window{};
    std::optional<std::size_t> close_after_keys;  // keys still to come before the dialog closes

    std::shared_ptr<ChartStore> store = std::make_shared<ChartStore>();
    std::filesystem::path chart_file;

    // The desktop's lock (nothing to lock once the desktop is gone).
    std::unique_lock<std::recursive_mutex> lock() const;

    Screen screen() const;
    // A test may destroy Exact's windows behind its back: Exact then forgets them.
    void forget_destroyed_windows();
    bool modal_window_open() {
        forget_destroyed_windows();
        return dialog.has_value() || popup != platform::kNoWindow;
    }

    // Carries out a step by the test switches: at once, later, or not at all.
    void transition(Transition step, std::function<void()> effect);

    // main window (exact_app.cpp)
    void build_main_window();
    // Lays the main window out afresh whenever it has been moved or resized (maximised, say).
    void follow_main_window();
    void select_patient_tab(std::size_t tab);
    void open_patient_file(std::optional<Patient> next, std::vector<std::uint8_t> missing_teeth);
    void raise_popup_now(const std::string& title, const std::string& text = "Please read this message before you go on.");
    void close_popup_now();

    // dialog (perio_dialog.cpp)
    void open_dialog_now();
    void close_dialog_now();
    void show_dialog_tab(DialogTab tab);
    // Moves the dialog's content with the dialog whenever it has been moved or resized.
    void follow_dialog(std::uint64_t generation);
    void place_dialog_content();
    void save_dialog();
    PerioChart chart_of(const DialogState& state) const;
};

ClientArea client_area(sim::desktop::Desktop& desktop, platform::Hwnd window);

// A push button: it answers Invoke and clicks alike.
sim::desktop::Element& add_button(sim::desktop::Element& parent, std::string name, platform::Rect rect,
                                   std::function<void()> press);

// Removes every child of the element.
void clear_children(sim::desktop::Element& element);

// The log target of the simulated Exact.
inline constexpr std::string_view kLogTarget = "kelo_lib::sim::exact";

}  // namespace kelo::sim::exact
