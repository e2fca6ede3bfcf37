// Launching on the real system (ShellExecuteW and CreateProcessW, with arguments that need
// quoting), the system's message texts, and the reg tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/api.hpp"
#include "platform/error_text.hpp"
#include "platform/win32/backend.hpp"
#include "platform_win32/target.hpp"
#include "support/utf.hpp"

namespace kelo::platform {
namespace {

using support::utf16_to_utf8;
using support::utf8_to_utf16;

// Arguments the C runtime's parser treats specially: blanks, quotes, backslashes before quotes
// and at the end, empty ones.
const std::vector<std::string> kAwkward = {
    "plain",
    "",
    "two words",
    "tab\there",
    "say \"hi\"",
    "\"",
    "trailing\\",
    "trailing space\\ ",
    "back\\\\slash\\\"quote",
    "C:\\Program Files\\Kelo\\",
    "\\\\server\\share\\",
    "100%",
    "ünï ✓ \U0001F600",
    "a\"\"b",
};

TEST(Win32CommandLine, QuotesOnlyWhatNeedsItAndDoublesBackslashesBeforeQuotes) {
    struct Case {
        std::u16string argument;
        std::u16string written;
    };
    // In the last case two backslashes before a quote become five: doubling gives four, and one
    // more escapes the quote itself.
    const Case cases[] = {
        {u"plain", u"plain"},
        {u"", u"\"\""},
        {u"a b", u"\"a b\""},
        {u"a\\b", u"a\\b"},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"end\\", u"end\\"},
        {u"end space\\", u"\"end space\\\\\""},
        {u"x\\\\\"y", u"\"x\\\\\\\\\\\"y\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_to_utf8(win32::command_line(u"p", {c.argument})), "p " + utf16_to_utf8(c.written))
            << utf16_to_utf8(c.argument);
    }
    // The program's path is quoted by the same rule, and with no arguments no blank may trail
    // behind it.
    EXPECT_EQ(utf16_to_utf8(win32::command_line(u"C:\\Program Files\\x.exe", {})), "\"C:\\Program Files\\x.exe\"");
}

// The target splits its command line with CommandLineToArgvW, so the quoting is checked against
// the system's own parser.
TEST(Win32Launch, CreateProcessHandsOverEveryArgumentUnchanged) {
    const auto folder = win32_test::scratch_folder("create-process");
    const auto file = folder / "arguments.txt";
    // The first two entries are for the target itself. It writes only what follows the file name,
    // so the result can be compared with kAwkward as a whole.
    std::vector<std::u16string> arguments{u"--write-args", file.u16string()};
    for (const auto& a : kAwkward) arguments.push_back(utf8_to_utf16(a));

    auto& os = api();
    auto spawned = os.create_process(win32_test::target_path(), arguments);
    ASSERT_TRUE(spawned) << error_text(spawned.error());
    EXPECT_NE(spawned->process_id, 0u);
    ASSERT_TRUE(win32_test::wait_until([&] { return std::filesystem::exists(file); }));
    EXPECT_EQ(win32_test::read_written_arguments(file), kAwkward);
    // The caller owns both handles. The target exits by itself once it has written, so nothing has
    // to be stopped here.
    EXPECT_TRUE(os.close_handle(spawned->process));
    EXPECT_TRUE(os.close_handle(spawned->thread));
}

TEST(Win32Launch, AProgramThatDoesNotExistIsNotStarted) {
    auto spawned = api().create_process(u"C:\\no\\such\\program.exe", {u"x"});
    ASSERT_FALSE(spawned);
    // The folder is missing as well as the file, and the system may report either one, so two
    // codes are accepted.
    EXPECT_TRUE(spawned.error().is_win32(win32_error::file_not_found) || spawned.error().is_win32(3))
        << std::hex << spawned.error().hresult;
}

TEST(Win32Launch, ShellExecuteOpensTheProgramWithItsParameterText) {
    const auto folder = win32_test::scratch_folder("shell-execute");
    const auto file = folder / "arguments.txt";
    // ShellExecuteW takes the parameters as one finished text, so the quotes are written here. The
    // two blanks after "one" must count as a single separator and not produce an empty argument.
    const std::u16string parameters = u"--write-args \"" + file.u16string() + u"\" one  \"two three\" ünï";
    const auto result = api().shell_execute(kNoWindow, u"open", win32_test::target_path(), parameters, std::nullopt,
                                            ShowCommand::show_normal);
    EXPECT_GT(result, 32);
    ASSERT_TRUE(win32_test::wait_until([&] { return std::filesystem::exists(file); }));
    EXPECT_EQ(win32_test::read_written_arguments(file), (std::vector<std::string>{"one", "two three", "ünï"}));
}

TEST(Win32Launch, ShellExecuteOfAMissingFileAnswers32OrLess) {
    const auto result = api().shell_execute(kNoWindow, u"open", u"C:\\no\\such\\file.exe", u"", std::nullopt,
                                            ShowCommand::show_normal);
    // ShellExecuteW reports failure by a small number, not by an HRESULT, so both ends of the
    // range are checked.
    EXPECT_LE(result, 32);
    EXPECT_GE(result, 0);
}

// The system's text depends on its language, so it is fetched and never spelled out. Only the code
// is fixed: access denied is Win32 error 5, which as an HRESULT is 0x80070000 + 5.
TEST(Win32Messages, TheSystemsTextStandsBeforeTheCode) {
    auto& os = api();
    auto denied = os.format_message(hresult_from_win32(win32_error::access_denied));
    ASSERT_TRUE(denied);
    const std::string text = utf16_to_utf8(*denied);
    EXPECT_FALSE(text.empty());
    // The system's messages end in a line break. Left in place, it would push the code onto a line
    // of its own.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(error_text(hresult_from_win32(win32_error::access_denied)), text + " (0x80070005)");

    auto not_found = os.format_message(hresult_from_win32(win32_error::not_found));
    ASSERT_TRUE(not_found);
    EXPECT_EQ(error_text(Error::from_win32(win32_error::not_found)), utf16_to_utf8(*not_found) + " (0x80070490)");

    // UI Automation's own codes have no text in the system's table.
    EXPECT_FALSE(os.format_message(hr::element_not_available));
    // Without a text the code stands alone, with no blank before it.
    EXPECT_EQ(error_text(hr::element_not_available), "(0x80040201)");
}

TEST(Win32Registry, TheMachineGuidIsReadThroughTheRegTool) {
    auto output = api().run_reg({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
    ASSERT_TRUE(output) << error_text(output.error());
    EXPECT_EQ(output->exit_code, 0) << output->standard_output << output->standard_error;
    const auto& text = output->standard_output;
    const auto line = text.find("MachineGuid");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find("REG_SZ", line), std::string::npos) << text;
    // The value: 36 characters of a GUID at the end of the line.
    const auto end = text.find_first_of("\r\n", line);
    // The value is whatever follows the last blank before the line end. A GUID holds no blank, so
    // the number of blanks between reg's columns does not matter. Its 36 characters are 32 hex
    // digits and 4 hyphens.
    const auto value = text.substr(0, end).substr(text.substr(0, end).find_last_of(' ') + 1);
    EXPECT_EQ(value.size(), 36u) << value;
}

TEST(Win32Registry, TheMirrorWriteIsReadBack) {
    auto& os = api();
    const std::string id = "0f8e3c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b";
    // With /f reg overwrites a value left by an earlier run; without it, it would stop to ask.
    auto added = os.run_reg({"add", "HKCU\\Software\\Kelo", "/v", "InstallId", "/t", "REG_SZ", "/d", id, "/f"});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->exit_code, 0) << added->standard_output << added->standard_error;

    auto queried = os.run_reg({"query", "HKCU\\Software\\Kelo", "/v", "InstallId"});
    ASSERT_TRUE(queried);
    EXPECT_EQ(queried->exit_code, 0);
    const auto& text = queried->standard_output;
    const auto line = text.find("InstallId");
    ASSERT_NE(line, std::string::npos) << text;
    const auto end = text.find_first_of("\r\n", line);
    const std::string line_text = text.substr(line, end - line);
    EXPECT_EQ(line_text.substr(line_text.find_last_of(' ') + 1), id) << line_text;

    // A query that finds nothing is still a completed run of the tool: the result holds a value,
    // and only the exit code tells of the failure.
    auto missing = os.run_reg({"query", "HKCU\\Software\\Kelo", "/v", "NoSuchValue"});
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->exit_code, 0);
    EXPECT_EQ(missing->standard_output.find("NoSuchValue    REG_"), std::string::npos);
}

}  // namespace
}  // namespace kelo::platform
