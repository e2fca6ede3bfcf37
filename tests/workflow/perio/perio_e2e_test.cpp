// Perio charting end to end: start_workflow through the command registry with a dictated chart,
// the built-in workflow navigating the simulated Exact to its dialog, typing every row and
// clicking OK; the chart Exact saved is compared tooth by tooth and site by site.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "workflow/perio/dictated_chart.hpp"
#include "workflow/perio/key_journal.hpp"
#include "runtime/test_support.hpp"
#include "sim/exact/perio.hpp"
#include "system/desktop_lock.hpp"
#include "workflow/perio/keys.hpp"
#include "workflow/perio/summary.hpp"
#include "workflow/run_fixture.hpp"

namespace kelo::workflow::perio {
namespace {

using nlohmann::json;
using testing::chart_differences;
using testing::expected_chart;
using testing::full_dictated_chart;
using workflow::testing::Event;
using workflow::testing::eventually;
namespace exact = kelo::sim::exact;

constexpr const char* kPerioWorkflow = "system-perio-charting";

class PerioRun : public workflow::testing::RunFixture {
protected:
    // Puts the simulated Exact with its perio screens in place of the fixture's bare main window.
    void open_exact(exact::Screen start, std::vector<std::uint8_t> missing = {},
                    exact::Side upper_top = exact::Side::buccal, exact::Side lower_top = exact::Side::buccal) {
        exact::ExactOptions options;
        options.start = start;
        options.missing_teeth = std::move(missing);
        options.upper_top = upper_top;
        options.lower_top = lower_top;
        open_exact(std::move(options));
    }
    void open_exact(exact::ExactOptions options) {
        sim_->destroy_window(exact_.window);
        options.window.process_id = 4121;
        if (!options.chart_file) options.chart_file = appdata_ / "perio-charts.jsonl";
        exact_app_ = exact::ExactApp::open(sim_.shared(), std::move(options));
    }

    static json perio_args(const json& chart, json layout = nullptr) {
        json args = {{"workflowId", kPerioWorkflow},
                     {"variables", {{"perio_data", chart.dump()}, {"raw_transcription", "sixteen three two three"}}},
                     {"appointmentId", "appt-1"}};
        if (!layout.is_null()) args["perioLayout"] = std::move(layout);
        return args;
    }

    std::string start_perio(const json& chart, json layout = nullptr) {
        auto reply = call("start_workflow", perio_args(chart, std::move(layout)));
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value.get<std::string>() : "";
    }

    static const Event* completion(const std::vector<Event>& events) {
        return events.empty() || events.back().name != "workflow:complete" ? nullptr : &events.back();
    }

    void expect_saved(const json& chart, const std::vector<std::uint8_t>& missing) {
        const auto saved = exact_app_->saved_charts();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(chart_differences(saved[0], expected_chart(chart, missing)), std::vector<std::string>{});
        EXPECT_EQ(exact_app_->dialog(), platform::kNoWindow);
    }

    // Runs the workflow on the chart to its end and expects Exact to have saved it as dictated.
    std::vector<Event> run_until_saved(const json& chart, const std::vector<std::uint8_t>& missing,
                                       json layout = nullptr) {
        if (start_perio(chart, std::move(layout)).empty()) return {};
        auto events = events_until_complete();
        const Event* done = completion(events);
        EXPECT_NE(done, nullptr);
        if (done) {
            EXPECT_EQ(done->payload["success"], true) << done->payload.dump();
            EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.");
        }
        expect_saved(chart, missing);
        return events;
    }

    // Starts the chart and cancels the run as soon as tooth 16 of the upper pocket row of the side
    // holds a value: the typing thread stops inside the input call until the cancel has gone
    // through. The run's events up to its completion.
    std::vector<Event> run_cancelled_at_tooth_16(const json& chart, exact::Side side) {
        auto reached = std::make_shared<std::promise<void>>();
        auto resume = std::make_shared<std::promise<void>>();
        auto resumed = resume->get_future().share();
        auto fired = std::make_shared<bool>(false);
        auto app = exact_app_;
        sim_->set_insert_policy([app, side, reached, resumed, fired](std::size_t, std::uint32_t count) {
            const auto now = app->dialog_chart();
            if (!*fired && now && now->row(exact::Jaw::upper, side, exact::RowKind::pocket).teeth.count(16)) {
                *fired = true;
                reached->set_value();
                resumed.wait_for(std::chrono::seconds(10));
            }
            return count;
        });
        const std::string id = start_perio(chart);
        EXPECT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto cancelled = call("cancel_workflow", {{"executionId", id}});
        resume->set_value();
        EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
        return events_until_complete();
    }

    std::shared_ptr<exact::ExactApp> exact_app_;
};

// Missing: the upper anchor and the tooth after it, the lower anchor, and 25 and 26 right after
// 24, which the upper mobility row leaves ungraded.
const std::vector<std::uint8_t> kMissing = {18, 17, 25, 26, 48, 36};

TEST_F(PerioRun, FullChartIsSavedWithBuccalOnTop) {
    open_exact(exact::Screen::other_tab, kMissing);
    const auto events = run_until_saved(full_dictated_chart(kMissing), kMissing);
    std::vector<std::string> nodes;
    for (const auto& e : events) {
        if (e.name == "workflow:node_start") nodes.push_back(e.payload.value("node_id", ""));
    }
    EXPECT_EQ(nodes, (std::vector<std::string>{"perio-root", "perio-format", "perio-has-meas", "perio-do-entry",
                                               "perio-prepare", "perio-summary-msg", "step_reviewing_generated_summary...",
                                               "perio-enter-data", "step_clicking_ok_to_save_perio_chart",
                                               "perio-result"}));
    const auto texts = thinking(events);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Upper Mobility (Palatal) \u2014 done"), texts.end());
}

TEST_F(PerioRun, ASecondRunStartedAlongsideIsRefusedAndTheFirstSavesItsChart) {
    open_exact(exact::Screen::other_tab, kMissing);
    const json chart = full_dictated_chart(kMissing);
    ASSERT_FALSE(start_perio(chart).empty());
    // Started while the first types into the same dialog: refused at once, nothing registered.
    auto second = call("start_workflow", {{"workflowId", kPerioWorkflow},
                                          {"variables", {{"perio_data", full_dictated_chart({}).dump()}}},
                                          {"appointmentId", "appt-2"}});
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value, "Another task is driving the desktop; wait for it to finish or cancel it");
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["success"], true) << done->payload.dump();
    expect_saved(chart, kMissing);  // the first run's values alone, on the teeth it dictated
}

TEST_F(PerioRun, FullChartIsSavedWithTheInnerSidesOnTop) {
    const std::vector<std::uint8_t> missing = {28, 27, 38, 11, 21};
    open_exact(exact::Screen::perio_page, missing, exact::Side::palatal, exact::Side::lingual);
    const json chart = full_dictated_chart(missing);
    ASSERT_FALSE(start_perio(chart, {{"upperTop", "palatal"}, {"lowerTop", "lingual"}}).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.") << done->payload.dump();
    expect_saved(chart, missing);
    const auto texts = thinking(events);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Entering Lower Mobility (Buccal)..."), texts.end());
}

// Exact's detection finds the open dialog before the main window, so the run's focus step
// maximises the dialog itself: the rows are then typed where the maximised dialog shows them.
TEST_F(PerioRun, FullChartIsSavedWhenTheDialogIsAlreadyOpen) {
    open_exact(exact::Screen::dialog, kMissing);
    const platform::Hwnd dialog = exact_app_->dialog();
    ASSERT_NE(dialog, platform::kNoWindow);
    // Whether the dialog stood maximised when the first input arrived.
    auto zoomed = std::make_shared<std::optional<bool>>();
    std::weak_ptr<sim::desktop::Desktop> desktop = sim_.shared();
    sim_->set_insert_policy([desktop, dialog, zoomed](std::size_t, std::uint32_t count) {
        if (auto d = desktop.lock(); d && !*zoomed) *zoomed = d->is_zoomed(dialog);
        return count;
    });
    run_until_saved(full_dictated_chart(kMissing), kMissing);
    EXPECT_EQ(*zoomed, std::optional<bool>(true));
}

// Each side's markers go to the row of its first pocket or recession section, also for the teeth
// that only the other section of the side lists: those get their markers there and no values.
struct MarkerLayout {
    const char* name;
    exact::Side upper_top;
    exact::Side lower_top;
    json layout;
    friend void PrintTo(const MarkerLayout& l, std::ostream* os) { *os << l.name; }
};

class PerioRunMarkers : public PerioRun, public ::testing::WithParamInterface<MarkerLayout> {};

TEST_P(PerioRunMarkers, TeethListedOnlyByTheOtherRowKeepTheirMarkers) {
    const std::vector<std::uint8_t> missing = {24};
    open_exact(exact::Screen::perio_page, missing, GetParam().upper_top, GetParam().lower_top);
    const json chart = {
        {"sections",
         {// Upper palatal: the recession row comes first and lists 16 only.
          {{"jaw", "upper"}, {"type", "rec"}, {"location", "palatal"},
           {"measurements", {{{"tooth", 16}, {"values", {1, nullptr, 2}}, {"bleeding", {"midpalatal"}}}}}},
          {{"jaw", "upper"}, {"type", "poc"}, {"location", "palatal"},
           {"measurements", {{{"tooth", 25}, {"values", {3, 4, 2}}, {"suppuration", {"midpalatal"}}},
                             {{"tooth", 24}, {"values", {2, 2, 2}}, {"bleeding", {"mesiopalatal"}}}}}},
          // Lower buccal: the pocket row comes first; 46 is listed by both rows, 34 by the second.
          {{"jaw", "lower"}, {"type", "poc"}, {"location", "buccal"},
           {"measurements", {{{"tooth", 46}, {"values", {4, 3, 5}}, {"suppuration", {"midbuccal"}}}}}},
          {{"jaw", "lower"}, {"type", "rec"}, {"location", "facial"},
           {"measurements", {{{"tooth", 46}, {"values", {1, 1, 1}}, {"bleeding", {"distobuccal"}}},
                             {{"tooth", 34},
                              {"values", {2, nullptr, -1}},
                              {"bleeding", {"mesiobuccal"}},
                              {"suppuration", {"distobuccal"}}}}}}}},
        {"missing_teeth", missing},
    };
    run_until_saved(chart, missing, GetParam().layout);
    const auto saved = exact_app_->saved_charts();
    ASSERT_EQ(saved.size(), 1u);
    const auto& upper_pocket = saved[0].row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth;
    const auto& upper_recession = saved[0].row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::recession).teeth;
    ASSERT_EQ(upper_pocket.count(25), 1u);
    EXPECT_FALSE(upper_pocket.at(25)[1].suppuration);
    ASSERT_EQ(upper_recession.count(25), 1u);
    EXPECT_TRUE(upper_recession.at(25)[1].suppuration);
    EXPECT_FALSE(upper_recession.at(25)[1].value.has_value());
    EXPECT_EQ(upper_recession.count(24), 0u);
    const auto& lower_pocket = saved[0].row(exact::Jaw::lower, exact::Side::buccal, exact::RowKind::pocket).teeth;
    ASSERT_EQ(lower_pocket.count(34), 1u);
    EXPECT_TRUE(lower_pocket.at(34)[0].bleeding);
    EXPECT_TRUE(lower_pocket.at(34)[2].suppuration);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PerioRunMarkers,
                         ::testing::Values(MarkerLayout{"BuccalOnTop", exact::Side::buccal, exact::Side::buccal, nullptr},
                                           MarkerLayout{"InnerSidesOnTop", exact::Side::palatal, exact::Side::lingual,
                                                        {{"upperTop", "palatal"}, {"lowerTop", "lingual"}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A section whose type is written in another case ("Rec") is skipped by the routing, yet it is
// a sibling of the side's pocket and recession sections: listed first on a side, it hands its
// markers to the first row entered for that side.
TEST_F(PerioRun, AWrongCaseSectionFirstOnASideHandsItsMarkersToTheFirstRowEntered) {
    open_exact(exact::Screen::perio_page);
    const json chart = {
        {"sections",
         {{{"jaw", "lower"}, {"type", "Rec"}, {"location", "buccal"},
           {"measurements", {{{"tooth", 46}, {"values", {1, 1, 1}}, {"bleeding", {"distobuccal"}}}}}},
          {{"jaw", "lower"}, {"type", "poc"}, {"location", "buccal"},
           {"measurements", {{{"tooth", 36}, {"values", {3, 4, 3}}, {"suppuration", {"midbuccal"}}},
                             {{"tooth", 46}, {"values", {5, 4, 3}}, {"bleeding", {"mesiobuccal"}}}}}},
          {{"jaw", "lower"}, {"type", "rec"}, {"location", "buccal"},
           {"measurements", {{{"tooth", 35}, {"values", {1, 0, 1}}, {"bleeding", {"midbuccal"}}}}}}}},
    };
    run_until_saved(chart, {});
    const auto saved = exact_app_->saved_charts();
    ASSERT_EQ(saved.size(), 1u);
    const auto& pocket = saved[0].row(exact::Jaw::lower, exact::Side::buccal, exact::RowKind::pocket).teeth;
    ASSERT_EQ(pocket.count(36), 1u);
    EXPECT_TRUE(pocket.at(36)[1].suppuration);
    ASSERT_EQ(pocket.count(46), 1u);
    EXPECT_TRUE(pocket.at(46)[2].bleeding);  // mesiobuccal, the last cell of 46
    EXPECT_TRUE(pocket.at(46)[0].bleeding);  // the skipped section's distobuccal
    EXPECT_EQ(pocket.at(46)[0].value, std::optional<std::int8_t>(5));
    ASSERT_EQ(pocket.count(35), 1u);  // the recession row's marker moves to the pocket row
    EXPECT_TRUE(pocket.at(35)[1].bleeding);
}

// Charts whose sections of one side are written in two cases, and what Exact saves of them.
struct WrongCaseChart {
    const char* name;
    json chart;
    // Row, tooth and its three sites as the summary writes them ("3", "2b", "_s"; "" for none).
    struct Tooth {
        exact::Jaw jaw;
        exact::Side side;
        exact::RowKind kind;
        std::uint8_t tooth;
        std::array<const char*, 3> sites;
    };
    std::vector<Tooth> saved;
    friend void PrintTo(const WrongCaseChart& c, std::ostream* os) { *os << c.name; }
};

exact::Site site_of(std::string_view text) {
    exact::Site site;
    if (!text.empty() && text.front() != '_') {
        int value = 0;
        std::size_t used = 0;
        value = std::stoi(std::string(text), &used);
        site.value = static_cast<std::int8_t>(value);
        text.remove_prefix(used);
    } else if (!text.empty()) {
        text.remove_prefix(1);
    }
    site.bleeding = text.find('b') != std::string_view::npos;
    site.suppuration = text.find('s') != std::string_view::npos;
    return site;
}

json wrong_case_section(const char* jaw, const char* type, const char* location, json measurements) {
    return {{"jaw", jaw}, {"type", type}, {"location", location}, {"measurements", std::move(measurements)}};
}

class PerioRunWrongCase : public PerioRun, public ::testing::WithParamInterface<WrongCaseChart> {};

// Every dictated marker of a jaw and side is typed exactly once, in the first row entered for
// it, whether the section in another case comes before or after that row's section; a tooth only
// that section lists gets its markers there and no values.
TEST_P(PerioRunWrongCase, EveryMarkerOfASideIsTypedOnceInTheFirstRowEntered) {
    open_exact(exact::Screen::perio_page);
    run_until_saved(GetParam().chart, {});
    exact::PerioChart want = exact::empty_chart(exact::Patient{"Smith", "Jane", "14/03/1975"});
    for (const auto& t : GetParam().saved) {
        auto& sites = want.row(t.jaw, t.side, t.kind).teeth[t.tooth];
        for (std::size_t s = 0; s < 3; ++s) sites[s] = site_of(t.sites[s]);
    }
    const auto saved = exact_app_->saved_charts();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(chart_differences(saved[0], want), std::vector<std::string>{});
}

using exact::Jaw;
using exact::RowKind;
using exact::Side;

INSTANTIATE_TEST_SUITE_P(
    Charts, PerioRunWrongCase,
    ::testing::Values(
        WrongCaseChart{
            "WrongCaseFirst",
            {{"sections",
              {wrong_case_section("lower", "Rec", "buccal",
                                  {{{"tooth", 36}, {"values", {9, 9, 9}}, {"bleeding", {"midbuccal"}}}}),
               wrong_case_section("lower", "rec", "buccal", {{{"tooth", 46}, {"values", {1, 2, 1}}}}),
               wrong_case_section("upper", "POC", "palatal",
                                  {{{"tooth", 16}, {"values", {9, 9, 9}}, {"bleeding", {"midpalatal"}}}}),
               wrong_case_section("upper", "poc", "palatal", {{{"tooth", 16}, {"values", {3, 2, 3}}}})}}},
            {{Jaw::upper, Side::palatal, RowKind::pocket, 16, {"3", "2b", "3"}},
             {Jaw::lower, Side::buccal, RowKind::recession, 36, {"", "_b", ""}},
             {Jaw::lower, Side::buccal, RowKind::recession, 46, {"1", "2", "1"}}}},
        WrongCaseChart{
            "WrongCaseAfter",
            {{"sections",
              {wrong_case_section("upper", "poc", "buccal",
                                  {{{"tooth", 16}, {"values", {3, 2, 3}}, {"suppuration", {"midbuccal"}}}}),
               wrong_case_section("upper", "POC", "buccal",
                                  {{{"tooth", 16}, {"values", {9, 9, 9}}, {"bleeding", {"midbuccal", "mesiobuccal"}}},
                                   {{"tooth", 15}, {"values", {9, 9, 9}}, {"suppuration", {"distobuccal"}}}}),
               wrong_case_section("upper", "rec", "buccal",
                                  {{{"tooth", 16}, {"values", {1, 0, 1}}, {"bleeding", {"distobuccal"}}}}),
               wrong_case_section("lower", "rec", "lingual", {{{"tooth", 46}, {"values", {1, 1, 1}}}}),
               wrong_case_section("lower", "REC", "linguae",
                                  {{{"tooth", 46}, {"values", {2, 2, 2}}, {"bleeding", {"midlingual"}}}})}}},
            {{Jaw::upper, Side::buccal, RowKind::pocket, 16, {"3b", "2bs", "3b"}},
             {Jaw::upper, Side::buccal, RowKind::pocket, 15, {"_s", "", ""}},
             {Jaw::upper, Side::buccal, RowKind::recession, 16, {"1", "0", "1"}},
             {Jaw::lower, Side::lingual, RowKind::recession, 46, {"1", "1b", "1"}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Charts whose sections list a tooth more than once: the review summary shows what Exact gets,
// tooth by tooth, the later item's values and the first item's markers.
struct RepeatedTeethChart {
    const char* name;
    json chart;
    friend void PrintTo(const RepeatedTeethChart& c, std::ostream* os) { *os << c.name; }
};

class PerioRunRepeatedTeeth : public PerioRun, public ::testing::WithParamInterface<RepeatedTeethChart> {
protected:
    // The tooth line under the block heading that starts with `heading`.
    static std::string summary_line(const std::string& summary, const std::string& heading) {
        const auto at = summary.find(heading);
        if (at == std::string::npos) return "<no block " + heading + ">";
        const auto start = summary.find('\n', at) + 1;
        return summary.substr(start, summary.find('\n', start) + 1 - start);
    }

    // The same line written from what the saved row holds.
    static std::string saved_line(const exact::MeasurementRow& row) {
        PerioSectionData saved{std::string(exact::jaw_word(row.jaw)), "", "", {}};
        for (const auto& [tooth, sites] : row.teeth) {
            ToothMeasurementEntry entry{tooth, {}};
            for (std::size_t s = 0; s < exact::kSitesPerTooth; ++s) entry.sites.values[s] = sites[s].value;
            saved.measurements.push_back(std::move(entry));
        }
        std::string block;
        format_section_block(block, saved, chart_order_for(saved.jaw));
        return block.substr(block.find('\n') + 1);
    }

    // "16 mesiobuccal" for every site the summary's line lists under the heading.
    static std::set<std::string> summary_marks(const std::string& summary, const std::string& heading) {
        std::set<std::string> marks;
        const auto at = summary.find(heading);
        if (at == std::string::npos) return {"<no line " + heading + ">"};
        std::string line = summary.substr(at + heading.size(), summary.find('\n', at) - at - heading.size());
        if (line == "None") return marks;
        std::size_t from = 0;
        while (from < line.size()) {
            const auto open = line.find(" (", from);
            const auto close = line.find(')', open);
            const std::string tooth = line.substr(from, open - from);
            std::string sites = line.substr(open + 2, close - open - 2);
            for (std::size_t start = 0; start <= sites.size();) {
                const auto comma = std::min(sites.find(", ", start), sites.size());
                marks.insert(tooth + " " + sites.substr(start, comma - start));
                start = comma + 2;
            }
            from = close + 3;  // past "), "
        }
        return marks;
    }

    static std::set<std::string> saved_marks(const exact::PerioChart& chart, bool bleeding) {
        std::set<std::string> marks;
        for (const auto& row : chart.rows) {
            for (const auto& [tooth, sites] : row.teeth) {
                for (std::size_t s = 0; s < exact::kSitesPerTooth; ++s) {
                    if (bleeding ? sites[s].bleeding : sites[s].suppuration) {
                        marks.insert(fmt::format("{} {}", tooth, exact::site_name(tooth, s, row.side)));
                    }
                }
            }
        }
        return marks;
    }
};

TEST_P(PerioRunRepeatedTeeth, TheSummaryShowsWhatExactSaves) {
    open_exact(exact::Screen::perio_page);
    const json& chart = GetParam().chart;
    const auto events = run_until_saved(chart, {});
    std::string summary;
    for (const auto& e : events) {
        if (e.name == "workflow:message") summary = e.payload.value("message", "");
    }
    ASSERT_FALSE(summary.empty());
    const auto saved = exact_app_->saved_charts();
    ASSERT_EQ(saved.size(), 1u);
    for (const json& section : chart["sections"]) {
        const std::string label = section_label(PerioSectionData{section["jaw"], section["type"], section["location"], {}});
        // Every item counts, repeated or not.
        const std::string heading = fmt::format("{} ({} charted teeth):", label, section["measurements"].size());
        const auto side = *testing::side_of(section["location"]);
        const auto jaw = section["jaw"] == "upper" ? exact::Jaw::upper : exact::Jaw::lower;
        const auto kind = section["type"] == "poc" ? exact::RowKind::pocket : exact::RowKind::recession;
        EXPECT_EQ(summary_line(summary, heading), saved_line(saved[0].row(jaw, side, kind))) << heading;
    }
    EXPECT_EQ(summary_marks(summary, "**Bleeding:** "), saved_marks(saved[0], true)) << summary;
    EXPECT_EQ(summary_marks(summary, "**Suppuration:** "), saved_marks(saved[0], false)) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Charts, PerioRunRepeatedTeeth,
    ::testing::Values(
        // 16 twice in a row, the markers on the first item in one section and on the later one
        // in the other.
        RepeatedTeethChart{
            "NextToEachOther",
            {{"sections",
              {wrong_case_section("upper", "poc", "buccal",
                                  {{{"tooth", 16},
                                    {"values", {5, 3, 6}},
                                    {"bleeding", {"mesiobuccal"}},
                                    {"suppuration", {"mesiobuccal"}}},
                                   {{"tooth", 16}, {"values", {1, 1, 1}}},
                                   {{"tooth", 15}, {"values", {2, 2, 2}}}}),
               wrong_case_section("upper", "rec", "buccal",
                                  {{{"tooth", 16}, {"values", {1, 0, 1}}, {"suppuration", {"distobuccal"}}},
                                   {{"tooth", 16}, {"values", {2, 1, 2}}, {"bleeding", {"midbuccal"}}}})}}}},
        // Repeats with other teeth between them: markers on both items, on the later only, and
        // none at all; a later item that leaves a site empty.
        RepeatedTeethChart{
            "Apart",
            {{"sections",
              {wrong_case_section("lower", "poc", "lingual",
                                  {{{"tooth", 36}, {"values", {2, 3, 2}}, {"bleeding", {"midlingual"}}},
                                   {{"tooth", 35}, {"values", {3, 3, 3}}},
                                   {{"tooth", 34}, {"values", {1, 1, 1}}},
                                   {{"tooth", 36}, {"values", {3, nullptr, 3}}, {"suppuration", {"mesiolingual"}}}}),
               wrong_case_section("lower", "rec", "facial",
                                  {{{"tooth", 46}, {"values", {1, 1, 1}}},
                                   {{"tooth", 45}, {"values", {0, 0, 0}}},
                                   {{"tooth", 46}, {"values", {2, 2, 2}}}}),
               wrong_case_section("upper", "poc", "palatal",
                                  {{{"tooth", 26}, {"values", {4, 4, 4}}},
                                   {{"tooth", 27}, {"values", {3, 3, 3}}, {"bleeding", {"distopalatal"}}},
                                   {{"tooth", 26}, {"values", {5, 5, 5}}, {"bleeding", {"midpalatal"}}}})}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A popup in front of the patient file as the run starts is Exact's front window, and so the
// run's window: the run stops with the popup message and touches nothing.
TEST_F(PerioRun, APopupInFrontAtTheStartIsNamedAndNothingIsTyped) {
    open_exact({.start = exact::Screen::perio_page, .popup = "Medical Alert"});
    ASSERT_FALSE(start_perio(full_dictated_chart({})).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["success"], false);
    EXPECT_EQ(done->payload["error"],
              "Step execution failed: Close \"Medical Alert\" in EXACT, then try perio charting again.");
    EXPECT_EQ(exact_app_->screen(), exact::Screen::perio_page);
    EXPECT_NE(exact_app_->popup(), platform::kNoWindow);
    EXPECT_TRUE(sim_->input_journal().empty());
    EXPECT_TRUE(exact_app_->saved_charts().empty());
}

// The program cannot see Exact's missing teeth: it moves its pointer by the dictated ones. When
// Exact knows a missing tooth that the dictation does not name, Exact's cursor passes over it by
// itself while the program still types that tooth, so from there on every value lands one
// present tooth further on, and the run still reports success. This pins that chart.
TEST_F(PerioRun, ToothMissingOnlyInExactShiftsTheLaterTeethOntoTheirNeighbours) {
    open_exact(exact::Screen::perio_page, {16});
    const json chart = {
        {"sections",
         {{{"jaw", "upper"}, {"type", "poc"}, {"location", "buccal"},
           {"measurements", {{{"tooth", 17}, {"values", {1, 2, 3}}},
                             {{"tooth", 16}, {"values", {4, 5, 6}}, {"bleeding", {"midbuccal"}}},
                             {{"tooth", 15}, {"values", {7, 8, 9}}},
                             {{"tooth", 14}, {"values", {2, nullptr, 3}}}}}}}},
        {"mobility",
         {{{"jaw", "upper"}, {"measurements", {{{"tooth", 17}, {"grade", 1}}, {{"tooth", 16}, {"grade", 2}},
                                               {{"tooth", 15}, {"grade", 3}}}}}}},
        {"missing_teeth", json::array()},
    };
    ASSERT_FALSE(start_perio(chart).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.") << done->payload.dump();

    exact::PerioChart shifted = exact::empty_chart(exact::Patient{"Smith", "Jane", "14/03/1975"});
    auto& pocket = shifted.row(exact::Jaw::upper, exact::Side::buccal, exact::RowKind::pocket).teeth;
    pocket[17] = {exact::Site{.value = 1}, exact::Site{.value = 2}, exact::Site{.value = 3}};
    pocket[15] = {exact::Site{.value = 4}, exact::Site{.value = 5, .bleeding = true}, exact::Site{.value = 6}};
    pocket[14] = {exact::Site{.value = 7}, exact::Site{.value = 8}, exact::Site{.value = 9}};
    pocket[13] = {exact::Site{.value = 2}, exact::Site{}, exact::Site{.value = 3}};
    shifted.mobility(exact::Jaw::upper) = {{17, "1"}, {15, "2"}, {14, "3"}};
    const auto saved = exact_app_->saved_charts();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(chart_differences(saved[0], shifted), std::vector<std::string>{});
}

TEST_F(PerioRun, NoMeasurementsLeavesExactAlone) {
    open_exact(exact::Screen::other_tab);
    ASSERT_FALSE(start_perio(json{{"sections", json::array()}, {"warnings", {"nothing charted"}}}).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["result"], "No perio measurements detected in this appointment.") << done->payload.dump();
    EXPECT_EQ(exact_app_->screen(), exact::Screen::other_tab);
    EXPECT_TRUE(exact_app_->saved_charts().empty());
    EXPECT_TRUE(sim_->input_journal().empty());
}

TEST_F(PerioRun, CancelInTheMiddleOfARowStopsAfterTheCurrentTooth) {
    open_exact(exact::Screen::perio_page);
    const json chart = full_dictated_chart({});
    const auto events = run_cancelled_at_tooth_16(chart, exact::Side::palatal);
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["error"], "Cancelled");
    // The row ends before its next tooth and releases its reader; nothing else is typed.
    ASSERT_TRUE(eventually([&] { return sim_->live_uia_objects() == 0; }));
    const auto now = exact_app_->dialog_chart();
    ASSERT_TRUE(now);
    const auto& palatal = now->row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth;
    EXPECT_EQ(palatal.size(), 3u);  // 18, 17 and the whole of 16
    EXPECT_EQ(palatal.at(16),
              expected_chart(chart, {}).row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::pocket).teeth.at(16));
    EXPECT_TRUE(now->row(exact::Jaw::upper, exact::Side::palatal, exact::RowKind::recession).teeth.empty());
    EXPECT_TRUE(now->mobility(exact::Jaw::lower).empty());
    EXPECT_TRUE(exact_app_->saved_charts().empty());
    EXPECT_TRUE(no_more_events());
}

// The cancelled run's rows stay in the dialog; the next run finds them there, types nothing and
// saves nothing, rather than add its own rows and save the mix.
TEST_F(PerioRun, ARunAfterACancelledOneLeavesTheDialogItsRowsAlone) {
    open_exact(exact::Screen::perio_page);
    const auto cancelled = run_cancelled_at_tooth_16(full_dictated_chart({}), exact::Side::buccal);
    ASSERT_NE(completion(cancelled), nullptr);
    EXPECT_EQ(completion(cancelled)->payload["error"], "Cancelled");
    ASSERT_TRUE(eventually([&] { return sim_->live_uia_objects() == 0; }));
    const auto left = exact_app_->dialog_chart();
    ASSERT_TRUE(left);
    const std::size_t keys = exact_app_->keys_received();

    // Started once the cancelled run's task has ended and given the desktop back.
    const json second = {{"sections",
                          {{{"jaw", "lower"}, {"type", "poc"}, {"location", "buccal"},
                            {"measurements", {{{"tooth", 46}, {"values", {3, 2, 3}}}}}}}}};
    ASSERT_TRUE(eventually([&] { return call("start_workflow", perio_args(second)).ok; }));
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["success"], false);
    EXPECT_EQ(done->payload["error"],
              "Step execution failed: The Add Perio Chart dialog in EXACT still holds values from an earlier run. Close "
              "it without saving, then try perio charting again.");
    EXPECT_EQ(exact_app_->keys_received(), keys);
    EXPECT_EQ(chart_differences(*exact_app_->dialog_chart(), *left), std::vector<std::string>{});
    EXPECT_TRUE(exact_app_->saved_charts().empty());
}

// OK that Exact cannot carry out (the chart file cannot be written) leaves Exact's message in
// front of the dialog, which still holds the chart; the run reports the failure.
TEST_F(PerioRun, ASaveThatExactRefusesFailsTheRun) {
    open_exact({.start = exact::Screen::perio_page, .chart_file = "/dev/full"});
    const json chart = full_dictated_chart({});
    ASSERT_FALSE(start_perio(chart).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["success"], false);
    EXPECT_EQ(done->payload["error"],
              "Step execution failed: EXACT didn't save the perio chart (it shows \"Perio chart not saved\"). The "
              "chart is still in the Add Perio Chart dialog: close EXACT's message, then save it there.");
    EXPECT_TRUE(exact_app_->saved_charts().empty());
    ASSERT_NE(exact_app_->popup(), platform::kNoWindow);
    const auto held = exact_app_->dialog_chart();
    ASSERT_TRUE(held);
    EXPECT_EQ(chart_differences(*held, expected_chart(chart, {})), std::vector<std::string>{});
}

// One upper buccal pocket row: the run's keys end with the Right presses of tooth 28.
const json kOneRowChart = {{"sections",
                            {{{"jaw", "upper"}, {"type", "poc"}, {"location", "buccal"},
                              {"measurements", {{{"tooth", 16}, {"values", {3, 2, 3}}}}}}}}};

class PerioRunAroundOk : public PerioRun {
protected:
    // The keys the dialog takes in a plain run of the chart (the journal's keys; the
    // navigation only clicks).
    std::size_t keys_of_a_run(const json& chart) {
        open_exact(exact::Screen::perio_page);
        run_until_saved(chart, {});
        EXPECT_TRUE(eventually([&] { return run_gone(); }));
        std::size_t keys = 0;
        for (const auto& token : testing::key_tokens(sim_->input_journal())) keys += token == "click" ? 0 : 1;
        sim_->destroy_window(exact_app_->main_window());
        open_exact(exact::Screen::perio_page);
        return keys;
    }

    // Runs `action` under the desktop's lock on the typing thread as the run's last key goes out.
    void at_last_key(std::size_t keys, std::function<void()> action) {
        auto app = exact_app_;
        auto fired = std::make_shared<bool>(false);
        sim_->set_insert_policy([app, keys, action = std::move(action), fired](std::size_t, std::uint32_t count) {
            if (!*fired && app->keys_received() + 1 == keys) {
                *fired = true;
                action();
            }
            return count;
        });
    }

    // An action that holds the thread it runs on until the test has cancelled the run.
    struct Hold {
        std::shared_ptr<std::promise<void>> reached = std::make_shared<std::promise<void>>();
        std::shared_ptr<std::promise<void>> resume = std::make_shared<std::promise<void>>();
        std::function<void()> action() const {
            return [reached = reached, resumed = resume->get_future().share()] {
                reached->set_value();
                resumed.wait_for(std::chrono::seconds(10));
            };
        }
    };

    // Waits for the hold, cancels the run, lets it go on; the cancel's reply.
    framework::ReplyValue cancel_at(Hold& hold, const std::string& id) {
        EXPECT_EQ(hold.reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto reply = call("cancel_workflow", {{"executionId", id}});
        hold.resume->set_value();
        return reply;
    }

    // The run has gone and given the desktop back, so that the next one may start: the lease
    // goes with the run's task, a little after its completion and its registry entry.
    bool run_gone() const { return executions_->active() == 0 && !system::desktop::desktop_leased(); }

    // Every event up to the completion holds one completion, the last.
    const Event* only_completion(const std::vector<Event>& events) {
        std::size_t completions = 0;
        for (const auto& e : events) completions += e.name == "workflow:complete" ? 1 : 0;
        EXPECT_EQ(completions, 1u);
        EXPECT_TRUE(no_more_events());
        return completion(events);
    }
};

// A cancel from the OK click on finds the run as if it had ended: Exact saves, the run reports
// the save, the cancel replies null. One that comes before the click still cancels, and nothing
// is saved.
TEST_F(PerioRunAroundOk, ACancelFromTheOkClickOnLeavesTheRunItsSave) {
    const std::size_t keys = keys_of_a_run(kOneRowChart);
    enum class At { BeforeTheClick, InTheClick, InTheConfirmation, AfterTheEnd };
    for (const At at : {At::BeforeTheClick, At::InTheClick, At::InTheConfirmation, At::AfterTheEnd}) {
        SCOPED_TRACE(static_cast<int>(at));
        Hold hold;
        auto sim = sim_.shared();
        auto app = exact_app_;
        switch (at) {
            case At::BeforeTheClick:  // the first look at the desktop after the last key's pause
                at_last_key(keys, [sim, action = hold.action()] { sim->after(std::chrono::milliseconds(1), action); });
                break;
            case At::InTheClick: {
                // OK found by its tree but not as a live element: it is clicked with the mouse,
                // and the hold comes as the pointer moves onto it.
                auto clicking = std::make_shared<bool>(false);
                auto fired = std::make_shared<bool>(false);
                sim_->set_insert_policy([sim, app, keys, clicking, fired, action = hold.action()](std::size_t,
                                                                                                 std::uint32_t count) {
                    if (*clicking && !*fired) {
                        *fired = true;
                        action();
                    } else if (!*clicking && app->keys_received() + 1 == keys) {
                        *clicking = true;
                        sim->fail_create_condition(platform::PropertyId::name, platform::hr::invalid_arg);
                        sim->fail_element_from_point(platform::hr::invalid_arg);
                    }
                    return count;
                });
                break;
            }
            case At::InTheConfirmation:  // the first look at the desktop inside OK's pause: after it
                at_last_key(keys, [sim, action = hold.action()] { sim->after(std::chrono::milliseconds(150), action); });
                break;
            case At::AfterTheEnd: sim_->set_insert_policy(nullptr); break;
        }
        const std::string id = start_perio(kOneRowChart);
        std::optional<framework::ReplyValue> cancelled;
        if (at != At::AfterTheEnd) cancelled = cancel_at(hold, id);
        const auto events = events_until_complete();
        if (at == At::AfterTheEnd) cancelled = call("cancel_workflow", {{"executionId", id}});
        ASSERT_TRUE(cancelled);
        EXPECT_TRUE(cancelled->ok);
        EXPECT_TRUE(cancelled->value.is_null()) << cancelled->value.dump();
        const Event* done = only_completion(events);
        ASSERT_NE(done, nullptr);
        if (at == At::BeforeTheClick) {
            EXPECT_EQ(done->payload["error"], "Cancelled") << done->payload.dump();
            EXPECT_TRUE(exact_app_->saved_charts().empty());
        } else {
            EXPECT_EQ(done->payload["success"], true) << done->payload.dump();
            EXPECT_EQ(done->payload["result"], "Perio chart saved successfully.");
            expect_saved(kOneRowChart, {});
        }
        ASSERT_TRUE(eventually([&] { return run_gone() && sim_->live_uia_objects() == 0; }));
        sim_->fail_create_condition(platform::PropertyId::name, std::nullopt);
        sim_->fail_element_from_point(std::nullopt);
        sim_->destroy_window(exact_app_->main_window());
        open_exact(exact::Screen::perio_page);
    }
}

// The dialog gone after the last key and before OK: the run ends at once with a text that
// says nothing was saved, also when the dialog goes while OK is being looked for behind a
// message in front of it.
TEST_F(PerioRunAroundOk, ADialogClosedBeforeOkSaysNothingWasSaved) {
    const std::size_t keys = keys_of_a_run(kOneRowChart);
    enum class At { WithTheLastKey, AtTheOkStep, WhileOkIsSought };
    for (const At at : {At::WithTheLastKey, At::AtTheOkStep, At::WhileOkIsSought}) {
        SCOPED_TRACE(static_cast<int>(at));
        auto sim = sim_.shared();
        auto app = exact_app_;
        const auto close = [app] { app->close_dialog_after_keys(0); };
        switch (at) {
            case At::WithTheLastKey: exact_app_->close_dialog_after_keys(keys); break;
            case At::AtTheOkStep:  // the first look at the desktop after the last key's pause
                at_last_key(keys, [sim, close] { sim->after(std::chrono::milliseconds(1), close); });
                break;
            case At::WhileOkIsSought:
                at_last_key(keys, [sim, app, close] {
                    app->raise_popup("Medical Alert");
                    sim->after(std::chrono::seconds(1), close);
                });
                break;
        }
        ASSERT_FALSE(start_perio(kOneRowChart).empty());
        const auto events = events_until_complete();
        const Event* done = only_completion(events);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->payload["success"], false);
        EXPECT_EQ(done->payload["error"], "Step execution failed: EXACT's perio chart closed before it was saved. "
                                          "Nothing was saved; try perio charting again.");
        EXPECT_TRUE(exact_app_->saved_charts().empty());
        EXPECT_EQ(exact_app_->dialog(), platform::kNoWindow);
        sim_->set_insert_policy(nullptr);
        ASSERT_TRUE(eventually([&] { return run_gone(); }));
        sim_->destroy_window(exact_app_->main_window());
        open_exact(exact::Screen::perio_page);
    }
}

TEST_F(PerioRun, DialogClosedMidRowReportsAnIncompleteChart) {
    runtime::testing::ScopedRecordingLogger logger;
    open_exact(exact::Screen::perio_page);
    exact_app_->close_dialog_after_keys(100);
    ASSERT_FALSE(start_perio(full_dictated_chart({})).empty());
    const auto events = events_until_complete();
    const Event* done = completion(events);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->payload["success"], false);
    EXPECT_EQ(done->payload["error"], "Step execution failed: " + std::string(kChartClosedText));
    EXPECT_TRUE(exact_app_->saved_charts().empty());
    EXPECT_TRUE(no_more_events());
    bool logged = false;
    for (const auto& line : logger->lines()) {
        logged |= line.level == log::Level::Info && line.message.starts_with("[Perio] row pane gone (automation_id=");
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kelo::workflow::perio
