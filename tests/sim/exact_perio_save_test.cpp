// OK saves the dialog's chart for the open patient; Cancel and closing save nothing.
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exact_perio_fixture.hpp"
#include "runtime/test_support.hpp"

namespace kelo::sim::exact::testing {
namespace {

// A file that does not exist gives an empty list. A line that is not valid JSON makes parse throw,
// which fails the calling test.
std::vector<nlohmann::json> lines_of(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Fills three kinds of row, presses OK and follows the chart to its three destinations: the saved
// charts in memory, the file and the log.
TEST_F(ExactPerioTest, OkSavesTheChartWritesItAndClosesTheDialog) {
    runtime::testing::ScopedRecordingLogger logger;
    open({.start = Screen::dialog, .missing_teeth = {18}});
    click_row("32011", 5);  // upper palatal pocket depth, bottom row with buccal on top
    // From 17's first site: b and s mark it, 2 fills it and moves on, -1 fills the second site and
    // +3 stores 13 on the third.
    type(">>>bs2-1+3");     // 18 missing
    click_row("32017", 5);  // lower lingual recession
    // A typed 0 is a real measurement and must be saved as a value, not as an empty site.
    type("0");
    click_row("32025", 10);
    // 1 goes to 48 and moves the cursor to 47, which then takes the "-".
    type("1-");
    ASSERT_EQ(click("OK", "button"), ClickPath::invoke);

    EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
    EXPECT_EQ(exact_->screen(), Screen::perio_page);
    const auto charts = exact_->saved_charts();
    // charts[0] is read next, so any other count has to stop the test here.
    ASSERT_EQ(charts.size(), 1u);
    const PerioChart& chart = charts[0];
    ASSERT_TRUE(chart.patient);
    // The options name no patient; this is the one the simulation supplies by default.
    EXPECT_EQ(chart.patient->surname, "Smith");
    const auto& palatal = chart.row(Jaw::upper, Side::palatal, RowKind::pocket);
    EXPECT_EQ(palatal.automation_id, "32011");
    ASSERT_EQ(palatal.teeth.size(), 1u);
    EXPECT_EQ(palatal.teeth.at(17)[0], (Site{2, true, true}));
    EXPECT_EQ(palatal.teeth.at(17)[1], (Site{-1, false, false}));
    EXPECT_EQ(palatal.teeth.at(17)[2], (Site{13, false, false}));
    EXPECT_EQ(chart.row(Jaw::lower, Side::lingual, RowKind::recession).teeth.at(48)[0].value, 0);
    EXPECT_EQ(chart.lower_mobility, (std::map<std::uint8_t, std::string>{{48, "1"}, {47, "-"}}));
    EXPECT_TRUE(chart.upper_mobility.empty());

    // The file holds the same chart as one JSON line.
    const auto lines = lines_of(chart_file());
    ASSERT_EQ(lines.size(), 1u);
    // Dumping and parsing the expected chart puts both sides through the same text form, and the
    // comparison then ignores the order of keys.
    EXPECT_EQ(lines[0], nlohmann::json::parse(chart_json(chart).dump()));
    EXPECT_EQ(lines[0]["patient"]["date_of_birth"], "14/03/1975");
    // All eight rows are written, with or without entries: two jaws, two sides, pocket and
    // recession.
    ASSERT_EQ(lines[0]["rows"].size(), 8u);
    const auto& row = lines[0]["rows"][1];
    EXPECT_EQ(row["jaw"], "upper");
    EXPECT_EQ(row["side"], "palatal");
    EXPECT_EQ(row["kind"], "poc");
    EXPECT_EQ(row["pane"], "32011");
    // Teeth are keyed by their number as text, and each holds its sites as an array in row order.
    EXPECT_EQ(row["teeth"]["17"][0],
              nlohmann::json::parse(R"({"site":"distopalatal","value":2,"bleeding":true,"suppuration":true})"));
    // A row without entries keeps an empty object, neither null nor a missing key.
    EXPECT_EQ(lines[0]["rows"][0]["teeth"], nlohmann::json::object());
    EXPECT_EQ(lines[0]["mobility"]["lower"], nlohmann::json::parse(R"({"48":"1","47":"-"})"));

    // One save should log one Info line under this target; lines of other targets or levels are
    // not counted.
    std::size_t info_lines = 0;
    for (const auto& line : logger->lines()) {
        if (line.level == log::Level::Info && line.target == "kelo_lib::sim::exact") ++info_lines;
    }
    EXPECT_EQ(info_lines, 1u);
}

TEST_F(ExactPerioTest, CancelAndAClosedDialogSaveNothing) {
    open({.start = Screen::dialog});
    click_row("32010", 5);
    // Gives Cancel something to discard.
    type("3");
    ASSERT_EQ(click("Cancel", "button"), ClickPath::invoke);
    EXPECT_TRUE(exact_->saved_charts().empty());
    // Cancel does not even create the file, so its absence is checked rather than its length.
    EXPECT_FALSE(std::filesystem::exists(chart_file()));

    // A new dialog starts empty; a second save appends a second line for the new patient.
    ASSERT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
    ASSERT_TRUE(exact_->dialog_chart());
    EXPECT_TRUE(exact_->dialog_chart()->row(Jaw::upper, Side::buccal, RowKind::pocket).teeth.empty());
    // An empty chart is saved too. It becomes the first of the two lines counted below.
    ASSERT_EQ(click("OK", "button"), ClickPath::invoke);
    // Showing a patient returns to the other tab, so the whole way to the dialog has to be walked
    // again.
    exact_->show_patient(Patient{"Brown", "Tom", "01/02/1990"});
    EXPECT_EQ(exact_->screen(), Screen::other_tab);
    navigate_to_rows();
    ASSERT_EQ(click("OK", "button"), ClickPath::invoke);
    const auto lines = lines_of(chart_file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["patient"]["surname"], "Brown");
    EXPECT_EQ(exact_->last_saved_chart()->patient->given, "Tom");
}

// Where the chart cannot be written; a relative path lies under a plain file that stands where
// its folder should be.
struct UnwritableFile {
    // Ends up in both the test's name and the blocker's file name, so it should keep to letters
    // and digits.
    const char* name;
    std::filesystem::path file;
    // GoogleTest finds this through the argument's type and prints the short name for the
    // parameter.
    friend void PrintTo(const UnwritableFile& c, std::ostream* os) { *os << c.name; }
};

// The fixture derives from plain Test, so the parameter interface has to be mixed in separately.
class ExactPerioSaveFailure : public ExactPerioTest, public ::testing::WithParamInterface<UnwritableFile> {};

// A failed save must lose nothing: no chart counts as saved, the dialog keeps its entries, and a
// message owned by the dialog tells the user.
TEST_P(ExactPerioSaveFailure, SavesNothingAndLeavesTheDialogOpenBehindAMessage) {
    runtime::testing::ScopedRecordingLogger logger;
    const auto blocker = std::filesystem::temp_directory_path() /
                         ("kelo-sim-exact-blocker-" + std::to_string(::getpid()) + "-" + GetParam().name);
    // The temporary stream closes at the end of this statement, so the blocker is on disk before
    // the dialog opens.
    std::ofstream(blocker) << "a file where the folder should be";
    // Cleans up even when an ASSERT returns early; TearDown removes just the chart file, not this
    // one.
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } remove_blocker{blocker};
    const auto& file = GetParam().file;
    // The relative case becomes blocker/charts.jsonl, whose parent is a plain file, so neither
    // folder nor file can be created. Absolute paths are used as they are.
    open({.start = Screen::dialog, .chart_file = file.is_absolute() ? file : blocker / file});
    click_row("32010", 5);
    type("3");
    ASSERT_EQ(click("OK", "button"), ClickPath::invoke);
    EXPECT_TRUE(exact_->saved_charts().empty());
    ASSERT_NE(exact_->dialog(), platform::kNoWindow);
    ASSERT_NE(exact_->popup(), platform::kNoWindow);
    EXPECT_EQ(sim_->get_owner(exact_->popup()), exact_->dialog());
    EXPECT_EQ(sim_->get_window_text(exact_->popup(), 512), u"Perio chart not saved");
    // The 3 typed before OK is still on 18, ready for another attempt.
    EXPECT_EQ(exact_->dialog_chart()->row(Jaw::upper, Side::buccal, RowKind::pocket).teeth.at(18)[0].value, 3);
    bool warned = false;
    for (const auto& line : logger->lines()) warned = warned || line.level == log::Level::Warn;
    EXPECT_TRUE(warned);
}

// The cases fail at different points: making the folder, opening a path that is a folder, and
// writing. On Linux /dev/full opens normally and then refuses the data as if the disk were full.
INSTANTIATE_TEST_SUITE_P(Files, ExactPerioSaveFailure,
                         ::testing::Values(UnwritableFile{"NoFolderCanBeMade", "charts.jsonl"},
                                           UnwritableFile{"TheFileIsAFolder", std::filesystem::temp_directory_path()},
                                           UnwritableFile{"TheDiskIsFull", "/dev/full"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ExactPerioTest, AChartAfterATornLastLineStartsALineOfItsOwn) {
    // No newline follows the fragment. A plain append would join the new chart to it and make both
    // unreadable as one line.
    std::ofstream(chart_file(), std::ios::binary) << R"({"patient":null,"ro)";
    // The fixture fills in chart_file() as the default, so the dialog saves to the file just
    // prepared.
    open({.start = Screen::dialog});
    ASSERT_EQ(click("OK", "button"), ClickPath::invoke);
    // Read by hand because lines_of would throw on the torn line.
    std::ifstream in(chart_file(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The fragment stays as it was; it is neither repaired nor removed.
    EXPECT_EQ(lines[0], R"({"patient":null,"ro)");
    EXPECT_EQ(nlohmann::json::parse(lines[1]), nlohmann::json::parse(chart_json(*exact_->last_saved_chart()).dump()));
}

}  // namespace
}  // namespace kelo::sim::exact::testing
