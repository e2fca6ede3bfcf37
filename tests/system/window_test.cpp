// Finding, listing, focusing, showing and waiting for windows, and their active popups, on the
// simulated desktop.
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/test_support.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "system/window.hpp"

namespace kelo::system::window {
namespace {

using namespace std::chrono_literals;
using platform::Hwnd;
using sim::desktop::ScopedDesktop;

std::string failure(const SystemResult<Hwnd>& r) { return r ? std::string("found") : r.error().display(); }

TEST(FindWindow, MatchesAPartOfTheTitleInAnyCaseFrontToBack) {
    ScopedDesktop sim;
    const auto desktop = sim->add_window({.title = "Program Manager", .activate = false});
    sim->add_window({.title = "Hidden Notepad", .visible = false});
    const auto notepad = sim->add_window({.title = "Untitled - Notepad"});
    sim->add_window({.title = ""});
    const auto front = sim->add_window({.title = "ÉTAT – Notepad++"});

    EXPECT_EQ(*find_window_by_title("NOTE"), front);
    EXPECT_EQ(*find_window_by_title("untitled"), notepad);
    EXPECT_EQ(*find_window_by_title("état"), front);  // full Unicode lower-casing
    EXPECT_EQ(*find_window_by_title(""), front);       // the first visible titled window
    EXPECT_EQ(*find_window_by_title("program manager"), desktop);
    EXPECT_EQ(failure(find_window_by_title("Hidden")), "System error: No window found containing: Hidden");
    EXPECT_EQ(failure(find_window_by_title("Paint")), "System error: No window found containing: Paint");

    EXPECT_EQ(list_window_titles(),
              (std::vector<WindowTitle>{{front, "ÉTAT – Notepad++"}, {notepad, "Untitled - Notepad"}}));
    sim->fail_enum_windows(platform::hr::fail);
    EXPECT_TRUE(list_window_titles().empty());
    EXPECT_EQ(failure(find_window_by_title("")), "System error: No window found containing: ");
}

TEST(FocusWindow, RestoresAMinimisedWindowAndBringsItToTheFront) {
    ScopedDesktop sim;
    const auto mail = sim->add_window({.title = "Inbox - Outlook", .minimized = true});
    const auto other = sim->add_window({.title = "Other"});
    runtime::testing::ScopedRecordingLogger logs;
    ASSERT_EQ(*focus_window_by_title("outlook"), mail);
    EXPECT_FALSE(platform::api().is_iconic(mail));
    EXPECT_EQ(platform::api().get_foreground_window(), mail);
    EXPECT_EQ(sim->z_order().front(), mail);
    const auto lines = logs->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Focusing window containing: outlook");
    EXPECT_EQ(lines[1].message, fmt::format("Focused window: HWND(0x{:x})", mail));
    EXPECT_EQ(lines[1].target, "kelo_lib::system::window");

    // A refused foreground change is not reported; the window still comes to the top.
    sim->refuse_set_foreground();
    focus_window(other);
    EXPECT_EQ(sim->z_order().front(), other);
    EXPECT_EQ(platform::api().get_foreground_window(), mail);
    EXPECT_EQ(failure(focus_window_by_title("nothing")), "System error: No window found containing: nothing");
}

// GetLastActivePopup's two ways of saying "none" (the window itself, no window) both read as
// no popup.
TEST(ActivePopup, IsAVisibleOwnedPopupAndNeverTheWindowItself) {
    ScopedDesktop sim;
    const Hwnd main = sim->add_window({.title = "Main"});
    EXPECT_EQ(active_popup(main), std::nullopt);
    const Hwnd dialog = sim->add_window({.title = "Dialog", .owner = main});
    EXPECT_EQ(active_popup(main), dialog);
    EXPECT_EQ(active_popup(dialog), std::nullopt);

    show_window(dialog, platform::ShowCommand::hide);
    EXPECT_FALSE(is_visible(dialog));
    EXPECT_EQ(active_popup(main), std::nullopt);
    sim->override_last_active_popup(main, platform::kNoWindow);
    EXPECT_EQ(active_popup(main), std::nullopt);
    EXPECT_EQ(active_popup(0x7777), std::nullopt);  // not a window
}

// Unlike focus_window, restoring also takes a maximised window back to its normal size, and a
// refused foreground change is reported.
TEST(RestoreToForeground, RestoresEvenAMaximisedWindowAndSaysWhetherItCameToTheFront) {
    ScopedDesktop sim;
    const Hwnd exact = sim->add_window({.title = "EXACT", .maximized = true});
    const Hwnd other = sim->add_window({.title = "Other"});
    runtime::testing::ScopedRecordingLogger logs;
    EXPECT_TRUE(restore_to_foreground(exact));
    EXPECT_FALSE(platform::api().is_zoomed(exact));
    EXPECT_EQ(foreground_window(), exact);
    EXPECT_TRUE(logs->lines().empty());

    sim->refuse_set_foreground();
    show_window(other, platform::ShowCommand::maximize);
    EXPECT_FALSE(restore_to_foreground(other));
    EXPECT_FALSE(platform::api().is_zoomed(other));
    EXPECT_EQ(foreground_window(), exact);
    EXPECT_FALSE(set_foreground(other));
}

// Runs wait_for_window on the runtime and waits for its result.
SystemResult<Hwnd> run(runtime::Runtime& rt, std::string title, std::uint64_t timeout_ms) {
    auto task = [title = std::move(title), timeout_ms]() -> runtime::Task<std::optional<SystemResult<Hwnd>>> {
        std::string part = title;
        auto result = co_await wait_for_window(std::move(part), timeout_ms);
        co_return result;
    };
    return *runtime::testing::block_on(rt, std::move(task));
}

// A virtual clock on which every reading of the time takes a millisecond, as a real attempt
// takes some time.
class TickingClock : public runtime::Clock {
public:
    runtime::SteadyTime now() const override {
        inner_->advance(1ms);
        return inner_->now();
    }
    runtime::SystemTime system_now() const override { return inner_->system_now(); }
    boost::asio::awaitable<void> sleep(runtime::Duration d) override { return inner_->sleep(d); }
    void sleep_blocking(runtime::Duration d) override { inner_->sleep_blocking(d); }
    runtime::SteadyTime peek() const { return inner_->now(); }

private:
    std::shared_ptr<runtime::VirtualClock> inner_ =
        std::make_shared<runtime::VirtualClock>(runtime::VirtualClock::Options{.auto_advance = true});
};

class WaitForWindow : public ::testing::Test {
protected:
    SystemResult<Hwnd> wait(std::string title, std::uint64_t timeout_ms) {
        return run(rt_, std::move(title), timeout_ms);
    }
    // Opens a window titled "Report" this long after now.
    void open_report_after(runtime::Duration delay) {
        sim_->install_program({.name = "report",
                               .executable_path = "C:\\Apps\\report.exe",
                               .process_id = 90,
                               .window = {.title = "Report"},
                               .delay = delay});
        ASSERT_EQ(platform::api().shell_execute(0, u"open", u"report", u"", std::nullopt,
                                                platform::ShowCommand::show_normal) > 32,
                  true);
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(sim_.clock().now() - start_);
    }

    ScopedDesktop sim_;
    runtime::SteadyTime start_ = sim_.clock().now();
    runtime::Runtime rt_;
};

TEST_F(WaitForWindow, FindsAWindowThatOpensWhileWaiting) {
    open_report_after(600ms);
    auto found = wait("report", 5000);
    ASSERT_TRUE(found) << failure(found);
    EXPECT_EQ(window_title(*found), "Report");
    EXPECT_EQ(elapsed(), 750ms);  // tries at 0, 250, 500 and 750 ms
}

TEST_F(WaitForWindow, TriesOnceMoreWhenExactlyAtTheTimeOut) {
    // At 500 ms the time-out of 500 ms has not yet passed, so there is a try at 750 ms.
    open_report_after(700ms);
    EXPECT_TRUE(wait("Report", 500));
}

TEST_F(WaitForWindow, FailsAfterTheFirstTryThatEndsPastTheTimeOut) {
    open_report_after(800ms);
    EXPECT_EQ(failure(wait("Report", 500)), "System error: Timeout waiting for window: Report");
    EXPECT_EQ(elapsed(), 750ms);
}

TEST(WaitForWindowTicking, ZeroTimeOutMakesOneTryAndNoSleep) {
    ScopedDesktop sim;
    auto clock = std::make_shared<TickingClock>();
    runtime::set_clock(clock);
    const auto start = clock->peek();
    runtime::Runtime rt;
    auto result = run(rt, "Missing", 0);
    EXPECT_EQ(failure(result), "System error: Timeout waiting for window: Missing");
    EXPECT_LT(clock->peek() - start, 250ms);
}

// What a click at a point would reach instead of the target: nothing for the target and the
// windows it owns (also through a popup of a popup), else the window in front, named by its
// title or, untitled, its class.
TEST(WindowCovering, NamesTheWindowInFrontUnlessTheTargetOwnsIt) {
    ScopedDesktop sim;
    const Hwnd target = sim->add_window({.title = "EXACT", .rect = {100, 100, 900, 700}});
    const Hwnd dialog = sim->add_window({.title = "Add Perio Chart", .rect = {200, 200, 400, 400}, .owner = target});
    const Hwnd nested = sim->add_window({.title = "Confirm", .rect = {220, 220, 260, 260}, .owner = dialog});
    const Hwnd bar = sim->add_window({.title = "Sharing your screen", .rect = {0, 600, 1920, 650}, .topmost = true,
                                      .activate = false});
    const Hwnd untitled = sim->add_window({.title = "", .class_name = "ToastWindow", .rect = {800, 100, 1000, 200},
                                           .topmost = true, .activate = false});

    EXPECT_FALSE(window_covering(target, 150, 150));
    EXPECT_FALSE(window_covering(target, 300, 300));  // its dialog
    EXPECT_FALSE(window_covering(target, 230, 230));  // the dialog's own popup
    EXPECT_FALSE(window_covering(dialog, 230, 230));
    EXPECT_EQ(top_level_window_at(230, 230), nested);

    auto over = window_covering(target, 500, 620);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->hwnd, bar);
    EXPECT_EQ(over->title, "Sharing your screen");
    over = window_covering(target, 850, 150);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->hwnd, untitled);
    EXPECT_EQ(over->title, "ToastWindow");
    // The owner is not the dialog's: a click on it from the dialog's point of view lands elsewhere.
    over = window_covering(dialog, 150, 150);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->hwnd, target);
    // Nothing but the desktop there.
    over = window_covering(target, 1500, 900);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->hwnd, platform::kNoWindow);
    EXPECT_EQ(over->title, "");
    // A minimised window in front takes no click.
    sim->show_window(bar, platform::ShowCommand::minimize);
    EXPECT_FALSE(window_covering(target, 500, 620));
}

}  // namespace
}  // namespace kelo::system::window
