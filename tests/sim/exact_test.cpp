// The simulated Exact on the program's starting desktop.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/api.hpp"
#include "sim/desktop/desktop_state.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "sim/exact/default_desktop.hpp"
#include "sim/exact/main_window.hpp"

namespace kelo::sim::exact {
namespace {

using platform::Hwnd;

// Checks the simulated Exact as other programs meet it, through window titles, process, foreground
// and journals, on desktops from three sources: the built-in default, scenario text and the file
// named by KELO_SIM_SCENARIO. The first two are asked directly through the desktop object, the
// third through the installed platform API. The helper here opens a window's process, reads its
// module name and closes the handle again; a process that cannot be opened gives an empty name,
// which one of the tests relies on.
std::u16string base_name_of(platform::Api& os, Hwnd window) {
    auto process = os.open_process(os.get_window_process_id(window), platform::process_access::query_information);
    if (!process) return u"";
    auto name = os.get_module_base_name(*process, 256);
    os.close_handle(*process);
    return name;
}

TEST(SimExact, TheTitleNamesTheOpenPatient) {
    EXPECT_EQ(main_window_title(Patient{"Smith", "Jane", "14/03/1975"}), "EXACT - [Smith, Jane - DOB 14/03/1975]");
    // Without a patient the brackets go too, so the bare name is what tells a caller that no file
    // is open.
    EXPECT_EQ(main_window_title(std::nullopt), "EXACT");
}

TEST(SimExact, TheDefaultDesktopRunsExactInTheForeground) {
    auto desktop = default_desktop();
    const auto z = desktop->z_order();
    // The order runs from front to back, and the size is asserted first because both places are
    // indexed below.
    ASSERT_EQ(z.size(), 2u);
    const Hwnd exact = z[0];
    EXPECT_EQ(desktop->get_foreground_window(), exact);
    EXPECT_EQ(desktop->get_window_text(exact, 512), u"EXACT - [Smith, Jane - DOB 14/03/1975]");
    EXPECT_EQ(desktop->get_class_name(exact, 256), u"TExactMainForm");
    EXPECT_TRUE(desktop->is_zoomed(exact));
    EXPECT_EQ(base_name_of(*desktop, exact), u"EXACT.EXE");
    EXPECT_EQ(desktop->get_window_text(z[1], 512), u"Program Manager");

    // A change of patient retitles the same window, so the handle taken earlier stays good.
    show_patient(*desktop, MainWindow{exact, 0}, Patient{"Brown", "Tom", "01/02/1990"});
    EXPECT_EQ(desktop->get_window_text(exact, 512), u"EXACT - [Brown, Tom - DOB 01/02/1990]");
}

TEST(SimExact, AScenarioCanRunExactWithItsOwnPatientAndProcess) {
    auto desktop = desktop_from_scenario(R"({
        "windows": [{"title": "Untitled - Notepad", "class_name": "Notepad"}],
        "exact": {"patient": null, "pid": 77, "process_readable": false, "maximized": false}
    })");
    ASSERT_TRUE(desktop) << desktop.error();
    const Hwnd exact = (*desktop)->z_order().front();
    EXPECT_EQ((*desktop)->get_window_text(exact, 512), u"EXACT");
    EXPECT_EQ((*desktop)->get_window_process_id(exact), 77u);
    // The process id can still be read, but opening the process fails, so the helper returns the
    // empty name.
    EXPECT_EQ(base_name_of(**desktop, exact), u"");
    EXPECT_FALSE((*desktop)->is_zoomed(exact));

    auto without = desktop_from_scenario(R"({"windows": [{"title": "A"}]})");
    ASSERT_TRUE(without);
    // Without an "exact" entry the desktop holds just the listed window; neither Exact nor the
    // Program Manager is added.
    EXPECT_EQ((*without)->z_order().size(), 1u);

    // A patient may be null, but one that is given must be complete.
    auto bad = desktop_from_scenario(R"({"exact": {"patient": {"surname": "Smith"}}})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("missing field `given`"), std::string::npos) << bad.error();
}

TEST(SimExact, InstallingReadsTheScenarioVariable) {
    sim::desktop::ScopedDesktop restore;  // puts the backend back afterwards
    const auto file = std::filesystem::temp_directory_path() / "kelo-sim-exact-test.json";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the installation reads it.
    std::ofstream(file) << R"({"exact": {"patient": {"surname": "Lee", "given": "Ann", "date_of_birth": "02/03/1961"}}})";

    ::setenv("KELO_SIM_SCENARIO", file.c_str(), 1);
    ASSERT_TRUE(install_default_desktop());
    const auto windows = *platform::api().enum_windows();
    // The scenario replaces the default desktop instead of adding to it: one window here, against
    // two at the end of the test.
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(platform::api().get_window_text(windows[0], 512), u"EXACT - [Lee, Ann - DOB 02/03/1961]");

    ::setenv("KELO_SIM_SCENARIO", "/nonexistent/kelo.json", 1);
    auto missing = install_default_desktop();
    ASSERT_FALSE(missing);
    // The message names the variable first and then the path, so the user can see which setting to
    // correct.
    EXPECT_EQ(missing.error(), "KELO_SIM_SCENARIO: /nonexistent/kelo.json: No such file or directory");
    const auto folder = std::filesystem::temp_directory_path();
    ::setenv("KELO_SIM_SCENARIO", folder.c_str(), 1);
    auto not_a_file = install_default_desktop();
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error(), "KELO_SIM_SCENARIO: " + folder.string() + ": not a regular file");

    ::unsetenv("KELO_SIM_SCENARIO");
    // With the variable unset the default desktop comes back, without an error.
    ASSERT_TRUE(install_default_desktop());
    EXPECT_EQ(platform::api().enum_windows()->size(), 2u);
    std::filesystem::remove(file);
}

// The program runs on this desktop for as long as it is left running: its journals keep the
// last events only, and their storage stops growing once it holds them.
TEST(SimExact, TheDefaultDesktopKeepsOnlyTheLastEvents) {
    constexpr std::size_t kBound = kJournalLimit;
    auto desktop = default_desktop();
    const Hwnd notes = desktop->add_window({.title = "Notes"});  // in front: its root takes the keys
    // One record per call, so the call numbers in the journal count the records sent.
    const auto send = [&](platform::InputRecord record) {
        const platform::InputRecord records[] = {record};
        desktop->send_input(records);
    };
    const platform::KeyboardInput f13{.virtual_key = 0x7C};

    for (std::size_t i = 0; i < kBound + 10; ++i) send(f13);
    // Measured after the limit has been passed by 10, when old events are already being dropped;
    // from here on the storage must not grow.
    const std::size_t storage = desktop->state().input_journal.capacity();
    for (std::size_t i = 0; i < 2 * kBound; ++i) send(f13);
    EXPECT_EQ(desktop->state().input_journal.capacity(), storage);
    EXPECT_LE(storage, kBound);

    const std::size_t calls = 3 * kBound + 10;
    const auto journal = desktop->input_journal();
    ASSERT_EQ(journal.size(), kBound);
    // Calls are numbered from 0. With a limit of 100 there are 310 calls, so the journal keeps 210
    // to 309.
    EXPECT_EQ(journal.front().call, calls - kBound);
    EXPECT_EQ(journal.back().call, calls - 1);
    // The window's root keeps its own list of keys, which needs the same limit as the desktop's
    // journal.
    EXPECT_EQ(desktop->root(notes).keys().size(), kBound);

    for (std::size_t i = 0; i < kBound + 3; ++i) {
        send(platform::MouseInput{.mouse_data = platform::kWheelDelta, .flags = platform::mouseeventf::wheel});
    }
    EXPECT_EQ(desktop->wheel_journal().size(), kBound);
    // Each pass adds two entries, a get and then its release. With a limit of 100, 55 passes make
    // 110 entries and the first five pairs are dropped, so the journal still begins with a get.
    // This works out because the limit is even.
    for (std::size_t i = 0; i < kBound / 2 + 5; ++i) desktop->release_dc(notes, desktop->get_dc(notes));
    const auto gdi = desktop->gdi_journal();
    ASSERT_EQ(gdi.size(), kBound);
    EXPECT_EQ(gdi.front().call, sim::desktop::GdiCall::get_dc);
    EXPECT_EQ(gdi.back().call, sim::desktop::GdiCall::release_dc);
}

}  // namespace
}  // namespace kelo::sim::exact
