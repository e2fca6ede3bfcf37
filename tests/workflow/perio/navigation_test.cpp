// The navigation to the "Add Perio Chart" dialog on the simulated Exact, from every place the
// operator may have left it, with the sentence it ends with and the lines it logs.
// g++ 12 reports the default patient of a copied ExactOptions as maybe uninitialized (a false
// positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "workflow/perio_nav/navigation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "sim/desktop/scoped_desktop.hpp"
#include "sim/exact/perio.hpp"
#include "uia/helpers.hpp"
#include "workflow/context_fixture.hpp"
#include "workflow/perio/popup_watch.hpp"

namespace kelo::workflow::perio_nav {
namespace {

using namespace std::chrono_literals;
using sim::exact::DialogTab;
using sim::exact::ExactApp;
using sim::exact::ExactOptions;
using sim::exact::Screen;
using sim::exact::Transition;

constexpr std::string_view kNavTarget = "kelo_lib::workflow::perio_nav";
// Several different failures end with this one sentence: a timeout, a failed click, a dialog that
// closed, a spent click budget and an unreadable window. Only the log line tells them apart, which
// is why the tests check both.
constexpr std::string_view kNoResponse = "EXACT didn't respond. Try perio charting again.";
// Used when the dialog is open but its rows are missing or do not route, where reopening it is
// something the operator can do.
constexpr std::string_view kReopen =
    "Close the Add Perio Chart dialog, then try again. Kelo will open it in Combined Upper/Lower tabs.";

// A click line carries the state that was observed when its plan was chosen. Both clicks of the
// perio page plan therefore say PerioTab.
const std::string kClickPerio = R"([PERIO_NAV] state=OtherTab click tab item "Perio")";
const std::string kClickCombined = R"([PERIO_NAV] state=PerioTab click radio button "Combined Upper/Lower tabs")";
const std::string kClickAdd = R"([PERIO_NAV] state=PerioTab click button "Perio Chart.Add")";
const std::string kClickUpperLower = R"([PERIO_NAV] state=DialogOpen click tab item "Upper/Lower")";
const std::string kReady = "[PERIO_NAV] dialog ready";

// The navigation's own log lines (all informational).
std::vector<std::string> nav_messages(const uia::testing::ScopedLogLines& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        // Other components log into the same capture; without this filter their lines would break
        // the exact comparisons below.
        if (line.target != kNavTarget) continue;
        EXPECT_EQ(line.level, log::Level::Info) << line.message;
        out.push_back(line.message);
    }
    return out;
}

// Tests with a single scenario use these members, while the table tests build a fresh desktop and
// log for each row so that no window or line carries over. Members are destroyed in reverse order,
// so exact_ gives up its reference before the desktop it was opened on goes.
class Navigation : public ::testing::Test {
protected:
    // Has to run before navigate(), which dereferences exact_.
    void open(ExactOptions options) { exact_ = ExactApp::open(sim_.shared(), std::move(options)); }

    NavOutcome navigate(workflow::PerioJawLayout layout = {}) {
        // Both readings come from the simulated desktop's clock, so the time limits are checked
        // against the same clock that drives the delayed events.
        started_ = sim_.clock().now();
        auto outcome = open_perio_chart(exact_->main_window(), layout, *cancelled_);
        elapsed_ = sim_.clock().now() - started_;
        return outcome;
    }

    std::vector<std::string> nav_lines() const { return nav_messages(logs_); }

    sim::desktop::ScopedDesktop sim_;
    uia::testing::ScopedLogLines logs_;
    std::shared_ptr<ExactApp> exact_;
    // Stays false throughout; the cancel test makes a flag of its own.
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    runtime::SteadyTime started_{};
    runtime::Duration elapsed_{};
};

// The longest way, from another tab, takes four clicks: Perio, Combined, Add and Upper/Lower. That
// is exactly the click budget, so one more step in any plan would make this start fail. A dialog
// already on the combined view still gets its Upper/Lower click, and a page set to separate tabs
// ends up combined because the radio button is clicked before Add.
TEST_F(Navigation, ReachesTheCombinedViewFromEveryStartWithinTheBudget) {
    struct Case {
        const char* name;
        ExactOptions options;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"another tab of the patient file", {.start = Screen::other_tab},
         {kClickPerio, kClickCombined, kClickAdd, kClickUpperLower, kReady}},
        {"the perio page", {.start = Screen::perio_page}, {kClickCombined, kClickAdd, kClickUpperLower, kReady}},
        {"the perio page set to separate tabs",
         {.start = Screen::perio_page, .chart_tabs = sim::exact::ChartTabs::separate},
         {kClickCombined, kClickAdd, kClickUpperLower, kReady}},
        {"the dialog on its notes", {.start = Screen::dialog, .dialog_tab = DialogTab::notes},
         {kClickUpperLower, kReady}},
        {"the dialog on the combined view already", {.start = Screen::dialog}, {kClickUpperLower, kReady}},
    };
    for (const auto& c : cases) {
        sim::desktop::ScopedDesktop sim;
        uia::testing::ScopedLogLines logs;
        auto exact = ExactApp::open(sim.shared(), c.options);
        auto opened = open_perio_chart(exact->main_window(), {}, *cancelled_);
        // ASSERT leaves the test here, since the screen checks that follow mean nothing if the
        // navigation failed.
        ASSERT_TRUE(opened) << c.name << ": " << opened.error();
        EXPECT_EQ(exact->screen(), Screen::dialog) << c.name;
        EXPECT_EQ(exact->dialog_tab(), DialogTab::upper_lower) << c.name;
        EXPECT_EQ(exact->chart_tabs(), sim::exact::ChartTabs::combined) << c.name;
        EXPECT_EQ(nav_messages(logs), c.lines) << c.name;
    }
}

// The layout handed in agrees with the sides the simulated chart shows, palatal on top for the
// upper jaw and lingual for the lower. This covers a pair other than the default one used
// elsewhere.
TEST_F(Navigation, TheJawLayoutOnlyDecidesTheRoutingNotTheWayThere) {
    open({.start = Screen::dialog, .upper_top = sim::exact::Side::palatal, .lower_top = sim::exact::Side::lingual});
    EXPECT_TRUE(navigate({workflow::UpperTopSide::Palatal, workflow::LowerTopSide::Lingual}));
}

// Each row has to leave Exact as it was: same screen, empty input journal and a single stop line.
// The operator's sentence shows the trimmed title, while the state in the log keeps its padding.
// The last row starts with the dialog open, yet the blank popup in front of it still blocks.
TEST_F(Navigation, StopsWithoutClickingWhereExactMustNotBeTouched) {
    struct Case {
        const char* name;
        ExactOptions options;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no patient file", {.window = {.patient = std::nullopt}, .start = Screen::no_patient},
         "Please open a patient file first, then try perio charting again.",
         "[PERIO_NAV] stop state=PatientFileNotOpen: Please open a patient file first, then try perio charting again."},
        {"a popup with a padded title", {.start = Screen::perio_page, .popup = "  Recall  "},
         "Close \"Recall\" in EXACT, then try perio charting again.",
         R"([PERIO_NAV] stop state=BlockedByPopup("  Recall  "): Close "Recall" in EXACT, then try perio charting again.)"},
        {"a popup with an empty title", {.start = Screen::other_tab, .popup = ""},
         "Close the open dialog in EXACT, then try perio charting again.",
         R"([PERIO_NAV] stop state=BlockedByPopup(""): Close the open dialog in EXACT, then try perio charting again.)"},
        {"a popup with a blank title in front of the dialog", {.start = Screen::dialog, .popup = "   "},
         "Close the open dialog in EXACT, then try perio charting again.",
         R"([PERIO_NAV] stop state=BlockedByPopup("   "): Close the open dialog in EXACT, then try perio charting again.)"},
    };
    for (const auto& c : cases) {
        sim::desktop::ScopedDesktop sim;
        uia::testing::ScopedLogLines logs;
        auto exact = ExactApp::open(sim.shared(), c.options);
        // Read before the navigation, as the rows start on different screens.
        const Screen before = exact->screen();
        auto opened = open_perio_chart(exact->main_window(), {}, *cancelled_);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.message) << c.name;
        EXPECT_EQ(exact->screen(), before) << c.name;
        EXPECT_TRUE(sim->input_journal().empty()) << c.name;
        EXPECT_EQ(nav_messages(logs), std::vector<std::string>{c.line}) << c.name;
    }
}

// A popup found at the start is logged with a stop line, but one that appears while waiting for a
// click's effect is reported through the returned sentence only. The log therefore ends with the
// click on Add.
TEST_F(Navigation, APopupThatComesUpDuringAWaitEndsItWithoutAStopLine) {
    open({.start = Screen::perio_page});
    exact_->raise_popup_on(Transition::open_dialog, " Printer offline ");
    auto opened = navigate();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Close \"Printer offline\" in EXACT, then try perio charting again.");
    EXPECT_EQ(nav_lines(), (std::vector<std::string>{kClickCombined, kClickAdd}));
}

// The limit is tested in whole seconds. At 4.8 s the count is still 4 and the wait goes on; at 5 s
// it is past 4 and the wait ends.
TEST_F(Navigation, RowsThatNeverAppearEndTheWaitAtTheFirstTestPastFourWholeSeconds) {
    open({.start = Screen::dialog, .dialog_tab = DialogTab::notes});
    exact_->suppress(Transition::rows);
    auto opened = navigate();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kReopen);
    EXPECT_EQ(nav_lines(), (std::vector<std::string>{kClickUpperLower, "[PERIO_NAV] dialog rows not ready"}));
    // Polled every 200 ms: the first test at 5 s or later gives up.
    EXPECT_GE(elapsed_, 5s);
    // The margin is two poll intervals: one for a poll that just misses 5 s, the other for the
    // time spent before polling begins.
    EXPECT_LT(elapsed_, 5s + 400ms);
}

// The 3 s delay lies inside the limit, so the wait must succeed. The lower bound on the elapsed
// time shows that readiness was not reported before the rows came.
TEST_F(Navigation, RowsThatTakeAWhileAreWaitedFor) {
    open({.start = Screen::dialog, .dialog_tab = DialogTab::notes});
    exact_->delay(Transition::rows, 3s);
    ASSERT_TRUE(navigate());
    EXPECT_GE(elapsed_, 3s);
    EXPECT_EQ(nav_lines().back(), kReady);
}

TEST_F(Navigation, TheCombinedViewWithOnlyTheUpperJawIsNeverReady) {
    // With separate tabs the "Upper/Lower" search lands on "Upper", whose page lacks the lower rows.
    open({.start = Screen::dialog, .chart_tabs = sim::exact::ChartTabs::separate, .dialog_tab = DialogTab::notes});
    auto opened = navigate();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kReopen);
    EXPECT_EQ(exact_->dialog_tab(), DialogTab::upper);
    // Absent lower rows count as "not ready", so this runs into the time limit. The "rejected"
    // outcome is kept for rows that are present but do not route.
    EXPECT_EQ(nav_lines().back(), "[PERIO_NAV] dialog rows not ready");
}

// Waiting longer cannot mend rows that are present in the wrong place, so the navigation gives up
// on the first poll that sees them instead of using up the 5 s.
TEST_F(Navigation, RowsThatDoNotRouteAreRejectedAtOnce) {
    open({.start = Screen::dialog, .dialog_tab = DialogTab::notes});
    // The rows come 1.1 s after the click (made 10 ms in); right after them, and before the
    // poll at 1.21 s, the upper mobility pane moves over to the lower jaw's side.
    exact_->delay(Transition::rows, 1100ms);
    // A std::function is needed because the lambda calls itself by name. It captures itself by
    // reference and so must stay alive until the timer below has fired, which happens during
    // navigate().
    std::function<void(sim::desktop::Element&)> move_mobility = [&](sim::desktop::Element& element) {
        if (element.automation_id() == "32024") {
            const auto r = element.rect();
            // Left and right shift by the same amount, so the pane keeps its size and only its
            // side changes.
            element.set_rect({r.left + 1000, r.top, r.right + 1000, r.bottom});
        }
        for (std::size_t i = 0; i < element.child_count(); ++i) move_mobility(element.child(i));
    };
    // The rows appear at 10 + 1100 = 1110 ms and the next poll is at 1210 ms. Moving the pane at
    // 1150 ms falls between the two, so no poll sees the rows in their good position. Changing the
    // delay or the poll interval means choosing this moment anew.
    sim_->after(1150ms, [&] { move_mobility(sim_->root(exact_->dialog())); });
    auto opened = navigate();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kReopen);
    EXPECT_EQ(nav_lines(), (std::vector<std::string>{kClickUpperLower, "[PERIO_NAV] dialog rows rejected"}));
    // The poll at 1210 ms gives the verdict; one more 200 ms interval would already break this
    // bound.
    EXPECT_LT(elapsed_, 1300ms);
}

TEST_F(Navigation, TheDialogClosingWhileItsRowsAreAwaited) {
    open({.start = Screen::dialog, .dialog_tab = DialogTab::notes});
    exact_->delay(Transition::rows, 3s);
    // Fires after the wait has begun and 2 s before the rows are due. The shared pointer is copied
    // into the callback, so the application is still there when it runs.
    sim_->after(1s, [exact = exact_] { exact->show_patient(sim::exact::Patient{"Smith", "Jane", "14/03/1975"}); });
    auto opened = navigate();
    ASSERT_FALSE(opened);
    // With the dialog gone, asking the operator to close it would make no sense, hence the general
    // sentence instead of kReopen.
    EXPECT_EQ(opened.error(), kNoResponse);
    EXPECT_EQ(nav_lines(), (std::vector<std::string>{
                               kClickUpperLower, "[PERIO_NAV] dialog closed while waiting for rows, state=OtherTab"}));
}

// The last state in the log shows which click had no effect: PerioTab when Add opened nothing,
// OtherTab when the Perio tab did not come up.
TEST_F(Navigation, AClickThatMovesNothingTimesOutNamingTheLastState) {
    struct Case {
        const char* name;
        Screen start;
        Transition suppressed;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Perio Chart.Add opens nothing", Screen::perio_page, Transition::open_dialog,
         "[PERIO_NAV] timed out waiting, last state=PerioTab"},
        {"the Perio tab shows nothing", Screen::other_tab, Transition::patient_tab,
         "[PERIO_NAV] timed out waiting, last state=OtherTab"},
    };
    for (const auto& c : cases) {
        sim::desktop::ScopedDesktop sim;
        uia::testing::ScopedLogLines logs;
        auto exact = ExactApp::open(sim.shared(), {.start = c.start});
        exact->suppress(c.suppressed);
        const auto started = sim.clock().now();
        auto opened = open_perio_chart(exact->main_window(), {}, *cancelled_);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), kNoResponse) << c.name;
        EXPECT_GE(sim.clock().now() - started, 5s) << c.name;
        // Guards back() on the next line, which is undefined for an empty vector.
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines().back().message, c.line) << c.name;
    }
}

TEST_F(Navigation, AClickOnAnElementThatIsNotThereFails) {
    // A popup whose title names the dialog counts as the dialog, but holds no "Upper/Lower".
    open({.start = Screen::perio_page, .popup = "ADD PERIO CHART - copy"});
    auto opened = navigate();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kNoResponse);
    const auto lines = nav_lines();
    // The size is asserted first because both entries are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kClickUpperLower);
    // Only the beginning is compared; what follows the colon is left open.
    EXPECT_TRUE(lines[1].starts_with(R"([PERIO_NAV] click "Upper/Lower" failed: Element not found: )")) << lines[1];
}

// The budget is four clicks, and a plan is started only if it fits as a whole. After three clicks
// the two-click perio page plan would make 3 + 2 = 5 and is refused, while the one-click plan for
// another tab makes 3 + 1 = 4 and is still carried out.
TEST_F(Navigation, TheClickBudgetStopsALoopThatNeverArrives) {
    struct Case {
        const char* name;
        // What Exact does right after the navigation has seen the dialog open.
        std::function<void(ExactApp&, sim::desktop::Desktop&)> turn_back;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // Three clicks made, and the perio page needs two more: stop before clicking.
        {"the dialog vanishes",
         [](ExactApp& exact, sim::desktop::Desktop& desktop) { desktop.destroy_window(exact.dialog()); },
         {kClickPerio, kClickCombined, kClickAdd, "[PERIO_NAV] stopped after 3 steps"}},
        // The fourth click goes to "Perio" again; then the budget is spent.
        {"the patient file reopens",
         [](ExactApp& exact, sim::desktop::Desktop&) {
             exact.show_patient(sim::exact::Patient{"Smith", "Jane", "14/03/1975"});
         },
         {kClickPerio, kClickCombined, kClickAdd, kClickPerio, "[PERIO_NAV] stopped after 4 steps"}},
    };
    for (const auto& c : cases) {
        sim::desktop::ScopedDesktop sim;
        uia::testing::ScopedLogLines logs;
        auto exact = ExactApp::open(sim.shared(), {.start = Screen::other_tab});
        // Each observation asks for the active popup twice (its title, then the tree): the
        // third answer naming the dialog is the first question of the next observation.
        int dialog_answers = 0;
        // The callback asks the desktop directly and not through the installed watch, so its own
        // question is not counted and cannot call it again.
        auto watch = std::make_shared<platform::testing::PopupWatch>(sim.shared(), [&](platform::Hwnd window) {
            // Answers count only once the dialog exists; earlier ones belong to the Perio and
            // Combined steps.
            if (exact->dialog() == platform::kNoWindow) return;
            if (sim->get_last_active_popup(window) != exact->dialog()) return;
            // Equality makes this fire a single time. With >= a dialog that opened again would be
            // turned back as well, and the expected lines would differ.
            if (++dialog_answers == 3) c.turn_back(*exact, sim.desktop());
        });
        platform::set_api(watch);
        auto opened = open_perio_chart(exact->main_window(), {}, *cancelled_);
        // The callback refers to locals of this loop pass, so the plain desktop is put back before
        // they go out of scope. It also has to happen ahead of the ASSERT, which may return early.
        platform::set_api(sim.shared());
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), kNoResponse) << c.name;
        EXPECT_EQ(nav_messages(logs), c.lines) << c.name;
    }
}

// The suppressed transition keeps each wait from ending by success, and the flag is set at 1 s,
// far from the 5 s limit. Ending before 1.4 s therefore shows that the flag is looked at while
// polling.
TEST_F(Navigation, ACancelEndsAnyWaitWithCancelled) {
    struct Case {
        const char* name;
        ExactOptions options;
        Transition suppressed;
    };
    const std::vector<Case> cases = {
        {"waiting for the dialog", {.start = Screen::perio_page}, Transition::open_dialog},
        {"waiting for the rows", {.start = Screen::dialog, .dialog_tab = DialogTab::notes}, Transition::rows},
    };
    for (const auto& c : cases) {
        sim::desktop::ScopedDesktop sim;
        uia::testing::ScopedLogLines logs;
        auto exact = ExactApp::open(sim.shared(), c.options);
        exact->suppress(c.suppressed);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // The callback holds its own reference to the flag, so storing to it is valid whenever it
        // runs.
        sim->after(1s, [cancelled] { cancelled->store(true); });
        const auto started = sim.clock().now();
        auto opened = open_perio_chart(exact->main_window(), {}, *cancelled);
        ASSERT_FALSE(opened) << c.name;
        // A cancel is a value of its own and not a sentence, so callers can tell it from a failure
        // without comparing text.
        EXPECT_EQ(opened.error(), Cancelled{}) << c.name;
        EXPECT_LT(sim.clock().now() - started, 1s + 400ms) << c.name;
    }
}

TEST_F(Navigation, FailsPlainlyWithoutUiAutomationOrAWindow) {
    open({.start = Screen::other_tab});
    sim_->fail_create_ui_automation(platform::hr::class_not_registered);
    auto no_uia = navigate();
    ASSERT_FALSE(no_uia);
    EXPECT_TRUE(no_uia.error().text().starts_with("UIA init failed: UI Automation error: Failed to create UIAutomation: "))
        << no_uia.error();
    // Lifts the failure again; otherwise the second half would stop at the same place and never
    // get as far as reading the window.
    sim_->fail_create_ui_automation(std::nullopt);

    auto gone = open_perio_chart(987654, {}, *cancelled_);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), kNoResponse);
    const auto lines = nav_lines();
    // The log covers both attempts, so one line means that the failed initialisation wrote none
    // and was reported through the outcome only.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[PERIO_NAV] tree read failed: UI Automation error: Failed to get element from "
                                     "handle: "))
        << lines[0];
}

TEST_F(Navigation, ReadsThePopupTitle) {
    open({.start = Screen::perio_page});
    // No popup gives nullopt, whereas a popup whose title is empty gives "" at the end of this
    // test. Classification depends on that difference.
    EXPECT_EQ(active_popup_title(exact_->main_window()), std::nullopt);
    exact_->raise_popup("Recall");
    EXPECT_EQ(active_popup_title(exact_->main_window()), "Recall");
    // A high surrogate with no low one after it is not valid UTF-16. It becomes the replacement
    // character U+FFFD and the rest of the title is kept.
    sim_->set_title_units(exact_->popup(), u"Bad \xD800 title");
    EXPECT_EQ(active_popup_title(exact_->main_window()), "Bad \uFFFD title");
    sim_->set_title(exact_->popup(), "");
    EXPECT_EQ(active_popup_title(exact_->main_window()), "");
    // A run whose window is the popup itself sees that popup in front.
    sim_->set_title(exact_->popup(), "Medical Alert");
    EXPECT_EQ(active_popup_title(exact_->popup()), "Medical Alert");
}

// --- the custom action in a run ---------------------------------------------------------------

class PrepareAction : public workflow::testing::ContextFixture {
protected:
    // Runs the action as a coroutine on the runtime and blocks the test until it is done. That
    // wait is what makes capturing ctx by reference sound. get() also rethrows an exception that
    // leaves the coroutine.
    support::Result<void, WorkflowError> run(WorkflowContext& ctx) {
        auto task = [&]() -> runtime::Task<support::Result<void, WorkflowError>> {
            co_return co_await prepare_perio_screen(ctx);
        };
        return boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(task), boost::asio::use_future)
            .get();
    }

    sim::desktop::ScopedDesktop sim_;
    // Declared after the desktop and so destroyed before it.
    runtime::Runtime rt_;
};

// The action takes its window from the context, so target_hwnd has to be set before the run.
TEST_F(PrepareAction, OpensTheDialogForTheRunsWindow) {
    auto exact = ExactApp::open(sim_.shared(), {.start = Screen::other_tab});
    auto ctx = make_context();
    ctx.target_hwnd = exact->main_window();
    ASSERT_TRUE(run(ctx));
    EXPECT_EQ(exact->dialog_tab(), DialogTab::upper_lower);
}

// The three runs share one context and one desktop, and their order matters: the last one relies
// on the cancel flag that the second leaves set. A sentence for the operator becomes step_failed
// with the same text, and a cancel becomes the run's own cancelled error.
TEST_F(PrepareAction, MapsTheOutcomeToTheRunsErrors) {
    auto exact = ExactApp::open(sim_.shared(), {.window = {.patient = std::nullopt}, .start = Screen::no_patient});
    auto ctx = make_context();
    ctx.target_hwnd = exact->main_window();
    auto refused = run(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              WorkflowError::step_failed("Please open a patient file first, then try perio charting again."));

    // Opening a patient gets the next run past the refusal above. Suppressing the tab change then
    // holds it in the wait after the Perio click until the flag is set at 1 s.
    exact->show_patient(sim::exact::Patient{"Smith", "Jane", "14/03/1975"});
    exact->suppress(Transition::patient_tab);
    sim_->after(1s, [flag = ctx.cancelled] { flag->store(true); });
    auto cancelled = run(ctx);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), WorkflowError::cancelled());

    // Already cancelled: nothing is looked at or clicked.
    const auto inputs = sim_->input_journal().size();
    auto at_once = run(ctx);
    ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error(), WorkflowError::cancelled());
    // Compares counts instead of expecting an empty journal, because the desktop has already been
    // through the run before.
    EXPECT_EQ(sim_->input_journal().size(), inputs);
}

}  // namespace
}  // namespace kelo::workflow::perio_nav
