/*
 * Checks which keys a perio chart row sends, in what order and with what pauses. The first tests
 * call the pure rules directly: site order, the strokes for one tooth and the next tooth to visit.
 * The rest run whole measurement or mobility jobs against a simulated dialog and read the result
 * back from its input journal as tokens. There a row clicks its pane, steps past a missing first
 * tooth, then walks the chart order, and hooks on the key presses or the input calls bring in
 * cancellation, vanished panes and refused input midway.
 */
#include "workflow/perio/keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/test_support.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "workflow/perio/key_journal.hpp"

namespace kelo::workflow::perio {
namespace {

using testing::joined_tokens;
using testing::key_tokens;

// The count must not be negative, since the cast would turn it into a huge size. Rows are spelled
// as teeth times three sites, so 14 * 3 is fourteen teeth without readings.
std::string rights(int count) {
    std::vector<std::string> r(static_cast<std::size_t>(count), "R");
    return fmt::format("{}", fmt::join(r, " "));
}

// The values stand in typing order, not by anatomical name: for tooth 16 buccal, a is the
// distobuccal site and c the mesiobuccal one. nullopt is a site without a reading.
ToothSiteData sites(std::optional<std::int8_t> a, std::optional<std::int8_t> b, std::optional<std::int8_t> c,
                    std::vector<std::string> bleeding = {}, std::vector<std::string> suppuration = {}) {
    return ToothSiteData{{a, b, c}, std::move(bleeding), std::move(suppuration)};
}

// A stroke without text shows as "R", so a value of 12 reads "+ 2": two strokes, not one.
std::string stroke_text(const std::vector<KeyStroke>& strokes) {
    std::vector<std::string> out;
    for (const auto& s : strokes) out.push_back(s.text ? std::string(1, *s.text) : "R");
    return fmt::format("{}", fmt::join(out, " "));
}

// --- pure rules ------------------------------------------------------------------------------

TEST(PerioKeys, SiteNamesFollowTheToothSide) {
    struct Case {
        std::uint8_t tooth;
        const char* location;
        std::array<std::string, 3> names;
    };
    // Teeth in the 10s and 40s run from distal to mesial, those in the 20s and 30s from mesial to
    // distal. Both ends of the quadrants are sampled, because the order flips at the midline
    // between 11 and 21 and between 41 and 31.
    const std::vector<Case> cases = {
        {16, "buccal", {"distobuccal", "midbuccal", "mesiobuccal"}},
        {11, "palatal", {"distopalatal", "midpalatal", "mesiopalatal"}},
        {21, "buccal", {"mesiobuccal", "midbuccal", "distobuccal"}},
        {24, "palatal", {"mesiopalatal", "midpalatal", "distopalatal"}},
        {48, "lingual", {"distolingual", "midlingual", "mesiolingual"}},
        {41, "buccal", {"distobuccal", "midbuccal", "mesiobuccal"}},
        {31, "lingual", {"mesiolingual", "midlingual", "distolingual"}},
        {38, "buccal", {"mesiobuccal", "midbuccal", "distobuccal"}},
    };
    for (const auto& c : cases) EXPECT_EQ(site_names(c.tooth, c.location), c.names) << int(c.tooth) << " " << c.location;
}

TEST(PerioKeys, SiteValuesFromMinusTenToTwenty) {
    // Index 0 is -10, index 30 is 20.
    const std::vector<std::string> expected = {
        "R",   "- 9", "- 8", "- 7", "- 6", "- 5", "- 4", "- 3", "- 2", "- 1", "0",   "1",   "2",   "3",   "4", "5",
        "6",   "7",   "8",   "9",   "+ 0", "+ 1", "+ 2", "+ 3", "+ 4", "+ 5", "+ 6", "+ 7", "+ 8", "+ 9", "R",
    };
    for (int value = -10; value <= 20; ++value) {
        // The value goes in the third site; the two empty sites before it give one Right each,
        // which the code below strips off. For 12 the strokes are "R R + 2", leaving "+ 2".
        const auto keys = measured_tooth_keys(16, sites(std::nullopt, std::nullopt, static_cast<std::int8_t>(value)), "buccal");
        ASSERT_GE(keys.strokes.size(), 2u);
        const std::vector<KeyStroke> last_site(keys.strokes.begin() + 2, keys.strokes.end());
        EXPECT_EQ(stroke_text(last_site), expected[static_cast<std::size_t>(value + 10)]) << value;
        // The flag is true just for values that produce digits. At -10 and 20 the site falls back
        // to a Right, as if it had no reading.
        EXPECT_EQ(keys.last_site_typed_value, value >= -9 && value <= 19) << value;
    }
    // The ends of the 8-bit range matter because negating -128 does not fit back into eight bits.
    // Such a value must give a plain Right and leave the other two sites unaffected.
    for (std::int8_t out_of_range : {std::int8_t{-128}, std::int8_t{25}, std::int8_t{127}}) {
        EXPECT_EQ(stroke_text(measured_tooth_keys(16, sites(out_of_range, 1, 2), "buccal").strokes), "R 1 2");
    }
}

TEST(PerioKeys, WorkedExampleWithMarkersAndPauses) {
    // Tooth 16 buccal reads distal, middle, mesial, so suppuration goes with the 3 and bleeding
    // with the -2. A marker comes before its site's value, and a sign before its digit.
    const auto keys = measured_tooth_keys(16, sites(3, -2, 12, {"midbuccal"}, {"distobuccal"}), "buccal");
    EXPECT_EQ(stroke_text(keys.strokes), "s 3 b - 2 + 2");
    EXPECT_TRUE(keys.last_site_typed_value);
    std::vector<std::uint32_t> pauses;
    for (const auto& s : keys.strokes) pauses.push_back(s.pause_ms);
    // One pause per stroke, in the order "s 3 b - 2 + 2": the two signs wait 30 ms, everything
    // else 100.
    EXPECT_EQ(pauses, (std::vector<std::uint32_t>{100, 100, 100, 30, 100, 30, 100}));
    EXPECT_EQ(keys.strokes[1].failure, "Failed to type digit 3");
    EXPECT_EQ(keys.strokes[2].failure, "Failed to press 'b' for bleeding");
    EXPECT_EQ(keys.strokes[0].failure, "Failed to press 's' for suppuration");
}

TEST(PerioKeys, MarkersMatchSiteNamesExactlyAndOnce) {
    const auto keys = measured_tooth_keys(
        16, sites(std::nullopt, std::nullopt, std::nullopt, {"Distobuccal", "mesiobuccal", "mesiobuccal", "midpalatal"}),
        "buccal");
    // "Distobuccal" differs in case and "midpalatal" belongs to the other side, so neither gives a
    // key. The repeated "mesiobuccal" gives a single b, followed by the Right of the empty site.
    EXPECT_EQ(stroke_text(keys.strokes), "R R b R");
    // A marker typed at the last site does not count as a typed value.
    EXPECT_FALSE(keys.last_site_typed_value);
}

TEST(PerioKeys, NextEligibleTooth) {
    struct Case {
        std::uint8_t tooth;
        std::vector<std::uint8_t> missing;
        std::optional<std::uint8_t> next;
    };
    // Missing teeth are skipped over, so 17 with 16 and 15 gone leads to 14. Running out of the
    // order and starting from a tooth outside it both give nullopt.
    const std::vector<Case> cases = {
        {18, {}, 17},
        {11, {}, 21},
        {17, {16, 15}, 14},
        {27, {}, 28},
        {27, {28}, std::nullopt},
        {28, {}, std::nullopt},  // the last tooth of the row
        {19, {}, std::nullopt},  // not in the order
        {18, {17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_eligible_tooth(CHART_ORDER_UPPER, c.tooth, c.missing), c.next) << int(c.tooth);
    }
    EXPECT_EQ(next_eligible_tooth(CHART_ORDER_LOWER, 41, std::vector<std::uint8_t>{31}), 32);
    // Comparing addresses shows that the shared table itself is returned. The match is
    // case-sensitive, and a jaw other than exactly "upper" gets the lower order.
    EXPECT_EQ(&chart_order_for("upper"), &CHART_ORDER_UPPER);
    EXPECT_EQ(&chart_order_for("Upper"), &CHART_ORDER_LOWER);
}

// --- rows typed on a dialog of one pane ------------------------------------------------------

class RowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Rectangles are left, top, right, bottom. The two panes differ in position and automation
        // id, so the cursor checks can tell which one a row clicked.
        window_ = sim_->add_window({.title = "Add Perio Chart", .rect = {0, 0, 1200, 800}});
        pane_ = &sim_->root(window_).add("pane").set_automation_id("32010").set_rect({100, 200, 700, 240});
        mobility_ = &sim_->root(window_).add("pane").set_automation_id("32024").set_rect({100, 300, 700, 330});
    }

    RowResult row(ToothMap teeth, std::vector<std::uint8_t> missing = {}, std::string jaw = "upper",
                  std::string location = "buccal") {
        PerioRowJob job{window_, "32010", std::move(teeth), std::move(location), std::move(jaw), std::move(missing),
                        cancelled_};
        return job();
    }
    RowResult mobility(GradeMap grades, std::vector<std::uint8_t> missing = {}, std::string jaw = "upper") {
        MobilityRowJob job{window_, "32024", std::move(grades), std::move(jaw), std::move(missing), cancelled_};
        return job();
    }
    // The tokens of the input sent since the journal held `from` entries.
    std::string keys(std::size_t from = 0) const {
        const auto journal = sim_->input_journal();
        return joined_tokens({journal.begin() + static_cast<std::ptrdiff_t>(from), journal.end()});
    }
    // Runs `act` under the desktop's lock after the n-th key press reached the dialog.
    void after_keys(int n, std::function<void()> act) {
        // The counter is shared because the handler's captures are const, while the pointed-to
        // count can still change. Only key-down events count, and the equality makes act run once.
        auto count = std::make_shared<int>(0);
        sim_->root(window_).on_key([count, n, act](sim::desktop::Element&, const sim::desktop::KeyEvent& e) {
            if (e.down && ++*count == n) act();
            return false;
        });
    }

    sim::desktop::ScopedDesktop sim_;
    platform::Hwnd window_ = platform::kNoWindow;
    sim::desktop::Element* pane_ = nullptr;
    sim::desktop::Element* mobility_ = nullptr;
    // Each job gets a copy of this shared pointer, so a store made during a row is seen by the job
    // already running.
    CancelFlag cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RowFixture, MeasurementRowKeys) {
    struct Case {
        const char* name;
        ToothMap teeth;
        std::vector<std::uint8_t> missing;
        std::string jaw;
        std::string expected;
    };
    // Each tooth without readings takes three Rights. A missing first tooth also takes three, to
    // step off the anchor, but a later missing tooth sends nothing: with 17 missing, 18 and 16
    // follow each other directly and 13 teeth remain. If no tooth is left after the anchor, the
    // row ends after those three.
    const std::vector<Case> cases = {
        {"empty map", {}, {}, "upper", "click " + rights(48)},
        {"tooth outside the order", {{19, sites(1, 2, 3)}}, {}, "upper", "click " + rights(48)},
        {"missing anchor", {{17, sites(1, 2, 3)}}, {18}, "upper", "click " + rights(3) + " 1 2 3 " + rights(14 * 3)},
        {"every tooth missing", {{16, sites(1, 2, 3)}},
         {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28}, "upper", "click " + rights(3)},
        {"missing and measured", {{18, sites(1, 1, 1)}, {17, sites(2, 2, 2)}, {16, sites(3, 3, 3)}}, {17}, "upper",
         "click 1 1 1 3 3 3 " + rights(13 * 3)},
        {"lower order for any other jaw", {{48, sites(4, 5, 6)}, {38, sites(1, std::nullopt, 13)}}, {}, "Lower",
         "click 4 5 6 " + rights(14 * 3) + " 1 R + 3"},
    };
    for (const auto& c : cases) {
        // The cases share one desktop whose journal keeps growing, so each compares only the
        // entries added after this point.
        const std::size_t from = sim_->input_journal().size();
        EXPECT_TRUE(row(c.teeth, c.missing, c.jaw)) << c.name;
        EXPECT_EQ(keys(from), c.expected) << c.name;
    }
}

TEST_F(RowFixture, AnchorClickAndPauses) {
    ASSERT_TRUE(row({{17, sites(std::nullopt, -2, 12)}}, {18}));
    const auto tokens = key_tokens(sim_->input_journal(), true);
    // The click at (left + 5, top + height / 2); 500 ms later the bootstrap presses, 50 ms apart;
    // a site without a value waits 100 ms, a sign 30 ms before its digit (plus the typing call's own 10 ms).
    ASSERT_GE(tokens.size(), 9u);
    // The fourth R is tooth 17's empty first site; the three before it step over missing tooth 18.
    // In "++110" the first plus is the typed sign and the rest is its gap: 100 ms after the
    // previous digit plus 10 for the typing call.
    EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.begin() + 9),
              (std::vector<std::string>{"click", "R+500", "R+50", "R+50", "R+50", "-+100", "2+40", "++110", "2+40"}));
    EXPECT_EQ(sim_->cursor().x, 105);
    EXPECT_EQ(sim_->cursor().y, 220);
}

TEST_F(RowFixture, MobilityRowKeys) {
    // Missing teeth get one Right each, the anchor's bootstrap one Right too; grades of ten or
    // more are typed as "-".
    ASSERT_TRUE(mobility({{17, 0}, {16, 12}, {14, 3}, {21, 9}}, {18, 15}));
    // Tooth 18 gives the opening R, 17 the 0 and 16 the "-" for grade 12. Missing 15 sends no key,
    // so 14's 3 comes next; then 13, 12 and 11 take one Right each, 21 its 9, and 22 to 28 the
    // last seven.
    EXPECT_EQ(keys(), "click R 0 - 3 " + rights(3) + " 9 " + rights(7));
    // The mobility row clicks 10 pixels in from the left edge, where the measurement row uses 5;
    // both aim at half the height.
    EXPECT_EQ(sim_->cursor().x, 110);
    EXPECT_EQ(sim_->cursor().y, 315);
}

TEST_F(RowFixture, PaneMissingAtTheStart) {
    pane_->remove();
    EXPECT_EQ(row({}).error(), "Perio row pane not found: automation_id=32010");
    mobility_->remove();
    EXPECT_EQ(mobility({}).error(), "Mobility row not found: automation_id=32024");
    // A missing pane is found before the click, so the dialog receives no input at all.
    EXPECT_EQ(keys(), "");
}

TEST_F(RowFixture, CancelledBeforeTheRowSendsNothing) {
    cancelled_->store(true);
    EXPECT_EQ(row({{18, sites(1, 2, 3)}}).error(), Cancelled{});
    EXPECT_EQ(mobility({{18, 1}}).error(), Cancelled{});
    // The journal itself is checked rather than its tokens, because a pointer move would leave an
    // entry without a token.
    EXPECT_TRUE(sim_->input_journal().empty());
}

TEST_F(RowFixture, CancelTakesEffectBeforeTheNextTooth) {
    // The flag is set during tooth 18's second key, yet its third is still sent: cancellation is
    // looked at between teeth, so a tooth is never left half typed.
    after_keys(2, [this] { cancelled_->store(true); });
    EXPECT_EQ(row({{18, sites(1, 2, 3)}, {17, sites(4, 5, 6)}}).error(), Cancelled{});
    EXPECT_EQ(keys(), "click 1 2 3");
}

TEST_F(RowFixture, PaneGoneMidRowIsAnIncompleteChart) {
    runtime::testing::ScopedRecordingLogger logger;
    // The fourth key is the first of tooth 17. The row finishes 5 and 6, finds the pane gone
    // before tooth 16 and stops there.
    after_keys(4, [this] { pane_->remove(); });
    EXPECT_EQ(row({{18, sites(1, 2, 3)}, {17, sites(4, 5, 6)}, {16, sites(7, 8, 9)}}).error(), kChartClosedText);
    EXPECT_EQ(keys(), "click 1 2 3 4 5 6");
    bool logged = false;
    for (const auto& line : logger->lines()) {
        logged |= line.level == log::Level::Info && line.message == "[Perio] row pane gone (automation_id=32010), stopping fill";
    }
    EXPECT_TRUE(logged);
}

TEST_F(RowFixture, UnreadableTreeMidRowIsAnIncompleteChart) {
    runtime::testing::ScopedRecordingLogger logger;
    auto* desktop = &sim_.desktop();
    // The lookup starts failing after tooth 18's single key, so tooth 17 is not typed. The caller
    // gets the same text as for a vanished pane, and only the log tells them apart: a warning
    // here, an info line there.
    after_keys(1, [desktop] { desktop->fail_element_from_handle(platform::hr::fail); });
    EXPECT_EQ(mobility({{18, 1}, {17, 2}}).error(), kChartClosedText);
    EXPECT_EQ(keys(), "click 1");
    bool logged = false;
    for (const auto& line : logger->lines()) {
        logged |= line.level == log::Level::Warn && line.message.find("automation_id=32024") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(RowFixture, InputFailuresNameTheKey) {
    // Each row's first two calls (pointer move, click) go through; every later one is refused.
    auto first_call = std::make_shared<std::atomic<std::size_t>>(0);
    // Returning 0 means no event of that call was inserted. Letting two calls through gets each
    // row past its click, so the error comes from its first key.
    sim_->set_insert_policy([first_call](std::size_t call, std::uint32_t count) {
        return call < *first_call + 2 ? count : 0u;
    });
    const auto next_row = [&] {
        const auto journal = sim_->input_journal();
        // Moves the allowance to one past the last journaled call, so it must run before each row;
        // otherwise the next row would fail at its click.
        first_call->store(journal.empty() ? 0 : journal.back().call + 1);
    };
    next_row();
    EXPECT_EQ(row({{18, sites(3, 2, 1)}}).error(), "Failed to type digit 3: Input simulation failed: Failed to type text");
    next_row();
    EXPECT_EQ(row({{18, sites(std::nullopt, 2, 1)}}).error(),
              "Failed to press Right arrow: Input simulation failed: Failed to press key");
    next_row();
    // With no readings and tooth 18 missing, the refused key is the Right that steps off the
    // anchor, and it reports the same text as an empty site.
    EXPECT_EQ(row({}, {18}).error(), "Failed to press Right arrow: Input simulation failed: Failed to press key");
    next_row();
    EXPECT_EQ(mobility({{18, 4}}).error(), "Failed to type mobility digit 4: Input simulation failed: Failed to type text");
    next_row();
    EXPECT_EQ(mobility({{18, 14}}).error(), "Failed to type '-': Input simulation failed: Failed to type text");
    // From here the click is refused too, which gives each kind of row its own message. Only the
    // prefix is compared, leaving the underlying reason open.
    sim_->refuse_input();
    EXPECT_TRUE(row({}).error().text().starts_with("Failed to click row pane: Input simulation failed: "));
    EXPECT_TRUE(mobility({}).error().text().starts_with("Failed to click mobility row: Input simulation failed: "));
}

}  // namespace
}  // namespace kelo::workflow::perio
