// Desktops described as JSON.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "sim/desktop/desktop_state.hpp"
#include "sim/desktop/scenario.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::sim::desktop {
namespace {

// Turns JSON texts and files into desktops and checks the result through the same calls a program
// would make. This scenario sets something for each part the first test looks at: window order and
// owner, a process that refuses queries, nested elements, a program and the registry. Another test
// types into a loaded desktop long enough to fill its logs, and the last goes through texts and
// paths that must be refused. Loading gives either a desktop or an error text, so the tests check
// the result before they use it.
constexpr std::string_view kScenario = R"({
  "screen": {"width": 1280, "height": 800},
  "processes": [{"pid": 10, "executable": "C:\\Exact\\EXACT.EXE", "refuse_query": true}],
  "windows": [
    {"title": "Save As", "owner": "main", "rect": [300, 200, 700, 450]},
    {"id": "main", "title": "Untitled - Notepad", "class_name": "Notepad", "pid": 10, "rect": [0, 0, 800, 600],
     "foreground": true,
     "elements": [{"control_type": "edit", "name": "Text Editor", "automation_id": "15", "rect": [8, 31, 792, 592],
                   "editable": true, "patterns": ["value"],
                   "children": [{"control_type": "scroll bar", "enabled": false}]}]},
    {"title": "Hidden", "visible": false}
  ],
  "programs": [{"name": "calc", "executable": "C:\\Windows\\System32\\calc.exe", "pid": 900, "delay_ms": 800,
                "window": {"title": "Calculator"}}],
  "registry": [{"key": "HKCU\\Software\\Kelo", "name": "InstallId", "data": "abc"}],
  "no_machine_guid": true,
  "exact": {"left for": "the simulated application"}
})";

TEST(SimScenario, BuildsTheDesktopItDescribes) {
    // The scenario's "exact" section belongs to another reader, and loading has to succeed in
    // spite of it.
    auto loaded = desktop_from_json(kScenario);
    ASSERT_TRUE(loaded) << loaded.error();
    auto& desktop = **loaded;
    // Windows are listed front to back in the JSON, so z[0] is "Save As", z[1] the one with the id
    // "main" and z[2] "Hidden".
    const auto z = desktop.z_order();
    ASSERT_EQ(z.size(), 3u);
    EXPECT_EQ(desktop.get_window_text(z[0], 512), u"Save As");
    // The owner is given by id and resolved to a handle, here to a window that stands later in the
    // list.
    EXPECT_EQ(desktop.get_owner(z[0]), z[1]);
    EXPECT_EQ(desktop.get_foreground_window(), z[1]);
    EXPECT_FALSE(desktop.is_window_visible(z[2]));
    EXPECT_EQ(desktop.get_system_metrics(SystemMetric::cx_screen), 1280);
    // Process 10 is listed with refuse_query, so opening it fails although it exists.
    EXPECT_FALSE(desktop.open_process(10, process_access::query_information));

    auto& edit = desktop.root(z[1]).child(0);
    EXPECT_EQ(edit.automation_id(), "15");
    EXPECT_EQ(edit.rect(), (Rect{8, 31, 792, 592}));
    EXPECT_FALSE(edit.child(0).enabled());
    EXPECT_EQ(desktop.registry_value("HKCU\\Software\\Kelo", "InstallId"), "abc");
    EXPECT_FALSE(desktop.registry_value("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"));
    // ShellExecute reports success as a value above 32; smaller values are error codes.
    EXPECT_GT(desktop.shell_execute(kNoWindow, u"open", u"calc", u"", std::nullopt, ShowCommand::show_normal), 32);
}

// The program runs on a scenario's desktop for as long as it is left running, as on the default
// one: what it keeps of the keys it was sent stops growing, while the edit box gets every one.
TEST(SimScenario, TheDesktopKeepsOnlyTheLastKeysItWasSent) {
    auto loaded = desktop_from_json(R"({"windows": [{"title": "Notes", "rect": [0, 0, 800, 600],
        "elements": [{"control_type": "edit", "name": "Text", "rect": [8, 31, 792, 592], "editable": true,
                      "patterns": ["value"]}]}]})");
    ASSERT_TRUE(loaded) << loaded.error();
    // A reference into loaded, which therefore has to outlive it and the element references below.
    Desktop& desktop = **loaded;
    const Hwnd notes = desktop.z_order().front();
    Element& edit = desktop.root(notes).child(0);
    const auto send = [&desktop](InputRecord record) {
        const InputRecord records[] = {record};
        desktop.send_input(records);
    };
    // A left click at (400, 300) gives the edit box the focus.
    const std::int32_t dx = absolute_for_pixel(400, 1920);
    const std::int32_t dy = absolute_for_pixel(300, 1080);
    send(MouseInput{.dx = dx, .dy = dy, .flags = mouseeventf::move | mouseeventf::absolute});
    send(MouseInput{.dx = dx, .dy = dy, .flags = mouseeventf::left_down});
    send(MouseInput{.dx = dx, .dy = dy, .flags = mouseeventf::left_up});
    ASSERT_TRUE(edit.has_focus());

    constexpr std::size_t kKeys = 40000;
    const auto type_key = [&send](std::size_t i) {
        // Runs through the alphabet again and again: key 0 is 'a', key 25 is 'z' and key 26 is 'a'
        // once more.
        const auto unit = static_cast<std::uint16_t>(u'a' + i % 26);
        send(KeyboardInput{.scan = unit, .flags = keyeventf::unicode});
        send(KeyboardInput{.scan = unit, .flags = keyeventf::unicode | keyeventf::key_up});
    };
    std::size_t typed = 0;
    // The first 10000 keys make 20000 records, a press and a release per key, which must be enough
    // to fill the journal. Its storage is measured after that, and the other 30000 keys must not
    // enlarge it.
    for (; typed < kKeys / 4; ++typed) type_key(typed);
    const std::size_t journal_storage = desktop.state().input_journal.capacity();
    for (; typed < kKeys; ++typed) type_key(typed);

    EXPECT_EQ(desktop.state().input_journal.capacity(), journal_storage);
    EXPECT_EQ(desktop.input_journal().size(), kJournalLimit);
    EXPECT_EQ(edit.keys().size(), kJournalLimit);
    // One unit per key: the press types the character and the release adds nothing, so the text
    // has 40000 units while the logs stop at their limit.
    EXPECT_EQ(edit.value_units().size(), kKeys);
}

// Each message is searched for as a part of the error. The column in the first one is where the
// window object closes: its brace is character 35 of the text, the earliest point at which the
// title is known to be missing.
TEST(SimScenario, BadFilesSayWhatIsWrong) {
    const struct {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {R"({"windows": [{"rect": [0, 0, 1, 1]}]})", "missing field `title` at line 1 column 35"},
        {R"({"windows": [{"title": "A", "rect": [0, 0, 1]}]})", "invalid length 3, expected an array of length 4"},
        {R"({"windows": [{"title": "A", "elements": [{"patterns": ["click"]}]}]})", "unknown variant `click`"},
        {R"({"windows": [{"title": "A", "owner": "nobody"}]})", "its owner \"nobody\" must be listed after it"},
        {R"({"screen": {"width": 0, "height": 10}})", "the screen needs a positive size"},
        {R"([1, 2])", "invalid type: sequence, expected struct SimDesktop"},
    };
    for (const auto& c : cases) {
        auto loaded = desktop_from_json(c.text);
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_NE(loaded.error().find(c.message), std::string::npos) << loaded.error();
    }
    auto missing = load_desktop("/nonexistent/scenario.json");
    ASSERT_FALSE(missing);
    // Errors about the file itself start with its path, followed by the system's text for the
    // error.
    EXPECT_EQ(missing.error(), "/nonexistent/scenario.json: No such file or directory");

    // A folder, a FIFO, a device or a huge file in the scenario's place fails at once.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-scenario-XXXXXX").string();
    const std::filesystem::path root = ::mkdtemp(pattern.data());
    // No process has this FIFO open for writing, so a plain blocking open for reading would wait
    // for good.
    ASSERT_EQ(::mkfifo((root / "fifo.json").c_str(), 0600), 0);
    std::ofstream(root / "big.json") << "{}";
    // One byte over the limit, made by extending the file rather than writing it out, so its size
    // alone is enough to refuse it.
    std::filesystem::resize_file(root / "big.json", kMaxScenarioBytes + 1);
    const std::pair<std::filesystem::path, const char*> refused[] = {
        {root, "not a regular file"},
        {root / "fifo.json", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {root / "big.json", "File too large"},
    };
    for (const auto& [file, reason] : refused) {
        auto loaded = load_desktop(file);
        ASSERT_FALSE(loaded) << file;
        EXPECT_EQ(loaded.error(), file.string() + ": " + reason);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kelo::sim::desktop
