// The launch recorder, the reg tool's answers and the credential store.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api.hpp"
#include "platform/error_text.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::sim::desktop {
namespace {

using namespace std::chrono_literals;

// Drives the simulated launches, registry tool, credential store and error texts through api(),
// the interface programs use, and sets up or inspects the simulator through sim. A ScopedDesktop
// has to exist before api() is called, so it comes first in each test. The fail_ methods plant a
// failure for later calls, which is how refusals are reached without a real system. This helper
// finds windows by exact title and counts a failed enumeration as no windows.
std::vector<Hwnd> titled(const std::u16string& title) {
    std::vector<Hwnd> out;
    for (Hwnd w : api().enum_windows().value_or(std::vector<Hwnd>{})) {
        if (api().get_window_text(w, 512) == title) out.push_back(w);
    }
    return out;
}

TEST(SimLaunch, AnInstalledProgramOpensItsWindowAfterItsDelay) {
    // With auto_advance off, time moves only by the advance calls below, which makes the moment
    // the window opens exact.
    ScopedDesktop sim(Desktop::Options{}, /*auto_advance=*/false);
    sim->install_program({.name = "notepad", .executable_path = "C:\\Windows\\System32\\notepad.exe", .process_id = 77,
                          .window = {.title = "Untitled - Notepad", .class_name = "Notepad"}, .delay = 1500ms});
    // The launch reports success at once, before there is a window. The two spaces in the
    // parameters are deliberate: the recorder must keep the text as it was given.
    EXPECT_GT(api().shell_execute(kNoWindow, u"open", u"notepad", u"a.txt  b.txt", std::nullopt, ShowCommand::show_normal), 32);
    EXPECT_TRUE(titled(u"Untitled - Notepad").empty());
    // One millisecond short of the 1500 ms delay there is still no window; the next millisecond
    // opens it.
    sim.clock().advance(1499ms);
    EXPECT_TRUE(titled(u"Untitled - Notepad").empty());
    sim.clock().advance(1ms);
    const auto opened = titled(u"Untitled - Notepad");
    ASSERT_EQ(opened.size(), 1u);
    // The window carries the process id given at installation and takes the foreground when it
    // opens.
    EXPECT_EQ(api().get_window_process_id(opened[0]), 77u);
    EXPECT_EQ(api().get_foreground_window(), opened[0]);

    const auto launches = sim->launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].parameters, u"a.txt  b.txt");
    EXPECT_TRUE(launches[0].started);
}

TEST(SimLaunch, UnknownProgramsFailBothWays) {
    ScopedDesktop sim;
    sim->install_program({.name = "chrome", .executable_path = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"});
    // 2 is the code for a file that was not found, and like other failures it is not above 32.
    EXPECT_EQ(api().shell_execute(kNoWindow, u"open", u"C:\\Tools\\app.exe", u"", std::nullopt, ShowCommand::show_normal), 2);
    // The program is found by its name without regard to case and with or without the extension.
    EXPECT_GT(api().shell_execute(kNoWindow, u"open", u"CHROME.EXE", u"", std::nullopt, ShowCommand::show_normal), 32);
    // The planted code wins even for an installed program. It applies to shell_execute and not to
    // the create_process calls below.
    sim->fail_shell_execute(5);
    EXPECT_EQ(api().shell_execute(kNoWindow, u"open", u"chrome", u"", std::nullopt, ShowCommand::show_normal), 5);

    auto spawned = api().create_process(u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", {u"a", u"b"});
    ASSERT_TRUE(spawned);
    // A started process hands out two handles, one for the process and one for its first thread,
    // and the caller has to close both.
    EXPECT_EQ(sim->open_handles(), 2u);
    api().close_handle(spawned->process);
    api().close_handle(spawned->thread);
    auto missing = api().create_process(u"nothing", {});
    ASSERT_FALSE(missing);
    // 0x80070002 is the Win32 error 2 wrapped as an HRESULT: 0x80070000 with the code in the low
    // 16 bits.
    EXPECT_EQ(error_text(missing.error()), "The system cannot find the file specified. (0x80070002)");
    // Failed launches are recorded too: the last entry is the one without arguments, while the one
    // before it had two.
    EXPECT_EQ(sim->launches().back().arguments.size(), 0u);
}

TEST(SimReg, QueryAnswersInTheToolsFormat) {
    ScopedDesktop sim(Desktop::Options{.machine_guid = "1234abcd-0000-4000-8000-00000000beef"});
    auto out = api().run_reg({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    // The tool prints an empty line, the key with its hive spelled out, the value indented by four
    // spaces and with four spaces between its columns, and another empty line.
    EXPECT_EQ(out->standard_output,
              "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
              "    MachineGuid    REG_SZ    1234abcd-0000-4000-8000-00000000beef\r\n\r\n");

    sim->remove_machine_guid();
    out = api().run_reg({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
    EXPECT_EQ(out->exit_code, 1);
    // A failed query leaves standard output empty and puts its text on standard error.
    EXPECT_EQ(out->standard_output, "");
    EXPECT_EQ(out->standard_error, "ERROR: The system was unable to find the specified registry key or value.\r\n");
}

TEST(SimReg, AddKeepsTheValueAndCanBeRefused) {
    ScopedDesktop sim;
    const std::vector<std::string> add{"add", "HKCU\\Software\\Kelo", "/v", "InstallId", "/t", "REG_SZ", "/d", "abc", "/f"};
    auto out = api().run_reg(add);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->standard_output, "The operation completed successfully.\r\n\r\n");
    // The short and the long hive name lead to the same key, and value names match without regard
    // to case.
    EXPECT_EQ(sim->registry_value("HKEY_CURRENT_USER\\Software\\Kelo", "installid"), "abc");
    out = api().run_reg({"query", "HKCU\\Software\\Kelo", "/v", "InstallId"});
    EXPECT_EQ(out->standard_output, "\r\nHKEY_CURRENT_USER\\Software\\Kelo\r\n    InstallId    REG_SZ    abc\r\n\r\n");

    sim->fail_reg_add();
    // The same command that succeeded before is now refused, and the refusal is the tool's own
    // answer with exit code 1.
    out = api().run_reg(add);
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->standard_error, "ERROR: Access is denied.\r\n");
    EXPECT_EQ(api().run_reg({"query", "HKCU\\Software\\Kelo", "/x"})->exit_code, 1);
    sim->fail_reg_start();
    // Here the tool does not start at all, so there is no exit code to look at and run_reg itself
    // returns an error.
    EXPECT_FALSE(api().run_reg(add));
    // Three adds and two queries: the refused ones and the one that did not start are counted as
    // well.
    EXPECT_EQ(sim->reg_calls().size(), 5u);
}

TEST(SimReg, TheDefaultMachineGuidHasTheRegistryForm) {
    ScopedDesktop sim;
    const auto guid = sim->registry_value("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    ASSERT_TRUE(guid);
    // 32 hex digits and four hyphens make 36 characters, so the braces some GUID texts have would
    // fail this. The two positions checked below are the first and the last hyphen.
    ASSERT_EQ(guid->size(), 36u);
    EXPECT_EQ((*guid)[8], '-');
    EXPECT_EQ((*guid)[23], '-');
}

TEST(SimCredentials, ReadWriteDeleteWithTheirFailures) {
    ScopedDesktop sim;
    const std::u16string target = u"refresh_token.app.kelo.desktop";
    EXPECT_TRUE(api().cred_read(target, CredentialType::generic).error().is_win32(win32_error::not_found));
    Credential c{.target_name = target, .user_name = u"refresh_token", .blob = {'t', 0, 'k', 0}};
    ASSERT_TRUE(api().cred_write(c));
    EXPECT_EQ(*api().cred_read(u"REFRESH_TOKEN.app.kelo.desktop", CredentialType::generic), c);

    // One byte over the limit is refused, and exactly the limit, three lines on, is accepted.
    c.blob.assign(kMaxCredentialBlobBytes + 1, 0);
    EXPECT_TRUE(api().cred_write(c).error().is_win32(win32_error::invalid_parameter));
    c.blob.assign(kMaxCredentialBlobBytes, 0);
    EXPECT_TRUE(api().cred_write(c));

    // The credential is there, but the planted error comes first. Passing nullopt removes the
    // error again, and the delete below then works as usual.
    sim->fail_credentials(CredentialCall::read, win32_error::no_such_logon_session);
    EXPECT_TRUE(api().cred_read(target, CredentialType::generic).error().is_win32(win32_error::no_such_logon_session));
    sim->fail_credentials(CredentialCall::read, std::nullopt);
    ASSERT_TRUE(api().cred_delete(target, CredentialType::generic));
    EXPECT_TRUE(api().cred_delete(target, CredentialType::generic).error().is_win32(win32_error::not_found));
    EXPECT_FALSE(sim->credential(target));

    // A text with a NUL would name a shorter credential on Windows: refused, as it is there.
    const std::u16string with_nul(u"refresh_token.k\0x", 17);
    c.blob = {'t', 0};
    for (auto field : {&Credential::target_name, &Credential::user_name, &Credential::comment, &Credential::target_alias}) {
        // A fresh copy for each field, so exactly one text holds the NUL and the refusal can be
        // put down to that field.
        Credential bad = c;
        bad.*field = with_nul;
        EXPECT_TRUE(api().cred_write(bad).error().is_win32(win32_error::invalid_parameter));
    }
    EXPECT_TRUE(api().cred_read(with_nul, CredentialType::generic).error().is_win32(win32_error::invalid_parameter));
    EXPECT_TRUE(api().cred_delete(with_nul, CredentialType::generic).error().is_win32(win32_error::invalid_parameter));
    EXPECT_FALSE(sim->credential(target));
}

TEST(SimMessages, ErrorTextsCarryTheSystemMessageAndTheCode) {
    ScopedDesktop sim;
    EXPECT_EQ(error_text(hr::ok), "The operation completed successfully. (0x00000000)");
    // 0x578 is 1400, the Win32 code for an invalid window handle, in the low half of the HRESULT.
    EXPECT_EQ(error_text(Error::from_win32(win32_error::invalid_window_handle)), "Invalid window handle. (0x80070578)");
    // A code without a system message gives the number alone, with no text or space before it.
    EXPECT_EQ(error_text(hr::element_not_available), "(0x80040201)");
}

}  // namespace
}  // namespace kelo::sim::desktop
