// "get_windows" and "capture_window_screenshot" through a registry of their own family, on the
// simulated desktop.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "capture/helpers.hpp"
#include "commands/command_table.hpp"
#include "commands/window.hpp"
#include "common/command_calls.hpp"
#include "common/registry_call.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::commands::window {
namespace {

// Runs the two window commands end to end against a simulated desktop and checks their exact
// replies, their error texts and the thread they run on. Each test plants windows or failures in
// the desktop, sends a command by name through a registry holding just this family, and blocks
// until the reply comes. The registry is built once and shared read-only, while the desktop and
// the runtime are made anew for each test. Windows and hooks must therefore be in place before the
// command is sent.
const Registry& window_registry() {
    return commands::testing::family_registry<&register_window_commands>();
}

using nlohmann::json;
using sim::desktop::Rgb;
using sim::desktop::ScopedDesktop;

class WindowCommands : public ::testing::Test {
protected:
    // Blocks the test thread until the reply arrives; when none comes in time it adds a test
    // failure and returns a failed reply holding "timeout".
    framework::ReplyValue invoke(std::string cmd, framework::InvokeBody args = json::object()) {
        return commands::testing::invoke_command(window_registry(), framework::App(nullptr), rt_, std::move(cmd),
                                                 std::move(args));
    }

    // Declared before the runtime so that it is destroyed after it: members go in reverse order,
    // and the runtime's threads use this desktop.
    ScopedDesktop sim_{{.screen_width = 640, .screen_height = 480}};
    runtime::Runtime rt_;
};

TEST_F(WindowCommands, GetWindowsListsTheWindowsAnOperatorCanPick) {
    sim_->add_process(31, "C:\\Windows\\notepad.exe");
    const auto notes = sim_->add_window(
        {.title = "Untitled - Notepad", .class_name = "Notepad", .process_id = 31, .rect = {10, 10, 310, 250}});
    // Must be missing from the reply: with the same frame as the window above, its 50x50 would
    // leave a client area of only 34x11.
    sim_->add_window({.title = "Tiny", .rect = {0, 0, 50, 50}});
    const auto reply = invoke("get_windows");
    ASSERT_TRUE(reply.ok) << reply.value;
    // The rect is the client area at its own origin, not the window's place on screen: 310-10=300
    // wide less 16 gives 284, 250-10=240 high less 39 gives 201. Comparing the dump also pins the
    // order of the keys.
    EXPECT_EQ(reply.value.dump(),
              fmt::format(R"([{{"hwnd":{},"title":"Untitled - Notepad","class_name":"Notepad",)"
                          R"("rect":{{"x":0,"y":0,"width":284,"height":201}},"process_id":31}}])",
                          notes));

    sim_->fail_enum_windows(platform::hr::fail);
    const auto failed = invoke("get_windows");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "Screen capture failed: Unspecified error (0x80004005)");
}

TEST_F(WindowCommands, CaptureWindowScreenshotRepliesAPngOfTheClientArea) {
    // The dash in the title is not ASCII, so the reply also shows that such text survives. The
    // three colour values differ, so swapped channels would be noticed.
    const auto w = sim_->add_window({.title = "Perio – Chart", .rect = {10, 10, 130, 100}, .fill = Rgb{1, 200, 3}});
    const auto reply = invoke("capture_window_screenshot", json{{"hwnd", w}});
    ASSERT_TRUE(reply.ok) << reply.value;
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.value.items()) keys.push_back(key);
    // Not alphabetical ("width" stands before "height"), so this holds only while the reply keeps
    // its keys in insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"base64", "width", "height", "window_title"}));
    // The outer 120x90 less the frame's 16 and 39 gives 104x51.
    EXPECT_EQ(reply.value["width"], 104);
    EXPECT_EQ(reply.value["height"], 51);
    EXPECT_EQ(reply.value["window_title"], "Perio – Chart");
    const auto image = capture::testing::decode_png(capture::testing::from_base64(reply.value["base64"]));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 104u);
    // A point near the middle of the client area; channels come as red, green, blue, alpha, with
    // alpha fully opaque.
    EXPECT_EQ(capture::testing::pixel(*image, 50, 25), (std::vector<std::uint8_t>{1, 200, 3, 255}));
}

TEST_F(WindowCommands, CaptureWindowScreenshotFailures) {
    const auto minimised = sim_->add_window({.title = "Min", .minimized = true});
    struct Case {
        const char* name;
        framework::InvokeBody args;
        std::string text;
    };
    // The first two rows pass argument decoding and fail in the capture, hence the prefix; 0 is a
    // valid i64 but no window. The last two fail in decoding, which does not convert numeric text.
    const Case cases[] = {
        {"minimised", json{{"hwnd", minimised}}, "Screen capture failed: Invalid window dimensions"},
        {"not_a_window", json{{"hwnd", 0}}, "Screen capture failed: Invalid window handle. (0x80070578)"},
        {"hwnd_as_text", json{{"hwnd", "123"}},
         "invalid args `hwnd` for command `capture_window_screenshot`: invalid type: string \"123\", expected i64"},
        {"no_hwnd", json::object(),
         "invalid args `hwnd` for command `capture_window_screenshot`: command capture_window_screenshot missing "
         "required key hwnd"},
    };
    for (const auto& c : cases) {
        const auto reply = invoke("capture_window_screenshot", c.args);
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.value, c.text) << c.name;
    }
}

// Enumerating and capturing can take long on a real desktop: off the runtime's workers, so
// other commands' replies are not held up meanwhile.
TEST_F(WindowCommands, EnumerationAndCaptureRunOnTheBlockingPool) {
    const auto w = sim_->add_window({.title = "Exact", .rect = {10, 10, 130, 100}});
    const std::pair<std::string, json> commands[] = {{"get_windows", json::object()},
                                                     {"capture_window_screenshot", json{{"hwnd", w}}}};
    for (const auto& [cmd, args] : commands) {
        // Runs on the thread that next uses the desktop: the command's own.
        std::optional<std::thread::id> used_on;
        runtime::Runtime* worker_of = nullptr;
        // The hook writes to this iteration's locals by reference, which is sound as long as the
        // command replies before they go out of scope.
        sim_->after(std::chrono::milliseconds(0), [&] {
            used_on = std::this_thread::get_id();
            worker_of = runtime::Runtime::current();
        });
        const auto reply = invoke(cmd, args);
        ASSERT_TRUE(reply.ok) << cmd << ": " << reply.value;
        // Without this, a hook that never ran would leave worker_of null and the check on the
        // worker would pass for nothing.
        ASSERT_TRUE(used_on) << cmd;
        EXPECT_NE(*used_on, std::this_thread::get_id()) << cmd;
        EXPECT_EQ(worker_of, nullptr) << cmd << " ran on a worker of the runtime";
    }
    // A lower bound, since the second command may reuse the first one's thread.
    EXPECT_GE(rt_.blocking_threads(), 1u);
}

TEST_F(WindowCommands, AFailedBlockingJobRepliesTheJoinError) {
    const std::pair<std::string, bool> commands[] = {{"get_windows", false}, {"capture_window_screenshot", true}};
    for (const auto& [cmd, takes_hwnd] : commands) {
        // A throwing desktop is left unusable: a fresh one per command.
        ScopedDesktop desktop;
        // The handle must come from this desktop, not from the fixture's, as the command runs
        // against the newer one.
        const auto w = desktop->add_window({.title = "Exact"});
        // Thrown on the command's own thread; its text has to reach the caller as a failed reply
        // after "Task join error: ".
        desktop->after(std::chrono::milliseconds(0), [] { throw std::runtime_error("desktop gone"); });
        const auto reply = invoke(cmd, takes_hwnd ? json{{"hwnd", w}} : json::object());
        EXPECT_FALSE(reply.ok) << cmd;
        EXPECT_EQ(reply.value, "Task join error: desktop gone") << cmd;
    }
}

}  // namespace
}  // namespace kelo::commands::window
