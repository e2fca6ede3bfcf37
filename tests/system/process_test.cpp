// Launching applications on the simulated desktop: the refusal list, the allow-list, the
// aliases, and the fall-back from the shell's open verb to a new process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/desktop/scoped_desktop.hpp"
#include "support/utf.hpp"
#include "system/process.hpp"

namespace kelo::system::process {
namespace {

using sim::desktop::LaunchVia;
using sim::desktop::ScopedDesktop;

// Turns success and failure into one text, so a single comparison covers both and a wrong error
// shows up in full.
std::string outcome(const LaunchResult& r) { return r ? std::string("ok") : r.error().display(); }

constexpr const char* kRefusedText = "System error: Launching shells / script hosts is not allowed";

TEST(LaunchPolicy, RefusalsAllowListAndBareNames) {
    struct Case {
        const char* name;
        const char* app;
        // Without an exe the app name itself is what gets launched.
        std::optional<std::string> exe;
        std::string expected;  // "ok" when the launch goes ahead
    };
    // The refusals come first and look at the name as well as the whole path: newtool contains
    // "wt", and cmd is refused even with notepad as its executable. Then the file name is held
    // against the allow-list without folder, case or .exe. A miss is an error for a path, and
    // c:app.exe counts as one because of its drive, but a bare app.exe is left to the shell.
    const Case cases[] = {
        {"bare_allowed_name", "notepad", std::nullopt, "ok"},
        {"allowed_file_name_with_exe", "chrome", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "ok"},
        {"allowed_file_name_any_case", "Editor", "D:/Editors/NOTEPAD++.EXE", "ok"},
        {"path_not_on_the_allow_list", "app", "C:\\Tools\\app.exe",
         "System error: Executable path not on allowlist: C:\\Tools\\app.exe"},
        {"drive_relative_path", "app", "c:app.exe", "System error: Executable path not on allowlist: c:app.exe"},
        {"bare_unknown_name_left_to_the_search", "app", "app.exe", "ok"},
        {"refusal_by_substring_of_the_path", "notepad", "C:\\Users\\me\\Dashboard\\notepad.exe", kRefusedText},
        {"refusal_of_the_name", "Windows Terminal", std::nullopt, kRefusedText},
        {"refusal_of_wt_anywhere", "tool", "C:\\Apps\\newtool\\code.exe", kRefusedText},
        {"refused_name_with_allowed_exe", "cmd", "notepad", kRefusedText},
        {"refused_file_name", "Shell", "C:\\Windows\\System32\\CMD.EXE", kRefusedText},
        {"refused_host", "script", "C:\\Windows\\System32\\mshta.exe", kRefusedText},
        {"powershell_even_on_a_allowed_path", "code",
         "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", kRefusedText},
        {"command_prompt", "Command Prompt", std::nullopt, kRefusedText},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim;
        // Every program "exists" so that an allowed launch succeeds.
        sim->fail_shell_execute(std::nullopt);
        const std::string exe = c.exe.value_or(c.app);
        // Installed at the very path that is launched, so a failure points to the policy and not
        // to a missing program.
        sim->install_program({.name = "target", .executable_path = exe});
        const auto result = launch_application(c.app, c.exe, std::nullopt);
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        const auto launches = sim->launches();
        // The launch log is checked besides the result: an allowed launch has to go through the
        // open verb once, with the executable unchanged.
        if (c.expected == "ok") {
            ASSERT_EQ(launches.size(), 1u) << c.name;
            EXPECT_EQ(launches[0].via, LaunchVia::shell_execute) << c.name;
            EXPECT_EQ(launches[0].verb, u"open") << c.name;
            EXPECT_EQ(support::utf16_to_utf8(launches[0].file), exe) << c.name;
        } else {
            EXPECT_TRUE(launches.empty()) << c.name;  // nothing is started
        }
    }
}

TEST(LaunchApplication, ArgumentsGoAsOneTextToTheShellAndAsWordsToANewProcess) {
    ScopedDesktop sim;
    sim->install_program({.name = "notepad",
                          .executable_path = "C:\\Windows\\notepad.exe",
                          .process_id = 500,
                          .window = {.title = "notes.txt - Notepad"}});
    runtime::SteadyTime start = sim.clock().now();
    ASSERT_TRUE(launch_application("notepad", std::nullopt, std::string("notes.txt   /A")));
    // From here the shell call fails with code 2, so the second launch falls back to a new process
    // and leaves two entries in the log, the failed attempt and the process.
    sim->fail_shell_execute(2);
    ASSERT_TRUE(launch_application("notepad", std::nullopt, std::string(" notes.txt \u3000 /A ")));
    const auto launches = sim->launches();
    ASSERT_EQ(launches.size(), 3u);
    // The shell gets the argument text exactly as passed, inner spaces included. The new process
    // gets words: the second text is split at white space, the ideographic space included, and
    // gives two arguments with no empty ones between them.
    EXPECT_EQ(launches[0].parameters, u"notes.txt   /A");
    EXPECT_EQ(launches[1].via, LaunchVia::shell_execute);
    EXPECT_FALSE(launches[1].started);
    EXPECT_EQ(launches[2].via, LaunchVia::create_process);
    EXPECT_EQ(launches[2].arguments, (std::vector<std::u16string>{u"notes.txt", u"/A"}));
    EXPECT_EQ(sim->open_handles(), 0u);  // the new process's handles are closed at once
    (void)start;
}

TEST(LaunchApplication, BothWaysFailing) {
    ScopedDesktop sim;
    // No program is installed, so both ways fail, and the error names the app and not the exe.
    // 0x80070002 is Windows error 2 in HRESULT form.
    EXPECT_EQ(outcome(launch_application("Calculator", std::string("calc"), std::nullopt)),
              "System error: Failed to launch Calculator: The system cannot find the file specified. (0x80070002)");
    // Failed attempts are logged as well, one for each way.
    EXPECT_EQ(sim->launches().size(), 2u);
}

TEST(ShellExecuteOpen, CodesOfThirtyTwoOrLessFail) {
    ScopedDesktop sim;
    // ShellExecute signals success by a value above 32, so 32 and 33 lie on either side of the
    // limit.
    sim->fail_shell_execute(32);
    EXPECT_EQ(outcome(shell_execute_open("notepad", std::nullopt)), "System error: ShellExecute failed with code: 32");
    sim->fail_shell_execute(33);
    EXPECT_EQ(outcome(shell_execute_open("notepad", "a b")), "ok");
    const auto launches = sim->launches();
    EXPECT_EQ(launches[0].parameters, u"");
    EXPECT_EQ(launches[1].parameters, u"a b");
}

TEST(Aliases, FriendlyNamesMapToAllowedExecutables) {
    struct Case {
        const char* name;
        std::optional<std::string> exe;
    };
    // Look-up ignores ASCII case but otherwise needs the exact name. Several names may share a
    // target, as windows explorer and file explorer do.
    const Case cases[] = {
        {"google chrome", "chrome"},     {"Mozilla Firefox", "firefox"},  {"edge", "msedge"},
        {"brave", "brave"},              {"notepad++", "notepad++"},      {"VS Code", "code"},
        {"visual studio code", "code"},  {"sublime text", "subl"},        {"Microsoft Word", "winword"},
        {"excel", "excel"},              {"microsoft powerpoint", "powerpnt"}, {"Microsoft Outlook", "outlook"},
        {"windows explorer", "explorer"}, {"file explorer", "explorer"},  {"calculator", "calc"},
        {"paint", "mspaint"},            {"snipping tool", "snippingtool"}, {"spotify", "spotify"},
        {"discord", "discord"},          {"slack", "slack"},              {"microsoft teams", "ms-teams"},
        {"teams", "ms-teams"},           {"zoom", "zoom"},
        // Not trimmed, not fuzzy.
        {" chrome", std::nullopt},       {"chrome ", std::nullopt},       {"google  chrome", std::nullopt},
        {"terminal", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_app_alias(c.name), c.exe) << '"' << c.name << '"';
        if (!c.exe) continue;
        // Every target passes the allow-list even as a full path.
        ScopedDesktop sim;
        // A full path is used because a bare name goes ahead even when it isn't on the allow-list,
        // and such a launch would prove nothing about the list.
        const auto path = "C:\\Apps\\" + *c.exe + ".exe";
        sim->install_program({.name = *c.exe, .executable_path = path});
        EXPECT_EQ(outcome(launch_application(c.name, path, std::nullopt)), "ok") << c.name;
    }
}

// Names match the allow-list in ASCII case only: a letter that a fuller mapping turns into an
// ASCII one (the Kelvin sign into "k", the long s into "s") matches no entry, and no friendly
// name either. A match gives the list's own spelling.
TEST(LaunchPolicy, NamesMatchInAsciiCaseOnly) {
    struct Case {
        std::string name;
        std::optional<std::string> entry;
    };
    // The folder and .exe are taken off before matching, so C:\Windows\Calc.Exe gives calc.
    // Full-width letters don't count as their ASCII forms, and a full-width stop doesn't begin an
    // extension.
    const std::vector<Case> cases = {
        {"NOTEPAD.EXE", "notepad"},           {"NotePad", "notepad"},
        {"C:\\Windows\\Calc.Exe", "calc"},   {"slac\u212a", std::nullopt},
        {"outloo\u212a.exe", std::nullopt},    {"\u017fpotify", std::nullopt},
        {"D\u0130SCORD", std::nullopt},         {"d\u0131scord", std::nullopt},
        {"\uff4e\uff4f\uff54\uff45\uff50\uff41\uff44", std::nullopt}, {"NOTEPAD\uff0eEXE", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launch_allow_list_entry(c.name), c.entry) << c.name;
        EXPECT_EQ(on_launch_allow_list(c.name), c.entry.has_value()) << c.name;
    }
    // The alias look-up has to fold case by the same rule, or a name that the list doesn't match
    // could still reach an entry through an alias.
    EXPECT_EQ(resolve_app_alias("Microsoft OUTLOOK"), "outlook");
    EXPECT_EQ(resolve_app_alias("microsoft outloo\u212a"), std::nullopt);
    EXPECT_EQ(resolve_app_alias("\u017flack"), std::nullopt);
}

}  // namespace
}  // namespace kelo::system::process
