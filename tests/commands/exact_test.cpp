// "check_exact_status", "connect_to_exact" and "wait_for_exact_pms" through a registry of
// their own family, on the simulated desktop and its virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/exact.hpp"
#include "common/command_calls.hpp"
#include "common/registry_call.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::commands::exact {
namespace {

// Runs the three Exact commands against a simulated desktop and compares their replies, the window
// state they leave and the time they take. A test first arranges the desktop, either with a window
// that is there at once or with a program that starts after a delay, then invokes a command and
// waits for its reply. Time is the simulation's own, so waits of seconds can be checked to the
// millisecond.
const Registry& exact_registry() {
    return commands::testing::family_registry<&register_exact_commands>();
}

using namespace std::chrono_literals;
using nlohmann::json;
using sim::desktop::ScopedDesktop;

// The patient's display name is the part between the bracket and " - DOB", here "Smith, John".
constexpr const char* kTitle = "Exact - Main [Smith, John - DOB 01/02/1980]";

class ExactCommands : public ::testing::Test {
protected:
    framework::ReplyValue invoke(std::string cmd, framework::InvokeBody args = json::object()) {
        return commands::testing::invoke_command(exact_registry(), framework::App(nullptr), rt_, std::move(cmd),
                                                 std::move(args));
    }
    // The window and the process share id 4100, which ties the window to the executable whose file
    // name the replies give as process_name.
    platform::Hwnd start_exact(std::string title = kTitle, bool maximized = false) {
        sim_->add_process(4100, "C:\\Program Files\\Exact\\Exact.exe");
        return sim_->add_window({.title = std::move(title), .process_id = 4100, .maximized = maximized});
    }
    // Exact starts this long from now, as an installed program the test launches.
    void exact_starts_after(runtime::Duration delay) {
        sim_->install_program({.name = "exact",
                               .executable_path = "C:\\Program Files\\Exact\\Exact.exe",
                               .process_id = 4100,
                               .window = {.title = kTitle, .process_id = 4100},
                               .delay = delay});
        // ShellExecute reports success with a value above 32. ASSERT_GT needs a function returning
        // void, and on failure it leaves this helper but not the calling test.
        ASSERT_GT(platform::api().shell_execute(0, u"open", u"exact", u"", std::nullopt,
                                                platform::ShowCommand::show_normal),
                  32);
    }
    // Virtual time since the fixture was built, so it shows how long a command slept and not how
    // long the test ran.
    runtime::Duration elapsed() const { return sim_.clock().now() - start_; }

    ScopedDesktop sim_;
    // Initialised from sim_, so it must stay declared after it. The runtime comes last and is
    // therefore destroyed first, while the desktop still exists.
    runtime::SteadyTime start_ = sim_.clock().now();
    runtime::Runtime rt_;
};

TEST_F(ExactCommands, StatusWhenExactIsNotRunningHasEveryKeyNull) {
    // An unrelated window, so that finding some window is not enough to count as running.
    sim_->add_window({.title = "Untitled - Notepad"});
    const auto reply = invoke("check_exact_status");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(),
              R"({"is_running":false,"hwnd":null,"window_title":null,"process_name":null,"patient_display_name":null})");
}

TEST_F(ExactCommands, StatusNamesTheOpenPatient) {
    const auto exact = start_exact();
    const auto reply = invoke("check_exact_status");
    ASSERT_TRUE(reply.ok);
    // Doubled braces are fmt's escape for single ones. The title can be inserted as it is because
    // it holds no character that JSON would escape.
    EXPECT_EQ(reply.value.dump(),
              fmt::format(R"({{"is_running":true,"hwnd":{},"window_title":"{}","process_name":"Exact.exe",)"
                          R"("patient_display_name":"Smith, John"}})",
                          exact, kTitle));
}

TEST_F(ExactCommands, StatusWithoutAnOpenPatient) {
    // The first title has no bracket at all; the second has one, but nothing except blanks before
    // " - DOB", which must read as no patient and not as an empty name.
    for (const char* title : {"Exact - Appointment Book", "Exact - [   - DOB 1980]"}) {
        sim_->set_title(start_exact(), title);
        const auto reply = invoke("check_exact_status");
        EXPECT_TRUE(reply.value["is_running"]) << title;
        EXPECT_TRUE(reply.value["patient_display_name"].is_null()) << title;
    }
}

TEST_F(ExactCommands, ConnectRestoresExactAndBringsItToTheFront) {
    const auto exact = start_exact(kTitle, /*maximized=*/true);
    // A window added later takes the foreground, so Exact has to be brought forward from behind
    // this one.
    sim_->add_window({.title = "Browser"});
    const auto reply = invoke("connect_to_exact");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value.dump(),
              fmt::format(R"({{"hwnd":{},"window_title":"{}","process_name":"Exact.exe"}})", exact, kTitle));
    EXPECT_EQ(platform::api().get_foreground_window(), exact);
    EXPECT_FALSE(platform::api().is_zoomed(exact));  // restored from maximised, unconditionally
}

TEST_F(ExactCommands, ConnectFailures) {
    // Asked while the desktop is still empty, before the window for the second failure is added.
    const auto none = invoke("connect_to_exact");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "Exact PMS is not running. Please start Exact and try again.");

    const auto exact = start_exact(kTitle, /*maximized=*/true);
    const auto browser = sim_->add_window({.title = "Browser"});
    sim_->refuse_set_foreground();
    const auto refused = invoke("connect_to_exact");
    EXPECT_FALSE(refused.ok);
    // The text is built in layers: the inner message, "Window error: " before it, and the
    // command's own sentence in front.
    EXPECT_EQ(refused.value, "Failed to focus Exact window: Window error: Failed to focus Exact window");
    EXPECT_FALSE(platform::api().is_zoomed(exact));  // restored before the refusal
    EXPECT_EQ(platform::api().get_foreground_window(), browser);
}

TEST_F(ExactCommands, WaitFindsExactThatIsAlreadyRunningWithoutSleeping) {
    const auto exact = start_exact();
    const auto reply = invoke("wait_for_exact_pms", json{{"timeoutSecs", 5}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["hwnd"], exact);
    // The first search comes before any sleep, so an Exact already running costs no time.
    EXPECT_EQ(elapsed(), 0ms);
}

TEST_F(ExactCommands, WaitPollsEveryHalfSecondUntilExactStarts) {
    exact_starts_after(2200ms);
    const auto reply = invoke("wait_for_exact_pms", json{{"timeoutSecs", 5}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["process_name"], "Exact.exe");
    // Searches at 0, 0.5, 1, 1.5 and 2 s come before the start at 2.2 s; the one at 2.5 s is the
    // first that can find it.
    EXPECT_EQ(elapsed(), 2500ms);
}

TEST_F(ExactCommands, WaitTimesOutAfterElevenSearchesOfFiveSeconds) {
    // Searches at 0, 0.5, ..., 5 s: at 5 s the time-out has been reached and the wait ends.
    exact_starts_after(5001ms);
    const auto reply = invoke("wait_for_exact_pms", json{{"timeoutSecs", 5}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Exact PMS not found: Exact PMS not found within timeout");
    EXPECT_EQ(elapsed(), 5000ms);
    // The repeated searches must leave no handle open behind them.
    EXPECT_EQ(sim_->open_handles(), 0u);
}

TEST_F(ExactCommands, WaitWithZeroSecondsSearchesOnceAndFailsAtOnce) {
    // A wait that slept even one half-second step before giving up would find Exact, as it starts
    // after 1 ms.
    exact_starts_after(1ms);
    const auto reply = invoke("wait_for_exact_pms", json{{"timeoutSecs", 0}});
    EXPECT_EQ(reply.value, "Exact PMS not found: Exact PMS not found within timeout");
    EXPECT_EQ(elapsed(), 0ms);
}

// A negative number and a missing key are both refused while decoding, each with its own text, and
// an omitted argument gets no default time-out.
TEST_F(ExactCommands, WaitArgumentIsAnUnsignedNumberOfSeconds) {
    const auto negative = invoke("wait_for_exact_pms", json{{"timeoutSecs", -1}});
    EXPECT_EQ(negative.value,
              "invalid args `timeoutSecs` for command `wait_for_exact_pms`: invalid value: integer `-1`, expected u64");
    const auto missing = invoke("wait_for_exact_pms");
    EXPECT_EQ(missing.value,
              "invalid args `timeoutSecs` for command `wait_for_exact_pms`: command wait_for_exact_pms missing required "
              "key timeoutSecs");
    // Neither refusal reached a sleep.
    EXPECT_EQ(elapsed(), 0ms);
}

}  // namespace
}  // namespace kelo::commands::exact
