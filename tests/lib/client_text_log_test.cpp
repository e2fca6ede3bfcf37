// Text that a client sends in a command's arguments reaches the log, if at all, escaped and cut:
// it can neither forge a line of its own, nor write control characters to the console, nor
// fill the log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/command_calls.hpp"
#include "framework/fixture.hpp"
#include "lib/all_commands.hpp"
#include "lib/run.hpp"
#include "runtime/test_support.hpp"
#include "sim/exact/default_desktop.hpp"
#include "support/utf.hpp"

namespace kelo {
namespace {

using framework::testing::ScopedEnv;
using nlohmann::json;

// Longest log line a hostile argument may give rise to: the escaped, cut text and the line's own words.
constexpr std::size_t kLongestLine = 2048;

// Holds one sample of each thing the checks look for: an escape sequence that erases a terminal
// line, a line break followed by text shaped like a log entry, a tab, DEL, a line separator and a
// direction override. The 20,000 letters after them are far above kLongestLine, so an argument
// logged whole fails on length even if every odd character was escaped.
const std::string kHostile = "a\x1b[2K\r\n2031-01-01T00:00:00.000000Z  INFO kelo_lib: forged\t\x7f\u2028\u202e" +
                             std::string(20'000, 'z');

// What a terminal or a log viewer would act on rather than show, or a line far too long.
std::optional<std::string> fault_of(std::string_view text) {
    if (text.size() > kLongestLine) return "a text of " + std::to_string(text.size()) + " bytes";
    // Reading the bytes as unsigned char matters: as signed values, the UTF-8 bytes from 0x80 up
    // would be negative and count as below 0x20. Tab and newline are faults here too.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return "control byte " + std::to_string(c);
    }
    // These marks are multi-byte in UTF-8, with no byte below 0x80, so the loop above lets them
    // through and they need a search of their own.
    for (std::string_view mark : {"\u2028", "\u2029", "\u202e"}) {
        if (text.find(mark) != std::string_view::npos) return "a separator or direction mark";
    }
    return std::nullopt;
}

// Member order carries the set-up: the folder of socket_ must exist before appdata_ points at it,
// and the environment and the recording logger are in place before SetUp builds the app.
class ClientTextInTheLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim::exact::install_default_desktop());
        auto app = lib::configure_framework().build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
        // The loop thread works on the app held in app_, so app_ is filled first, and TearDown
        // ends the loop while the app, logger and environment still exist.
        loop_.emplace(*app_);
    }
    void TearDown() override { loop_.reset(); }

    framework::testing::TempSocket socket_;
    ScopedEnv appdata_{"APPDATA", socket_.folder().string()};
    ScopedEnv connector_{"KELO_CONNECT_URL", "http://127.0.0.1:9"};  // nobody listens: refused at once
    ScopedEnv gemini_{"GEMINI_API_KEY", std::nullopt};
    ScopedEnv anthropic_{"ANTHROPIC_API_KEY", std::nullopt};
    ScopedEnv deepgram_{"DEEPGRAM_API_KEY", std::nullopt};
    runtime::testing::ScopedRecordingLogger logs_;
    runtime::Runtime rt_;
    std::optional<framework::App> app_;
    std::optional<framework::testing::LoopThread> loop_;
};

TEST_F(ClientTextInTheLog, EveryTextArgumentIsEscapedAndCut) {
    const json t = kHostile;
    struct Case {
        const char* cmd;
        json args;
    };
    // Two commands come twice. With every argument hostile, a complaint about the first might hide
    // the others, so the second entry leaves fewer: a plain "p1" beside a hostile sortBy, or
    // provider alone.
    const Case cases[] = {
        {"secure_store_refresh_token", {{"token", t}}},
        {"kelo_connect_set_base_url", {{"baseUrl", t}}},
        {"kelo_connect_get_patient_detail", {{"patientId", t}}},
        {"kelo_connect_get_patient_appointments", {{"patientId", t}, {"sortBy", t}, {"sortDirection", t}}},
        {"kelo_connect_get_patient_appointments", {{"patientId", "p1"}, {"sortBy", t}}},
        {"kelo_connect_search_appointments", {{"date", t}, {"from", t}, {"to", t}, {"time", t}, {"provider", t}}},
        {"kelo_connect_search_appointments", {{"provider", t}}},
        {"kelo_connect_get_appointment", {{"appointmentId", t}}},
        {"kelo_connect_get_appointment_treatment_notes", {{"appointmentId", t}}},
        {"kelo_connect_write_appointment_treatment_note", {{"appointmentId", t}, {"request", {{"note", t}}}}},
        {"kelo_connect_write_debug_snapshot", {{"fileName", t}, {"payload", t}}},
        {"start_workflow", {{"workflowId", t}, {"variables", {{"x", t}}}, {"appointmentId", t}}},
        {"cancel_workflow", {{"executionId", t}}},
        {"respond_to_prompt", {{"executionId", t}, {"response", t}}},
        {"execute_system_workflow", {{"workflowId", t}, {"variables", {{"x", t}}}}},
        {"match_system_command", {{"input", t}}},
        {"get_workflow_match_result", {{"workflowId", t}}},
        {"parse_command", {{"input", t}}},
        {"voice_stt_start", {{"query", t}, {"listenUrl", t}}},
        {"execute_task", {{"task", t}}},
        {"set_target_window", {{"hwnd", 1}, {"title", t}, {"appName", t}}},
    };
    for (const auto& c : cases) {
        // The recorder keeps the lines of all cases, so the count taken before the call marks
        // where this command's own lines begin.
        const std::size_t before = logs_->lines().size();
        // The command's result is dropped on purpose: it may succeed or fail, and only what it
        // logs counts.
        commands::testing::invoke_command(lib::registry(), *app_, rt_, c.cmd, c.args);
        const auto lines = logs_->lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            const auto& line = lines[i];
            if (auto fault = fault_of(line.message)) ADD_FAILURE() << c.cmd << ": " << *fault << " in " << line.target << ": " << line.message.substr(0, 200);
            for (const auto& field : line.fields) {
                // Field values are held apart from the message, so a clean message says nothing
                // about them and each is checked by itself.
                if (auto fault = fault_of(field.value))
                    ADD_FAILURE() << c.cmd << ": " << *fault << " in field " << field.name << " of " << line.target;
            }
        }
    }
}

}  // namespace
}  // namespace kelo
