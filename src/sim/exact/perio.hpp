// The simulated Exact with its patient file and perio screens, on a simulated desktop:
//
//   sim::desktop::ScopedDesktop sim;
//   auto exact = sim::exact::ExactApp::open(sim.shared(), {.start = sim::exact::Screen::other_tab,
//                                                          .missing_teeth = {18, 26}});
//   ... the program navigates to "Add Perio Chart", types the rows and clicks OK ...
//   auto chart = exact->last_saved_chart();
//   EXPECT_EQ(chart->row(Jaw::upper, Side::buccal, RowKind::pocket).teeth.at(16)[0].value, 3);
//
// The main window shows the open patient in its title and a patient file of tab items, one of
// them "Perio". The perio page has the radio buttons "Combined Upper/Lower tabs" and "Separate
// Upper/Lower tabs" and the button "Perio Chart.Add", which opens the owned, modal "Add Perio
// Chart" dialog: its tab "Upper/Lower" (or "Upper" and "Lower" with separate tabs) shows the
// ten row panes, and its "OK" saves the chart and closes it. Buttons answer Invoke and clicks;
// tab items and radio buttons answer clicks only. How the rows take keys is written down in
// PERIO_BEHAVIOUR.md beside this file.
//
// Every member may be called from any thread; the application's state is guarded by the
// desktop's lock, which its handlers already hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"
#include "runtime/clock.hpp"
#include "sim/desktop/desktop.hpp"
#include "sim/exact/main_window.hpp"
#include "sim/exact/perio_chart.hpp"

namespace kelo::sim::exact {

// Where Exact stands.
enum class Screen {
    no_patient,  // no patient file open (the title is "EXACT")
    other_tab,   // the patient file on its "Details" tab
    perio_page,  // the patient file on its "Perio" tab
    dialog,      // the "Add Perio Chart" dialog open
};

// Exact's setting on the perio page: one combined tab for both jaws, or one tab each.
enum class ChartTabs { combined, separate };

// The tabs of the dialog; upper_lower only with combined tabs, upper and lower only with
// separate tabs.
enum class DialogTab { upper_lower, upper, lower, notes };

// Steps of Exact that a test can delay or suppress.
enum class Transition {
    patient_tab,  // a tab item of the patient file shows its page
    chart_tabs,   // a radio button of the perio page changes the setting
    open_dialog,  // "Perio Chart.Add" opens the dialog
    dialog_tab,   // a tab item of the dialog shows its page
    rows,         // the row panes appear once a jaw page shows
};

struct ExactOptions {
    // Process, window placement and the patient (none: no patient file, whatever `start` says).
    Options window{};
    Screen start = Screen::other_tab;
    ChartTabs chart_tabs = ChartTabs::combined;
    // The page the dialog shows when it opens (at start or from "Perio Chart.Add"); a jaw tab
    // that the setting does not have gives the setting's first jaw tab.
    DialogTab dialog_tab = DialogTab::upper_lower;
    // Which row of each jaw Exact draws on top: buccal or palatal, buccal or lingual.
    Side upper_top = Side::buccal;
    Side lower_top = Side::buccal;
    // The open patient's missing teeth, as Exact records them.
    std::vector<std::uint8_t> missing_teeth{};
    // An unrelated popup (this title) in front of Exact at start.
    std::optional<std::string> popup{};
    // Where OK appends the saved chart as a JSON line; default_chart_file() when absent.
    std::optional<std::filesystem::path> chart_file{};
};

// The title of the message Exact shows, in front of the dialog, when OK cannot save the chart.
inline constexpr std::string_view kSaveFailedTitle = "Perio chart not saved";

class ExactApp {
public:
    struct Impl;

    // Starts Exact's process and opens its main window in front, in the given state.
    static std::shared_ptr<ExactApp> open(const std::shared_ptr<sim::desktop::Desktop>& desktop,
                                          ExactOptions options = {});
    explicit ExactApp(std::shared_ptr<Impl> impl);

    platform::Hwnd main_window() const;
    std::uint32_t process_id() const;
    // The "Add Perio Chart" dialog, or kNoWindow while it is not open.
    platform::Hwnd dialog() const;
    // The unrelated popup, or kNoWindow.
    platform::Hwnd popup() const;
    Screen screen() const;
    std::optional<DialogTab> dialog_tab() const;
    ChartTabs chart_tabs() const;

    // --- Exact's own data ---------------------------------------------------------------------
    // Opens another patient's file on its "Details" tab (none: closes the file), with that
    // patient's missing teeth; an open dialog or popup closes first.
    void show_patient(std::optional<Patient> patient, std::vector<std::uint8_t> missing_teeth = {});
    // Takes effect the next time the dialog opens.
    void set_missing_teeth(std::vector<std::uint8_t> missing_teeth);
    void set_jaw_tops(Side upper_top, Side lower_top);

    // --- charts -------------------------------------------------------------------------------
    // Every chart OK saved, oldest first.
    std::vector<PerioChart> saved_charts() const;
    std::optional<PerioChart> last_saved_chart() const;
    // What the open dialog holds now (none while it is not open).
    std::optional<PerioChart> dialog_chart() const;

    // --- test switches ------------------------------------------------------------------------
    // The step happens this long after what causes it (zero: at once).
    void delay(Transition transition, runtime::Duration delay);
    // The step does not happen at all (the click is taken and nothing follows).
    void suppress(Transition transition, bool suppressed = true);
    // The row panes drop every key that arrives within this long after a click on them.
    void ignore_keys_after_click(runtime::Duration window);
    // Raises an unrelated popup with this title in front of Exact (owned by the dialog when it
    // is open, else by the main window), now or whenever the step next happens.
    void raise_popup(std::string title);
    void raise_popup_on(Transition transition, std::string title);
    void close_popup();
    // The dialog closes without saving once this many more keys have reached its row panes.
    void close_dialog_after_keys(std::size_t keys);
    // Key presses the row panes took since the dialog opened (dropped ones included).
    std::size_t keys_received() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::sim::exact
