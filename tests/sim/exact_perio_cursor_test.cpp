// How the dialog's rows take keys: tables of key sequences and what they store.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exact_perio_fixture.hpp"
#include "sim/exact/perio_cursor.hpp"

namespace kelo::sim::exact::testing {
namespace {

// Keys written as text: digits, "-", "+", "b", "s", and ">" for Right.
std::vector<RowKey> keys_of(const std::string& text) {
    std::vector<RowKey> keys;
    for (char c : text) {
        sim::desktop::KeyEvent event;
        if (c == '>') {
            // 0x27 is the virtual key of the right arrow. The other characters travel as Unicode
            // units, the way typed text arrives.
            event.virtual_key = 0x27;
        } else {
            event.unicode = true;
            event.unit = static_cast<char16_t>(c);
        }
        auto key = row_key_of(event);
        // A character that is no row key fails the test but is left out, so the rest of the
        // sequence still runs.
        EXPECT_TRUE(key) << c;
        if (key) keys.push_back(*key);
    }
    return keys;
}

// "18:3,1,_ 16:5,_,_": the teeth with a value, in tooth number order, "_" for a site without.
std::string values_text(const std::map<std::uint8_t, ToothSites>& teeth) {
    std::string out;
    // The map sorts by tooth number, so 16 is printed before 18 although the upper row starts at
    // 18.
    for (const auto& [tooth, sites] : teeth) {
        if (!out.empty()) out += ' ';
        out += std::to_string(tooth) + ':';
        for (std::size_t i = 0; i < 3; ++i) {
            if (i > 0) out += ',';
            // The test is for a stored value, not for a nonzero one: a depth of 0 prints as "0",
            // not as "_".
            out += sites[i].value ? std::to_string(*sites[i].value) : "_";
        }
    }
    return out;
}

// "17.0": the tooth and site under the cursor; "end" once it has left the row.
std::string cursor_text(const MeasurementCursor& row) {
    if (!row.cell()) return "end";
    // Each tooth takes three cells in a row, so cell 5 is the last site of the second tooth,
    // "17.2" in the upper row.
    return std::to_string(row.tooth_at(*row.cell())) + "." + std::to_string(*row.cell() % 3);
}

// Each case clicks the first cell, plays its keys and compares both what was stored and where the
// cursor stopped. The cursor matters as much as the values, since the next key would land there.
TEST(SimExactRowKeys, MeasurementRowsStoreValuesAndMoveAsTheEntryExpects) {
    struct Case {
        const char* label;
        Jaw jaw;
        std::set<std::uint8_t> missing;
        std::string keys;  // after the anchor click
        std::string stored;
        std::string cursor;
    };
    // Plus adds ten, and of two prefixes the later counts: "-+5" stores 15. With 18 and 17
    // missing, ">>>5" walks the sites of 18, passes over 17 and stores 5 on 16. With 27 and 28
    // missing, 14 teeth remain, so 14 * 3 Rights leave the row. In the lower row 7 * 3 Rights go
    // from 48 to the first site of 41; "1>>2" then fills that site and the first one of 31.
    const std::vector<Case> cases{
        {"digits move one site each", Jaw::upper, {}, "312", "18:3,1,2", "17.0"},
        {"prefixes: minus, plus, the later wins", Jaw::upper, {}, "-2+0-+5", "18:-2,10,15", "17.0"},
        {"Right skips a site and drops the prefix", Jaw::upper, {}, ">->4", "18:_,_,4", "17.0"},
        {"markers stay on the site", Jaw::upper, {}, "bs3", "18:3,_,_", "18.1"},
        {"the anchor tooth missing: three Rights step over it", Jaw::upper, {18, 17}, ">>>5", "16:5,_,_", "16.1"},
        {"a missing anchor takes no digit", Jaw::upper, {18}, "9", "", "18.0"},
        {"off a tooth's last site over missing teeth", Jaw::lower, {47, 46}, "12>4", "45:4,_,_ 48:1,2,_", "45.1"},
        {"a digit on a last site also passes over them", Jaw::upper, {17}, "1234", "16:4,_,_ 18:1,2,3", "16.1"},
        {"the row ends after the last present tooth", Jaw::upper, {27, 28}, std::string(14 * 3, '>') + "1", "", "end"},
        {"keys past the end are ignored", Jaw::lower, {}, std::string(48, '>') + "123", "", "end"},
        {"the midline is just the next tooth", Jaw::lower, {}, std::string(7 * 3, '>') + "1>>2", "31:2,_,_ 41:1,_,_", "31.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh cursor per case keeps values and a pending prefix from leaking into the next
        // one.
        MeasurementCursor row(c.jaw, c.missing);
        row.click(0);
        for (const RowKey& key : keys_of(c.keys)) row.key(key);
        EXPECT_EQ(values_text(row.entered()), c.stored);
        EXPECT_EQ(cursor_text(row), c.cursor);
    }
}

TEST(SimExactRowKeys, MarkersBelongToTheSiteUnderTheCursor) {
    MeasurementCursor row(Jaw::upper, {});
    // Cells count from 0, three to a tooth, so cell 3 follows the three sites of 18.
    row.click(3);  // tooth 17, first site
    // s and 3 fill the first site and the digit moves on; b and -2 fill the second, b and +2 the
    // third. A marker typed before the digit therefore belongs to the same site as that digit.
    for (const RowKey& key : keys_of("s3b-2b+2")) row.key(key);
    const auto teeth = row.entered();
    // Stops the test here if 17 is absent, because at() below would throw.
    ASSERT_EQ(teeth.count(17), 1u);
    EXPECT_EQ(teeth.at(17)[0], (Site{3, false, true}));
    EXPECT_EQ(teeth.at(17)[1], (Site{-2, true, false}));
    EXPECT_EQ(teeth.at(17)[2], (Site{12, true, false}));
    // Sites count along the row, not from the midline: index 0 is distal on 17, before the
    // midline, but mesial on 24, after it. On 36, also after it, index 2 is the distal one.
    EXPECT_EQ(site_name(17, 0, Side::buccal), "distobuccal");
    EXPECT_EQ(site_name(24, 0, Side::palatal), "mesiopalatal");
    EXPECT_EQ(site_name(36, 2, Side::lingual), "distolingual");
}

TEST(SimExactRowKeys, MobilityRowsStoreGradesAndMoveAsTheEntryExpects) {
    struct Case {
        const char* label;
        Jaw jaw;
        std::set<std::uint8_t> missing;
        std::string keys;
        // Grades are kept as text because "-" is stored beside the digits.
        std::map<std::uint8_t, std::string> stored;
        std::optional<std::uint8_t> cursor_tooth;
    };
    // A mobility row has one cell per tooth, and its Right differs from that of the measurement
    // rows: from a present tooth it stops on a missing neighbour. With 17 and 16 missing, ">>3"
    // goes 18, 17, 15 and stores 3 on 15. A grade does skip missing teeth: with 17 missing, "2" on
    // 18 moves to 16. With 38 missing, 14 Rights reach 37, and the grade stored there ends the
    // row.
    const std::vector<Case> cases{
        {"a grade moves to the next present tooth", Jaw::upper, {17}, "2", {{18, "2"}}, 16},
        {"\"-\" is an entry of its own", Jaw::upper, {}, "-1", {{18, "-"}, {17, "1"}}, 16},
        {"Right from a present tooth moves one cell, onto a missing one", Jaw::upper, {17, 16}, ">", {}, 17},
        {"Right from a missing tooth moves to the next present one", Jaw::upper, {17, 16}, ">>3", {{15, "3"}}, 14},
        {"a missing anchor: one Right", Jaw::lower, {48, 47}, ">0", {{46, "0"}}, 45},
        {"a missing tooth takes no grade", Jaw::lower, {48}, "4", {}, 48},
        {"the row ends after the last present tooth", Jaw::lower, {38}, std::string(14, '>') + "1", {{37, "1"}}, std::nullopt},
        {"keys past the end are ignored; + b s never count", Jaw::upper, {}, "+bs" + std::string(16, '>') + "5", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MobilityCursor row(c.jaw, c.missing);
        row.click(0);
        for (const RowKey& key : keys_of(c.keys)) row.key(key);
        EXPECT_EQ(row.entered(), c.stored);
        if (c.cursor_tooth) {
            // The cell is dereferenced next, so a cursor that has left the row must stop the test
            // first.
            ASSERT_TRUE(row.cell());
            EXPECT_EQ(teeth_of(c.jaw)[*row.cell()], *c.cursor_tooth);
        } else {
            EXPECT_FALSE(row.cell());
        }
    }
}

TEST(SimExactRowKeys, VirtualKeysCountLikeTypedCharacters) {
    struct Case {
        std::uint16_t virtual_key;
        std::optional<RowKey> key;
    };
    using K = RowKey::Kind;
    // Digits and plus also count from the numeric keypad, as 0x63 and 0x6B show. The left arrow,
    // 0x25, and letters without a meaning in the row give no key.
    for (const Case& c : {Case{0x27, RowKey{K::right}}, Case{'7', RowKey{K::digit, 7}}, Case{0x63, RowKey{K::digit, 3}},
                          Case{0xBD, RowKey{K::minus}}, Case{0x6B, RowKey{K::plus}}, Case{'B', RowKey{K::bleeding}},
                          Case{'S', RowKey{K::suppuration}}, Case{0x25, std::nullopt}, Case{'X', std::nullopt}}) {
        sim::desktop::KeyEvent event;
        event.virtual_key = c.virtual_key;
        EXPECT_EQ(row_key_of(event), c.key) << c.virtual_key;
        // The release of a key must give nothing, or one keystroke would be entered twice.
        event.down = false;
        EXPECT_EQ(row_key_of(event), std::nullopt);
    }
}

// The same rules, end to end: an anchor click and keys through SendInput into the dialog.
TEST_F(ExactPerioTest, KeysReachTheClickedPane) {
    // With palatal on top, a click aimed at the wrong pane would fill the palatal row, which is
    // checked to be empty at the end.
    open({.start = Screen::other_tab, .upper_top = Side::palatal, .missing_teeth = {18, 26}});
    navigate_to_rows();
    // 32010 is the upper buccal pocket row, below the palatal one with this setting.
    click_row("32010", 5);
    type(">>>s3b-2+2");  // 18 missing: step over it
    type("1>>");         // 16: one value, then two Rights
    click_row("32024", 10);
    // One Right is enough here, where the pocket row needed three: a mobility row has a single
    // cell for 18.
    type(">2");  // 18 missing: Right to 17, grade 2
    click_row("32025", 10);
    // 48 is present, so "-" is stored on the anchor tooth without a Right.
    type("-");
    const auto chart = exact_->dialog_chart();
    ASSERT_TRUE(chart);
    const auto& buccal = chart->row(Jaw::upper, Side::buccal, RowKind::pocket).teeth;
    // Teeth that were passed without a value have no entry: 18 and 15 are absent although the
    // cursor stood on both.
    ASSERT_EQ(buccal.size(), 2u);
    EXPECT_EQ(buccal.at(17)[0], (Site{3, false, true}));
    EXPECT_EQ(buccal.at(17)[1], (Site{-2, true, false}));
    // No b was typed after -2, so this site has the value 10 + 2 = 12 and no marker.
    EXPECT_EQ(buccal.at(17)[2], (Site{12, false, false}));
    EXPECT_EQ(buccal.at(16)[0].value, 1);
    EXPECT_TRUE(chart->row(Jaw::upper, Side::palatal, RowKind::pocket).teeth.empty());
    EXPECT_EQ(chart->upper_mobility, (std::map<std::uint8_t, std::string>{{17, "2"}}));
    EXPECT_EQ(chart->lower_mobility, (std::map<std::uint8_t, std::string>{{48, "-"}}));
}

}  // namespace
}  // namespace kelo::sim::exact::testing
