// Finding Exact on the simulated desktop: by executable first, by title second.
#include <gtest/gtest.h>

#include "exact/detector.hpp"
#include "runtime/test_support.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::exact::detector {
namespace {

using sim::desktop::ScopedDesktop;

// Both windows qualify, the Notepad one by the word "exact" in its title, and it lies in front. A
// search that took the first match of either sort would return it, so the result shows that
// executables are tried across the windows before titles count.
TEST(ExactDetector, ExecutableMatchWinsOverAnEarlierTitleMatch) {
    ScopedDesktop sim;
    sim->add_process(100, "C:\\Exact\\EXACT.EXE");
    sim->add_process(200, "C:\\Windows\\notepad.exe");
    const auto exact = sim->add_window({.title = "Practice - [Smith, John - DOB 1980]", .process_id = 100});
    sim->add_window({.title = "exact notes.txt - Notepad", .process_id = 200});  // in front
    runtime::testing::ScopedRecordingLogger logs;
    const auto found = find_exact_window();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (ExactWindow{exact, "Practice - [Smith, John - DOB 1980]", "EXACT.EXE"}));
    EXPECT_EQ(found->to_json().dump(),
              fmt::format(R"({{"hwnd":{},"window_title":"Practice - [Smith, John - DOB 1980]","process_name":"EXACT.EXE"}})",
                          exact));
    const auto lines = logs->lines();
    // One line only: the passed-over title match is not logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "kelo_lib::exact::detector");
    EXPECT_EQ(lines[0].message, "Found Exact by process name: EXACT.EXE (title: Practice - [Smith, John - DOB 1980])");
}

// The executable's name would match, but its process cannot be queried. The window is still found
// through its title, with an empty process name in both the result and the log line.
TEST(ExactDetector, TitleMatchWhenNoExecutableMatches) {
    ScopedDesktop sim;
    sim->add_process(100, "C:\\Exact\\ExactPMS.exe");
    sim->refuse_process_query(100);
    sim->add_window({.title = "Untitled - Paint"});
    const auto exact = sim->add_window({.title = "Exact Dental - Front Desk", .process_id = 100, .activate = false});
    runtime::testing::ScopedRecordingLogger logs;
    const auto found = find_exact_window();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (ExactWindow{exact, "Exact Dental - Front Desk", ""}));
    ASSERT_EQ(logs->lines().size(), 1u);
    EXPECT_EQ(logs->lines()[0].message, "Found Exact by window title: Exact Dental - Front Desk (process: )");
}

// Each row runs on a desktop of its own with a single window, so a match can come from that row
// alone. The title rule is broad: "EXACTLY.txt - Notepad" counts. A hidden or untitled window is
// passed over even when its executable is exact.exe.
TEST(ExactDetector, WhichWindowsAreTakenForExact) {
    struct Case {
        const char* name;
        const char* title;
        const char* executable;  // empty: no readable process
        bool visible;
        bool found;
    };
    const Case cases[] = {
        {"executable_exactpms", "Front desk", "C:\\Apps\\exactpms.exe", true, true},
        {"executable_in_any_case", "Front desk", "C:\\Apps\\ExAcT.eXe", true, true},
        {"title_word_anywhere", "EXACTLY.txt - Notepad", "C:\\Windows\\notepad.exe", true, true},
        {"title_exact_pms", "Launcher: Exact PMS", "", true, true},
        {"unrelated", "Untitled - Notepad", "C:\\Windows\\notepad.exe", true, false},
        {"hidden_window", "Exact", "C:\\Apps\\exact.exe", false, false},
        {"untitled_window", "", "C:\\Apps\\exact.exe", true, false},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim;
        // With no executable the pid stays 0 and no process is added, which leaves the title as
        // the only thing to match.
        std::uint32_t pid = 0;
        if (*c.executable) {
            pid = 40;
            sim->add_process(pid, c.executable);
        }
        sim->add_window({.title = c.title, .process_id = pid, .visible = c.visible});
        EXPECT_EQ(find_exact_window().has_value(), c.found) << c.name;
        // Process handles opened during the search must be closed again, whether or not a window
        // was found.
        EXPECT_EQ(sim->open_handles(), 0u) << c.name;
    }
}

TEST(ExactDetector, FailedEnumerationFindsNothing) {
    ScopedDesktop sim;
    // This title would match by itself, so an empty result can only come from the failing
    // enumeration.
    sim->add_window({.title = "Exact"});
    sim->fail_enum_windows(platform::hr::access_denied);
    EXPECT_FALSE(find_exact_window());
}

// Calls the per-window step directly. It returns true even for windows it does not collect,
// because false would end the enumeration and hide the windows after it.
TEST(ExactDetector, CollectReadsTitleAndExecutableAndAlwaysGoesOn) {
    ScopedDesktop sim;
    sim->add_process(7, "D:\\Practice\\Exact.exe");
    const auto w = sim->add_window({.title = std::string(600, 'x'), .process_id = 7});
    const auto hidden = sim->add_window({.title = "Hidden", .visible = false});
    std::vector<Candidate> candidates;
    EXPECT_TRUE(collect_window(hidden, candidates));
    EXPECT_TRUE(collect_window(w, candidates));
    EXPECT_TRUE(collect_window(0x999, candidates));  // not a window
    // Of the three calls only the visible, titled window adds a candidate; the hidden one and the
    // invalid handle leave the list alone.
    ASSERT_EQ(candidates.size(), 1u);
    // Titles are cut to 511 characters, so the 600 given here lose their last 89.
    EXPECT_EQ(candidates[0].title, std::string(511, 'x'));
    EXPECT_EQ(candidates[0].process_name, "Exact.exe");
    EXPECT_EQ(sim->open_handles(), 0u);
}

}  // namespace
}  // namespace kelo::exact::detector
