// The simulated Exact on the program's starting desktop.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/api.hpp"
#include "platform/sim/scoped_desktop.hpp"
#include "sim/exact/default_desktop.hpp"
#include "sim/exact/main_window.hpp"

namespace kelo::sim::exact {
namespace {

using platform::Hwnd;

std::u16string base_name_of(platform::Api& os, Hwnd window) {
    auto process = os.open_process(os.get_window_process_id(window), platform::process_access::query_information);
    if (!process) return u"";
    auto name = os.get_module_base_name(*process, 256);
    os.close_handle(*process);
    return name;
}

TEST(SimExact, TheTitleNamesTheOpenPatient) {
    EXPECT_EQ(main_window_title(Patient{"Smith", "Jane", "14/03/1975"}), "EXACT - [Smith, Jane - DOB 14/03/1975]");
    EXPECT_EQ(main_window_title(std::nullopt), "EXACT");
}

TEST(SimExact, TheDefaultDesktopRunsExactInTheForeground) {
    auto desktop = default_desktop();
    const auto z = desktop->z_order();
    ASSERT_EQ(z.size(), 2u);
    const Hwnd exact = z[0];
    EXPECT_EQ(desktop->get_foreground_window(), exact);
    EXPECT_EQ(desktop->get_window_text(exact, 512), u"EXACT - [Smith, Jane - DOB 14/03/1975]");
    EXPECT_EQ(desktop->get_class_name(exact, 256), u"TExactMainForm");
    EXPECT_TRUE(desktop->is_zoomed(exact));
    EXPECT_EQ(base_name_of(*desktop, exact), u"EXACT.EXE");
    EXPECT_EQ(desktop->get_window_text(z[1], 512), u"Program Manager");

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
    EXPECT_EQ(base_name_of(**desktop, exact), u"");
    EXPECT_FALSE((*desktop)->is_zoomed(exact));

    auto without = desktop_from_scenario(R"({"windows": [{"title": "A"}]})");
    ASSERT_TRUE(without);
    EXPECT_EQ((*without)->z_order().size(), 1u);

    auto bad = desktop_from_scenario(R"({"exact": {"patient": {"surname": "Smith"}}})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("missing field `given`"), std::string::npos) << bad.error();
}

TEST(SimExact, InstallingReadsTheScenarioVariable) {
    platform::sim::ScopedDesktop restore;  // puts the backend back afterwards
    const auto file = std::filesystem::temp_directory_path() / "kelo-sim-exact-test.json";
    std::ofstream(file) << R"({"exact": {"patient": {"surname": "Lee", "given": "Ann", "date_of_birth": "02/03/1961"}}})";

    ::setenv("KELO_SIM_SCENARIO", file.c_str(), 1);
    ASSERT_TRUE(install_default_desktop());
    const auto windows = *platform::api().enum_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(platform::api().get_window_text(windows[0], 512), u"EXACT - [Lee, Ann - DOB 02/03/1961]");

    ::setenv("KELO_SIM_SCENARIO", "/nonexistent/kelo.json", 1);
    auto missing = install_default_desktop();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "KELO_SIM_SCENARIO: /nonexistent/kelo.json: No such file or directory");

    ::unsetenv("KELO_SIM_SCENARIO");
    ASSERT_TRUE(install_default_desktop());
    EXPECT_EQ(platform::api().enum_windows()->size(), 2u);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace kelo::sim::exact
