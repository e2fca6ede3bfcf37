// The test switches: steps delayed or suppressed, keys dropped after a click, popups raised,
// the dialog closed after some keys; and the scenario file that sets them.
#include <chrono>
#include <string>

#include "exact_perio_fixture.hpp"
#include "sim/exact/default_desktop.hpp"

namespace kelo::sim::exact::testing {
namespace {

using namespace std::chrono_literals;

// Sets a switch on the simulated Exact, performs the step it affects, lets the clock run with
// wait() and checks which state the program ended in. A switch has to be set before the click or
// key it is meant for, and it stays in force until it is changed, except for a popup tied to a
// step, which comes once. The fixture tests set switches by calls on ExactApp; the scenario tests
// at the end put them in JSON, install the resulting desktop and read it through a snapshot.
void wait(std::chrono::milliseconds d) { runtime::clock().sleep_blocking(d); }

TEST_F(ExactPerioTest, DelayedStepsHappenOnTheClockAndSuppressedOnesNever) {
    open();
    exact_->delay(Transition::patient_tab, 800ms);
    EXPECT_EQ(click("Perio", "tab item"), ClickPath::mouse);
    // The click itself returns at once and reports its path; only its effect is put off.
    EXPECT_EQ(exact_->screen(), Screen::other_tab);
    wait(700ms);
    EXPECT_EQ(exact_->screen(), Screen::other_tab);
    // 700 ms and 100 ms add up to exactly the delay, so a step is due at its time and not just
    // after it.
    wait(100ms);
    EXPECT_EQ(exact_->screen(), Screen::perio_page);

    exact_->suppress(Transition::open_dialog);
    EXPECT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
    // A long wait tells a suppressed step from a late one. The click still reported invoke, so the
    // click path says nothing about whether the step took place.
    wait(5s);
    EXPECT_EQ(exact_->screen(), Screen::perio_page);
    // The suppressed click is not made up for now: the dialog opens only with the next click on
    // Add.
    exact_->suppress(Transition::open_dialog, false);

    // The rows come some time after their page shows.
    exact_->delay(Transition::rows, 1500ms);
    EXPECT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
    EXPECT_EQ(exact_->screen(), Screen::dialog);
    EXPECT_EQ(tree().root.find_by_automation_id("32010"), nullptr);
    // The dialog and its rows are separate steps, so a caller that sees the dialog may still have
    // to wait for the panes.
    wait(1500ms);
    EXPECT_NE(tree().root.find_by_automation_id("32010"), nullptr);

    // A page change in the meantime makes the pending rows stale.
    EXPECT_EQ(click("Notes", "tab item"), ClickPath::mouse);
    EXPECT_EQ(click("Upper/Lower", "tab item"), ClickPath::mouse);
    EXPECT_EQ(click("Notes", "tab item"), ClickPath::mouse);
    // Upper/Lower started a new 1500 ms wait for the rows and Notes followed at once. After 2 s
    // that wait is over, so rows that ignored the page change would have appeared on Notes.
    wait(2s);
    EXPECT_EQ(tree().root.find_by_automation_id("32010"), nullptr);
    EXPECT_EQ(exact_->dialog_tab(), DialogTab::notes);

    exact_->suppress(Transition::rows);
    EXPECT_EQ(click("Upper/Lower", "tab item"), ClickPath::mouse);
    // The 1500 ms delay is still set, so the wait has to be longer than that to show that the rows
    // do not come at all.
    wait(5s);
    EXPECT_EQ(tree().root.find_by_automation_id("32010"), nullptr);
}

TEST_F(ExactPerioTest, AModalWindowKeepsTheMainWindowStill) {
    open({.start = Screen::dialog});
    const auto main = exact_->main_window();
    // A click on the main window's "Medical" tab (outside the dialog) changes nothing.
    const auto dialog_rect = *sim_->get_window_rect(exact_->dialog());
    const auto main_rect = *sim_->get_window_rect(main);
    ASSERT_LT(main_rect.top + 60, dialog_rect.top);
    ASSERT_TRUE(input::mouse_click(main_rect.left + 20 + 110, main_rect.top + 31 + 38, input::MouseButton::Left));
    EXPECT_EQ(exact_->screen(), Screen::dialog);
    EXPECT_EQ(sim_->get_last_active_popup(main), exact_->dialog());
    exact_->show_patient(Patient{"Brown", "Tom", "01/02/1990"});  // closes the dialog
    EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
    // A new patient's file starts on another tab, not on the perio page from which the dialog was
    // opened.
    EXPECT_EQ(exact_->screen(), Screen::other_tab);
}

TEST_F(ExactPerioTest, AClickOutsideTheDialogWaitsForIt) {
    open({.start = Screen::dialog});
    const auto main_rect = *sim_->get_window_rect(exact_->main_window());
    ASSERT_TRUE(input::mouse_click(main_rect.left + 20 + 110, main_rect.top + 31 + 38, input::MouseButton::Left));
    // Closing the dialog frees the main window, which is the moment a click held back until then
    // would take effect.
    ASSERT_EQ(click("Cancel", "button"), ClickPath::invoke);
    EXPECT_EQ(exact_->screen(), Screen::perio_page);  // not the "Medical" tab
}

TEST_F(ExactPerioTest, PopupsComeNowOrWithAStep) {
    open({.start = Screen::perio_page});
    // The popup is tied to the step and not to its success: it comes although the dialog itself is
    // kept from opening.
    exact_->suppress(Transition::open_dialog);
    exact_->raise_popup_on(Transition::open_dialog, "Recall due");
    EXPECT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
    const auto popup = exact_->popup();
    ASSERT_NE(popup, platform::kNoWindow);
    EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
    EXPECT_EQ(sim_->get_last_active_popup(exact_->main_window()), popup);
    // With a popup up, the snapshot starts at the popup, so the navigation sees nothing of the
    // main window.
    EXPECT_EQ(tree().root.name, "Recall due");
    // The main window takes no clicks behind it; its Close button takes it away.
    EXPECT_EQ(click("Close", "button"), ClickPath::invoke);
    EXPECT_EQ(exact_->popup(), platform::kNoWindow);
    EXPECT_EQ(sim_->get_last_active_popup(exact_->main_window()), exact_->main_window());

    // Only once: the next click opens the dialog. A popup over the dialog is owned by it.
    exact_->suppress(Transition::open_dialog, false);
    EXPECT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
    ASSERT_NE(exact_->dialog(), platform::kNoWindow);
    // The popup was used up by the first click, so this one brings the dialog alone.
    EXPECT_EQ(exact_->popup(), platform::kNoWindow);
    exact_->raise_popup("Printer offline");
    // Owned by the dialog and not by the main window, so asking the main window for its last
    // active popup leads through the dialog to this one.
    EXPECT_EQ(sim_->get_owner(exact_->popup()), exact_->dialog());
    EXPECT_EQ(sim_->get_last_active_popup(exact_->main_window()), exact_->popup());
    EXPECT_EQ(click("OK", "button"), ClickPath::not_found);  // the snapshot is the popup's
    exact_->close_popup();
    EXPECT_EQ(sim_->get_last_active_popup(exact_->main_window()), exact_->dialog());
    // Closing the popup gives the foreground back to its owner, the dialog, rather than to the
    // main window.
    EXPECT_EQ(sim_->get_foreground_window(), exact_->dialog());
}

TEST_F(ExactPerioTest, WindowsDestroyedBehindExactsBackAreForgotten) {
    ExactOptions options;
    options.start = Screen::dialog;
    options.popup = "Recall";
    open(options);
    sim_->destroy_window(exact_->dialog());  // and the popup it owns
    // ExactApp was not told of the loss, so its handles must be checked against the desktop
    // instead of being reported as they were stored.
    EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
    EXPECT_EQ(exact_->popup(), platform::kNoWindow);
    EXPECT_EQ(exact_->screen(), Screen::perio_page);
    // A dialog still remembered as open could block this click; the new one shows that the state
    // was really reset.
    EXPECT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
    EXPECT_EQ(exact_->screen(), Screen::dialog);
}

TEST_F(ExactPerioTest, KeysRightAfterAClickAreDropped) {
    open({.start = Screen::dialog});
    exact_->ignore_keys_after_click(300ms);
    click_row("32010", 5);
    type("4");
    wait(300ms);
    // After exactly 300 ms keys count again. The dropped 4 did not move the cursor, so the 5 goes
    // to the first site of 18.
    type("5");
    const auto chart = exact_->dialog_chart();
    EXPECT_EQ(chart->row(Jaw::upper, Side::buccal, RowKind::pocket).teeth.at(18)[0].value, 5);
    // Dropped keys are counted too: the 4 and the 5 make two.
    EXPECT_EQ(exact_->keys_received(), 2u);
}

TEST_F(ExactPerioTest, TheDialogClosesAfterSoManyKeys) {
    open({.start = Screen::dialog});
    exact_->close_dialog_after_keys(3);
    click_row("32024", 10);
    type("12");
    // Two keys of three: the click on the row is not counted, and the dialog is still open.
    EXPECT_NE(exact_->dialog(), platform::kNoWindow);
    type("3");
    EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
    type("4");  // reaches the main window, which ignores it
    EXPECT_EQ(exact_->screen(), Screen::perio_page);
    // Closing this way works like Cancel and not like OK: the keys typed so far are not saved.
    EXPECT_TRUE(exact_->saved_charts().empty());
    EXPECT_EQ(tree().root.find_by_automation_id("32024"), nullptr);
}

TEST(SimExactScenario, AScenarioSetsTheScreensSettingsAndSwitches) {
    sim::desktop::ScopedDesktop restore;
    auto desktop = desktop_from_scenario(R"({"exact": {
        "patient": {"surname": "Lee", "given": "Ann", "date_of_birth": "02/03/1961"},
        "screen": "dialog", "upper_top": "palatal", "lower_top": "lingual", "missing_teeth": [18],
        "delay_ms": {"dialog_tab": 400}, "suppress": ["rows"], "close_dialog_after_keys": 2}})");
    ASSERT_TRUE(desktop) << desktop.error();
    // read_tree() is given a window but no desktop, so the parsed desktop has to be installed
    // before the snapshot is read.
    platform::set_api(*desktop);
    const auto exact = (*desktop)->z_order().back();  // Exact's main window, the dialog in front
    auto reader = uia::tree::UiaTreeReader::create();
    auto snapshot = uia::tree::read_tree(*reader, exact);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->root.name, "Add Perio Chart");
    // The rows are present although the scenario suppresses that step: a dialog given as the
    // starting screen begins with its rows, and the switch applies to later page changes.
    const auto* buccal = snapshot->root.find_by_automation_id("32010");
    const auto* palatal = snapshot->root.find_by_automation_id("32011");
    ASSERT_TRUE(buccal && palatal);
    EXPECT_GT(buccal->y, palatal->y);  // palatal on top

    // Unknown words are refused with a message naming them instead of falling back to a default.
    // "lingual" is valid for the lower jaw, as above, but not for the upper.
    for (const auto& [text, message] :
         {std::pair{R"({"exact": {"patient": null, "screen": "perio"}})", "unknown variant `perio`"},
          std::pair{R"({"exact": {"delay_ms": {"save": 5}}})", "unknown step `save`"},
          std::pair{R"({"exact": {"upper_top": "lingual"}})", "unknown variant `lingual`, expected `buccal` or `palatal`"}}) {
        auto bad = desktop_from_scenario(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_NE(bad.error().find(message), std::string::npos) << bad.error();
    }
}

TEST(SimExactScenario, TheDefaultDesktopShowsThePatientFileOnAnotherTab) {
    sim::desktop::ScopedDesktop restore;
    auto desktop = default_desktop();
    platform::set_api(desktop);
    auto reader = uia::tree::UiaTreeReader::create();
    auto snapshot = uia::tree::read_tree(*reader, desktop->z_order().front());
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->root.find_by_selector({.name = "Perio", .control_type = "tab item"}));
    // A Perio tab without the radio button is the sign of a patient file on another tab; on the
    // perio page both would be found.
    EXPECT_FALSE(snapshot->root.find_by_selector({.name = "Combined Upper/Lower tabs", .control_type = "radio button"}));
}

}  // namespace
}  // namespace kelo::sim::exact::testing
