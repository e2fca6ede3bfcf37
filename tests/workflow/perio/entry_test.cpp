/*
 * Tests the typing of a dictated perio chart from the inside out: how a blocking job's outcome
 * becomes a run error, which section's row carries the bleeding and suppuration marks, and the
 * whole entry action on a simulated Exact dialog. The dialog tests share one path: open_exact
 * starts the app, context stores the chart as JSON text in perio_data, and enter runs the action
 * to its end. The result is then read from the dialog's own chart, the thinking events, the log
 * and the input journal. open_exact has to come before context, which takes its window from the
 * opened app.
 */
#include "workflow/perio/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/test_support.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "sim/exact/perio.hpp"
#include "workflow/context_fixture.hpp"
#include "workflow/perio/blocking.hpp"
#include "workflow/perio/dictated_chart.hpp"
#include "workflow/perio/key_journal.hpp"
#include "workflow/perio/keys.hpp"
#include "workflow/perio/markers.hpp"

namespace kelo::workflow::perio {
namespace {

using nlohmann::json;
using testing::chart_differences;
using testing::expected_chart;
using testing::full_dictated_chart;
namespace exact = kelo::sim::exact;

// --- blocking outcomes ----------------------------------------------------------------------

// The job run on the blocking pool and mapped, as an action awaits it.
template <class T>
support::Result<T, WorkflowError> run_mapped(runtime::Runtime& rt, std::function<support::Result<T, JobError>()> job) {
    using Mapped = support::Result<T, WorkflowError>;
    // The job moves into the coroutine's closure and is awaited there, so the test thread gets the
    // mapped result synchronously through block_on.
    auto mapped = runtime::testing::block_on(rt, [job = std::move(job)]() -> runtime::Task<std::optional<Mapped>> {
        co_return co_await run_blocking_job(job);
    });
    return std::move(*mapped);
}

// Runs one job per outcome and compares what the awaiting action would see. An error string gains
// the prefix "Step execution failed: ", an exception also gains "Task join error: " before its own
// text, and the Cancelled type, not any wording, gives the plain "Cancelled".
TEST(PerioBlocking, OutcomesMapToRunErrors) {
    using Outcome = support::Result<int, JobError>;
    using Job = std::function<Outcome()>;
    // A case with a value expects success and its error text is not looked at; a case without one
    // expects failure with exactly that display text.
    struct Case {
        const char* name;
        Job job;
        std::optional<int> value;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"value", [] { return Outcome(7); }, 7, ""});
    cases.push_back({"cancelled", [] { return Outcome(support::err(Cancelled{})); }, std::nullopt, "Cancelled"});
    // Only the cancellation itself cancels: a failure's text is the step's, whatever it says.
    cases.push_back({"a failure that reads Cancelled", [] { return Outcome(support::err(std::string("Cancelled"))); },
                     std::nullopt, "Step execution failed: Cancelled"});
    cases.push_back({"cancelled, other case", [] { return Outcome(support::err(std::string("cancelled"))); },
                     std::nullopt, "Step execution failed: cancelled"});
    cases.push_back({"row failure", [] { return Outcome(support::err(std::string("Failed to click row pane: x"))); },
                     std::nullopt, "Step execution failed: Failed to click row pane: x"});
    // The return type has to be spelled out: a body that just throws would be deduced as returning
    // void, and that does not convert to a job returning Outcome.
    cases.push_back({"job threw", []() -> Outcome { throw std::runtime_error("task panicked"); }, std::nullopt,
                     "Step execution failed: Task join error: task panicked"});
    runtime::Runtime rt;
    for (auto& c : cases) {
        auto mapped = run_mapped<int>(rt, c.job);
        if (c.value) {
            ASSERT_TRUE(mapped) << c.name;
            EXPECT_EQ(*mapped, *c.value) << c.name;
        } else {
            ASSERT_FALSE(mapped) << c.name;
            EXPECT_EQ(mapped.error().display(), c.error) << c.name;
        }
    }
    using Unit = support::Result<void, JobError>;
    // Jobs without a value go through the same three outcomes again, since the table above holds
    // int jobs and cannot cover the void form of the result.
    const auto unit = [&rt](std::function<Unit()> job) { return run_mapped<void>(rt, std::move(job)); };
    EXPECT_TRUE(unit([] { return Unit(); }));
    // Compared as an error value rather than as text, so a step failure that merely reads
    // "Cancelled" would not pass.
    EXPECT_EQ(unit([] { return Unit(support::err(Cancelled{})); }).error(), WorkflowError::cancelled());
    EXPECT_EQ(unit([]() -> Unit { throw std::runtime_error("boom"); }).error().display(),
              "Step execution failed: Task join error: boom");
}

// --- which section carries the markers ------------------------------------------------------

ToothMeasurementEntry item(std::uint8_t tooth, std::vector<std::string> bleeding, std::vector<std::string> suppuration = {},
                           SiteValues values = {1, 2, 3}) {
    // The marks come before the values in the parameters but after them in the data, so that most
    // cases can leave out the values and take 1, 2, 3.
    return {tooth, {values, std::move(bleeding), std::move(suppuration)}};
}

PerioSectionData section(std::string jaw, std::string type, std::string location, std::vector<ToothMeasurementEntry> items) {
    return {std::move(jaw), std::move(type), std::move(location), std::move(items)};
}

// Sections compete when their jaw text is the same and their locations mean the same side; the
// expected flags say which one of each group types the marks. In the second case the upper buccal
// group is sections 0 and 2, and 0 loses because "POC" is not entered, so 2 is primary. The lower
// group is 1 and 3, where "facial" meets "buccal", and 3 wins over "Rec" in the same way.
TEST(PerioMarkers, PrimarySectionOfAJawAndLocation) {
    struct Case {
        // The flags run parallel to the sections, one for each in the same order; a shorter list
        // would be read past its end by the loop below.
        const char* name;
        std::vector<PerioSectionData> sections;
        std::vector<bool> primary;
    };
    const std::vector<Case> cases = {
        {"pocket then recession",
         {section("upper", "poc", "buccal", {}), section("upper", "rec", "buccal", {})},
         {true, false}},
        // A sibling whose type is in another case is skipped by the routing, so it is never
        // primary: the first sibling that is entered is, wherever it stands.
        {"a type in another case before the one entered",
         {section("upper", "POC", "buccal", {}), section("lower", "Rec", "buccal", {}), section("upper", "poc", "buccal", {}),
          section("lower", "rec", "facial", {})},
         {false, false, true, true}},
        {"a type in another case after the one entered",
         {section("upper", "poc", "palatal", {}), section("upper", "Poc", "palatal", {}),
          section("upper", "REC", "palatal", {}), section("upper", "rec", "palatal", {})},
         {true, false, false, false}},
        {"a type in another case between", {section("upper", "POC", "buccal", {}), section("upper", "rec", "buccal", {}),
                                            section("upper", "poc", "buccal", {})},
         {false, true, false}},
        {"another type beside a type in another case", {section("upper", "mob", "buccal", {}), section("upper", "POC", "buccal", {})},
         {false, false}},
        {"spoken location variants meet",
         {section("lower", "rec", "facial", {}), section("lower", "poc", "buccal", {})},
         {true, false}},
        {"other jaw, other side, other jaw text",
         {section("upper", "poc", "buccal", {}), section("upper", "poc", "palatal", {}),
          section("lower", "poc", "buccal", {}), section("Upper", "rec", "buccal", {})},
         {true, true, true, true}},
        {"another type is primary only alone",
         {section("upper", "mob", "buccal", {}), section("upper", "rec", "buccal", {}),
          section("lower", "mob", "lingual", {})},
         {false, true, true}},
        {"a four-letter type is not poc", {section("upper", "poc ", "buccal", {}), section("upper", "rec", "buccal", {})},
         {false, true}},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.sections.size(); ++i) {
            EXPECT_EQ(is_primary_section(c.sections[i], c.sections), c.primary[i]) << c.name << " #" << i;
        }
    }
}

// The first section is the row being typed, the second and fourth are siblings of the same jaw and
// side, and the third is another side that must add nothing. Tooth 12 is listed twice in the
// second section with its mark on the later item, which tells a merge of first items from one of
// all items.
TEST(PerioMarkers, MergedFromEverySiblingsFirstItem) {
    const std::vector<PerioSectionData> sections = {
        section("upper", "poc", "buccal",
                {item(16, {"midbuccal", "distobuccal"}, {"mesiobuccal"}), item(15, {"midbuccal"}),
                 item(16, {"mesiobuccal"}, {}, {9, 9, 9})}),
        section("upper", "rec", "bucal",
                {item(16, {"midbuccal", "Distobuccal"}, {"distobuccal"}), item(14, {"midbuccal"}),
                 item(13, {}), item(12, {}), item(12, {"midbuccal"})}),
        section("upper", "rec", "palatal", {item(16, {"midpalatal"}), item(11, {"midpalatal"})}),
        // Skipped by the routing, so its markers are typed with the first row's.
        section("upper", "REC", "buccal", {item(16, {"mesiobuccal"}, {"midbuccal"}), item(21, {"midbuccal"})}),
    };
    // Built with insert_or_assign, so a tooth listed twice keeps its last item: 16 enters the
    // merge with the values 9, 9, 9 and not 1, 2, 3.
    ToothMap teeth;
    for (const auto& i : sections[0].measurements) teeth.insert_or_assign(i.tooth, i.sites);
    const ToothMap merged = merge_section_markers(sections[0], sections, teeth);
    // 14 and 21, listed only by a sibling, come with their markers and without values; 13 and
    // 12, whose first items carry no markers, and 11 of the other side stay out.
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged.at(14), (ToothSiteData{{}, {"midbuccal"}, {}}));
    EXPECT_EQ(merged.at(21), (ToothSiteData{{}, {"midbuccal"}, {}}));
    // Values from the later item for 16, markers from the first items of all three siblings.
    EXPECT_EQ(merged.at(16).values, (SiteValues{9, 9, 9}));
    // The names are a sorted union: "midbuccal" comes from two siblings and stands once, while
    // "Distobuccal" and "distobuccal" differ in case and both stay, the capital sorting first.
    EXPECT_EQ(merged.at(16).bleeding,
              (std::vector<std::string>{"Distobuccal", "distobuccal", "mesiobuccal", "midbuccal"}));
    EXPECT_EQ(merged.at(16).suppuration, (std::vector<std::string>{"distobuccal", "mesiobuccal", "midbuccal"}));
    // No sibling lists tooth 15, so it keeps just the mark of its own row.
    EXPECT_EQ(merged.at(15).bleeding, (std::vector<std::string>{"midbuccal"}));
    EXPECT_TRUE(merged.at(15).suppuration.empty());
}

// --- the action on the simulated dialog -----------------------------------------------------

class EntryOnDialog : public workflow::testing::ContextFixture {
protected:
    // Starts a new app on the shared simulated desktop and replaces the pointer to the former one.
    // A test that opens Exact more than once destroys the old main window first, so that the
    // desktop holds one Exact at a time.
    void open_exact(exact::Screen start, std::vector<std::uint8_t> missing = {},
                    exact::Side upper_top = exact::Side::buccal, exact::Side lower_top = exact::Side::buccal) {
        exact::ExactOptions options;
        options.start = start;
        options.missing_teeth = std::move(missing);
        options.upper_top = upper_top;
        options.lower_top = lower_top;
        // The process id in the name keeps test processes running side by side from sharing a
        // chart file. Tests within one process do share the name, which is why TearDown removes
        // the file.
        options.chart_file = std::filesystem::temp_directory_path() /
                             ("kelo-perio-entry-" + std::to_string(::getpid()) + ".jsonl");
        chart_file_ = *options.chart_file;
        exact_ = exact::ExactApp::open(sim_.shared(), std::move(options));
    }
    // The error_code overload does not throw, so a test that ends without a saved chart, and so
    // perhaps without a file, still tears down normally.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove(chart_file_, ec);
    }

    // The run's window is Exact's main window unless the test changes it afterwards. A JSON null
    // leaves perio_data unset, which is how the case of a missing chart is made; anything else is
    // stored as its dumped text.
    WorkflowContext context(const json& chart, PerioJawLayout layout = {}) {
        WorkflowContext ctx = make_context();
        ctx.target_hwnd = exact_->main_window();
        ctx.perio_layout = layout;
        if (!chart.is_null()) ctx.set_variables({{"perio_data", chart.dump()}});
        return ctx;
    }

    support::Result<void, WorkflowError> enter(WorkflowContext& ctx) {
        return runtime::testing::block_on(rt_, [&ctx]() -> runtime::Task<support::Result<void, WorkflowError>> {
            co_return co_await enter_perio_data(ctx);
        });
    }

    // The thinking texts sent so far.
    std::vector<std::string> thinking() {
        // The marker event is a fence: lines are read until it comes back, so everything sent
        // before it has been seen without waiting on a timeout. Reading consumes the lines, so a
        // second call returns just the texts sent since the first. Other events are dropped.
        EXPECT_TRUE(app_->emit("marker", nullptr));
        std::vector<std::string> texts;
        for (auto line = next_line(); line.find("\"marker\"") == std::string::npos && line != "<none>"; line = next_line()) {
            const auto event = json::parse(line);
            if (event["event"] == "workflow:thinking") texts.push_back(event["payload"]["text"]);
        }
        return texts;
    }

    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. When the dialog is gone the test is marked as failed and an empty chart is
    // returned, so the caller's comparisons do not read an absent one.
    exact::PerioChart dialog_chart() const {
        auto chart = exact_->dialog_chart();
        EXPECT_TRUE(chart) << "the dialog is not open";
        return chart ? *chart : exact::empty_chart(std::nullopt);
    }

    // Members are destroyed in reverse order, so the desktop, declared first, outlives the app
    // that was opened on it.
    sim::desktop::ScopedDesktop sim_;
    std::shared_ptr<exact::ExactApp> exact_;
    std::filesystem::path chart_file_;
    runtime::Runtime rt_;
};

// Six missing teeth are dictated all the same and must be left empty in the dialog. The texts
// still say 16 charted teeth, as they count what a section lists and not what is present, and the
// lower section spoken as "facial" is announced as Buccal.
TEST_F(EntryOnDialog, FullChartWithBuccalOnTop) {
    const std::vector<std::uint8_t> missing = {18, 17, 25, 26, 48, 36};
    open_exact(exact::Screen::dialog, missing);
    const json chart = full_dictated_chart(missing);
    WorkflowContext ctx = context(chart);
    ASSERT_TRUE(enter(ctx));
    const exact::PerioChart want = expected_chart(chart, missing);
    EXPECT_EQ(chart_differences(dialog_chart(), want), std::vector<std::string>{});
    // The comparison covers every present tooth, and the recession rows' marks sit on the pocket rows.
    const auto& pocket = want.row(exact::Jaw::upper, exact::Side::buccal, exact::RowKind::pocket).teeth;
    EXPECT_EQ(pocket.size(), 12u);  // 18, 17, 25 and 26 are missing
    // The dictated chart puts suppuration on recession sections alone, so a mark found on the
    // pocket row can have come there just by the merge.
    EXPECT_TRUE(pocket.at(13)[0].suppuration);
    EXPECT_TRUE(pocket.at(16)[1].bleeding);
    // Tooth 12 is dictated with grade 12, which does not fit one digit; expected_chart holds it as
    // "-", so it has to be present rather than skipped.
    EXPECT_EQ(want.mobility(exact::Jaw::upper).count(12), 1u);
    EXPECT_EQ(thinking(), (std::vector<std::string>{
                              "Missing teeth (identified from dictation): 18, 17, 25, 26, 48, 36",
                              "Entering upper jaw measurements...",
                              "Entering Upper Poc Buccal (16 charted teeth)...",
                              "Entering Upper Rec Buccal (16 charted teeth)...",
                              "Entering Upper Poc Palatal (16 charted teeth)...",
                              "Entering Upper Rec Palatal (16 charted teeth)...",
                              "Entering lower jaw measurements...",
                              "Entering Lower Poc Buccal (16 charted teeth)...",
                              "Entering Lower Rec Buccal (16 charted teeth)...",
                              "Entering Lower Poc Lingual (16 charted teeth)...",
                              "Entering Lower Rec Lingual (16 charted teeth)...",
                              "Entering Upper Mobility (Palatal)...",
                              "Upper Mobility (Palatal) \u2014 done",
                              "Entering Lower Mobility (Lingual)...",
                              "Lower Mobility (Lingual) \u2014 done",
                          }));
}

// The same chart with both jaws turned over. Mobility is announced for the side that is not on
// top, so its labels change from Palatal and Lingual to Buccal.
TEST_F(EntryOnDialog, FullChartWithTheInnerSidesOnTop) {
    const std::vector<std::uint8_t> missing = {28, 38, 37};
    open_exact(exact::Screen::dialog, missing, exact::Side::palatal, exact::Side::lingual);
    const json chart = full_dictated_chart(missing);
    // The layout given to the run has to agree with the sides the app was opened with, since it is
    // what tells the run which side is on top in each jaw.
    WorkflowContext ctx = context(chart, {UpperTopSide::Palatal, LowerTopSide::Lingual});
    ASSERT_TRUE(enter(ctx));
    EXPECT_EQ(chart_differences(dialog_chart(), expected_chart(chart, missing)), std::vector<std::string>{});
    const auto texts = thinking();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Upper Mobility (Buccal) \u2014 done"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Entering Lower Mobility (Buccal)..."), texts.end());
}

// Unusable parts are passed over while the rest is typed. A known jaw with an unknown type is
// announced as skipped; the jaw "middle" and the mobility entry for "Upper" leave no text at all.
// With no upper section, the upper jaw is not announced either.
TEST_F(EntryOnDialog, SkippedSectionsAndMobilityEntries) {
    open_exact(exact::Screen::dialog);
    const json chart = {
        {"sections",
         {{{"jaw", "lower"}, {"type", "POC"}, {"location", "lingual"},
           {"measurements", {{{"tooth", 46}, {"values", {5, 5, 5}}, {"bleeding", {"distolingual"}}}}}},
          {{"jaw", "lower"}, {"type", "poc"}, {"location", "linguae"},
           {"measurements", {{{"tooth", 46}, {"values", {3, nullptr, 2}}, {"bleeding", {"midlingual"}}}}}},
          {{"jaw", "middle"}, {"type", "poc"}, {"location", "buccal"}, {"measurements", json::array()}},
          {{"jaw", "lower"}, {"type", "mob"}, {"location", "buccal"}, {"measurements", json::array()}}}},
        {"mobility",
         {{{"jaw", "Upper"}, {"measurements", {{{"tooth", 16}, {"grade", 2}}}}},
          {{"jaw", "lower"}, {"measurements", {{{"tooth", 46}, {"grade", 1}}}}},
          {{"jaw", "lower"}, {"measurements", {{{"tooth", 45}, {"grade", 3}}}}}}},
    };
    WorkflowContext ctx = context(chart);
    ASSERT_TRUE(enter(ctx));
    EXPECT_EQ(thinking(), (std::vector<std::string>{
                              "Entering lower jaw measurements...",
                              "Skipping unknown section: lower POC lingual",
                              "Entering Lower Poc Lingual (1 charted teeth)...",
                              "Skipping unknown section: lower mob buccal",
                              "Entering Lower Mobility (Lingual)...",
                              "Lower Mobility (Lingual) \u2014 done",
                              "Entering Lower Mobility (Lingual)...",
                              "Lower Mobility (Lingual) \u2014 done",
                          }));
    // The capitalised section is skipped, and its markers go with the row that was typed.
    exact::PerioChart expected = exact::empty_chart(exact::Patient{"Smith", "Jane", "14/03/1975"});
    // Tooth 46 is on the patient's right, so its sites run from distal to mesial: "distolingual"
    // is site 0 and "midlingual" is site 1. The dictated 3, null, 2 leaves site 1 without a value,
    // yet it still takes its bleeding mark.
    auto& tooth = expected.row(exact::Jaw::lower, exact::Side::lingual, exact::RowKind::pocket).teeth[46];
    tooth[0].value = 3;
    tooth[0].bleeding = true;  // distolingual, from the skipped section
    tooth[1].bleeding = true;
    tooth[2].value = 2;
    // The two lower mobility entries are typed as separate passes over the same row, and the
    // second must not clear the grade left by the first.
    expected.mobility(exact::Jaw::lower) = {{46, "1"}, {45, "3"}};
    EXPECT_EQ(chart_differences(dialog_chart(), expected), std::vector<std::string>{});
}

// The page is open but the dialog with the rows is not. The chart has no sections, and still the
// step fails, so the rows are looked for before there is anything to type; with the dialog open
// the same empty chart succeeds in the next test.
TEST_F(EntryOnDialog, RowsThatCannotBeLocatedFailTheStep) {
    open_exact(exact::Screen::perio_page);
    WorkflowContext ctx = context(json{{"sections", json::array()}});
    EXPECT_EQ(enter(ctx).error().display(),
              "Step execution failed: Kelo couldn't match EXACT's perio rows. Switch EXACT to Combined Upper/Lower "
              "tabs and try again.");
}

TEST_F(EntryOnDialog, FailuresBeforeAnyKey) {
    open_exact(exact::Screen::dialog);
    struct Case {
        const char* name;
        json chart;
        bool cancelled;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no chart", nullptr, false, "Variable error: perio_data not found in context"},
        {"chart of null", "null", false, "Variable error: perio_data not found in context"},
        {"unreadable chart", json::object(), false, "Variable error: Failed to deserialize perio_data: missing field `sections`"},
        {"cancelled", full_dictated_chart({}), true, "Cancelled"},
    };
    for (const auto& c : cases) {
        // A string case is the raw text of perio_data and has to bypass context, which would dump
        // it again: the text null would become "null" with quotes, a JSON string instead of a JSON
        // null.
        WorkflowContext ctx = context(c.chart.is_string() ? json(nullptr) : c.chart);
        if (c.chart.is_string()) ctx.set_variables({{"perio_data", c.chart.get<std::string>()}});
        ctx.cancelled->store(c.cancelled);
        EXPECT_EQ(enter(ctx).error().display(), c.error) << c.name;
    }
    // One app serves all four cases, so a count of zero here covers each of them.
    EXPECT_EQ(exact_->keys_received(), 0u);
    WorkflowContext empty = context(json{{"sections", json::array()}});
    EXPECT_TRUE(enter(empty));
}

TEST_F(EntryOnDialog, CancelInTheThirdUpperSectionEndsItsRowAfterTheCurrentTooth) {
    open_exact(exact::Screen::dialog);
    const json chart = full_dictated_chart({});
    WorkflowContext ctx = context(chart);
    // As soon as tooth 16 of the upper palatal pocket row holds a value, the operator cancels.
    auto exact_app = exact_;
    auto cancelled = ctx.cancelled;
    // The policy watches the dialog as input is inserted and gives the count back unchanged, so
    // the flag it sets is its one effect on the run. It holds its own copies of the app and flag
    // pointers.
    sim_->set_insert_policy([exact_app, cancelled](std::size_t, std::uint32_t count) {
        const auto now = exact_app->dialog_chart();
        if (now && now->row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth.count(16)) {
            cancelled->store(true);
        }
        return count;
    });
    EXPECT_EQ(enter(ctx).error(), WorkflowError::cancelled());
    // Kept in a local because the row reference below points into it.
    const exact::PerioChart got = dialog_chart();
    const auto& palatal = got.row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth;
    EXPECT_EQ(palatal.size(), 3u);  // 18, 17 and all of 16
    EXPECT_EQ(palatal.count(15), 0u);
    const exact::PerioChart want = expected_chart(chart, {});
    // The flag was set when the tooth had its first value, so equality over all three sites, marks
    // included, shows that the run finished the tooth before it stopped.
    EXPECT_EQ(palatal.at(16), want.row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth.at(16));
    EXPECT_TRUE(got.row(exact::Jaw::lower, exact::Side::buccal, exact::RowKind::pocket).teeth.empty());
    EXPECT_TRUE(got.mobility(exact::Jaw::upper).empty());
    const auto texts = thinking();
    // The interrupted row's announcement is the last text: neither the fourth upper section nor
    // any lower or mobility row was begun.
    EXPECT_EQ(texts.back(), "Entering Upper Poc Palatal (16 charted teeth)...");
}

TEST_F(EntryOnDialog, DialogClosedMidRowIsAnIncompleteChart) {
    runtime::testing::ScopedRecordingLogger logger;
    open_exact(exact::Screen::dialog);
    // Twenty keys fall inside the first row: it has 16 teeth with 3 sites each, of which one is
    // empty and one holds the refused 25, so 46 values remain with at least one key each.
    exact_->close_dialog_after_keys(20);
    WorkflowContext ctx = context(full_dictated_chart({}));
    const auto entered = enter(ctx);
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error(), WorkflowError::step_failed(std::string(kChartClosedText)));
    EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
    EXPECT_TRUE(exact_->saved_charts().empty());
    bool logged = false;
    for (const auto& line : logger->lines()) {
        // The pane named is that of the row being typed, here the first one, upper buccal pocket.
        logged |= line.level == log::Level::Info && line.message == "[Perio] row pane gone (automation_id=32010), stopping fill";
    }
    EXPECT_TRUE(logged);
}

// The dialog closes right after the last key of each row but the last: the next row, as it
// starts, finds its pane gone (the run's window is Exact's main window) or cannot read the tree
// at all (the run's window was the dialog itself), and says that the chart is incomplete.
TEST_F(EntryOnDialog, DialogClosedBetweenRowsIsAnIncompleteChart) {
    const json chart = full_dictated_chart({});
    // Where each row after the first begins, in keys the dialog has taken: a plain run's journal.
    std::vector<std::size_t> row_ends;
    {
        open_exact(exact::Screen::dialog);
        WorkflowContext ctx = context(chart);
        ASSERT_TRUE(enter(ctx));
        std::size_t keys = 0;
        // A row starts with one click, so each click after the first marks the end of the row
        // before it. The counts are cumulative: for click, a, b, click, c, click the ends are 2
        // and 3. The last row has no click after it and adds no entry.
        bool first_click = true;
        for (const std::string& token : testing::key_tokens(sim_->input_journal())) {
            if (token != "click") {
                ++keys;
            } else if (!std::exchange(first_click, false)) {
                row_ends.push_back(keys);
            }
        }
        ASSERT_EQ(row_ends.size(), 9u);  // ten rows: eight measurement rows and two mobility rows
        sim_->destroy_window(exact_->main_window());
    }
    for (const bool dialog_is_the_window : {false, true}) {
        for (const std::size_t keys : row_ends) {
            SCOPED_TRACE(::testing::Message() << "keys " << keys << (dialog_is_the_window ? ", the dialog's window" : ""));
            // Made anew in each pass, so that a line logged by an earlier run cannot satisfy the
            // check at the end.
            runtime::testing::ScopedRecordingLogger logger;
            open_exact(exact::Screen::dialog);
            exact_->close_dialog_after_keys(keys);
            WorkflowContext ctx = context(chart);
            if (dialog_is_the_window) ctx.target_hwnd = exact_->dialog();
            // The desktop and its journal live through all the passes, the plain run included; the
            // size taken here cuts out the input of this run alone.
            const std::size_t journal_before = sim_->input_journal().size();
            const auto entered = enter(ctx);
            ASSERT_FALSE(entered);
            EXPECT_EQ(entered.error().display(), "Step execution failed: " + std::string(kChartClosedText));
            EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
            EXPECT_TRUE(exact_->saved_charts().empty());
            // Nothing is sent once the dialog has gone: the next row stops before its click.
            const auto journal = sim_->input_journal();
            const auto tokens = testing::key_tokens({journal.begin() + static_cast<std::ptrdiff_t>(journal_before), journal.end()});
            // Exactly as many keys as the dialog took before closing: fewer would mean that the
            // run stopped early, more that it typed on into whatever was left.
            EXPECT_EQ(static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(),
                                                             [](const std::string& t) { return t != "click"; })),
                      keys);
            EXPECT_NE(tokens.back(), "click");
            // The operator reads the same text in both cases, and just the log tells them apart.
            // The id that follows depends on the row, so the line is matched by its beginning.
            const std::string logged = dialog_is_the_window ? "[Perio] element tree unreadable (automation_id="
                                                            : "[Perio] row pane gone (automation_id=";
            const auto lines = logger->lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const auto& line) { return line.message.starts_with(logged); }));
            sim_->destroy_window(exact_->main_window());
        }
    }
}

}  // namespace
}  // namespace kelo::workflow::perio
