/*
 * Checks the plain-text summary of a periodontal chart by comparing it with complete expected
 * strings, so spacing, order and blank lines all count as behaviour. Most tests hand JSON text to
 * chart_of, which runs it through the real reader, and then pass the resulting chart to
 * format_perio_summary. One test builds a row by hand and calls format_section_block and
 * site_value_text directly. The tests share no state beyond one constant line, so they can run in
 * any order.
 */
#include "workflow/perio/summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo::workflow::perio {
namespace {

// Turns JSON text into a chart through the production reader. A failed read and a successful read
// without a chart are told apart in the failure message. Both then yield an empty chart, so the
// calling test runs on and does not dereference nothing.
PerioLLMResponse chart_of(const std::string& text) {
    // The value is a JSON string that holds the text, not an object parsed from it, so the reader
    // has to parse the string itself.
    const nlohmann::json value = text;
    // Two layers come back: the outer one holds either an error or a result, the inner one either
    // a chart or nothing. Both must be checked before the double dereference below.
    auto read = read_perio_value(&value);
    EXPECT_TRUE(read && *read) << (read ? "no chart" : read.error().display());
    return read && *read ? **read : PerioLLMResponse{};
}

// An upper row in which no tooth has a value: three dashes per tooth, one for each site. As a
// plain character pointer it can only be joined with + to something that is already a std::string.
constexpr const char* kEmptyUpperLine =
    "18: ---  17: ---  16: ---  15: ---  14: ---  13: ---  12: ---  11: ---  |  "
    "21: ---  22: ---  23: ---  24: ---  25: ---  26: ---  27: ---  28: ---\n";

TEST(PerioSummary, OneUpperPocketRow) {
    // One charted tooth out of sixteen: the three site values 3, 2, 3 print without separators as
    // 323, and the other fifteen upper teeth are listed as skipped. No lower tooth is listed,
    // because the chart has no lower section.
    const auto chart = chart_of(R"({"sections":[{"jaw":"upper","type":"poc","location":"buccal",
        "measurements":[{"tooth":16,"values":[3,2,3],"bleeding":["mesiobuccal"]}]}]})");
    EXPECT_EQ(format_perio_summary(chart),
              "**Upper Jaw:**\n"
              "Upper Poc Buccal (1 charted teeth):\n"
              "18: ---  17: ---  16: 323  15: ---  14: ---  13: ---  12: ---  11: ---  |  "
              "21: ---  22: ---  23: ---  24: ---  25: ---  26: ---  27: ---  28: ---\n"
              "\n"
              "**Missing Teeth:** None\n"
              "**Skipped Teeth (no values):** 18, 17, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28\n"
              "**Suppuration:** None\n"
              "**Bleeding:** 16 (mesiobuccal)\n");
}

TEST(PerioSummary, SiteValuesAndSectionBlocks) {
    // An absent value prints as a dash, while a measured 0 prints as "0". The bounds -128 and 127
    // make sure that the 8-bit value is written as a number and not as a character.
    const std::vector<std::pair<std::optional<std::int8_t>, std::string>> values = {
        {std::nullopt, "-"}, {0, "0"}, {3, "3"}, {-2, "-2"}, {-128, "-128"}, {127, "127"}};
    for (const auto& [value, text] : values) EXPECT_EQ(site_value_text(value), text);

    // A tooth listed twice shows its later entry, the one typed, and counts twice; a tooth
    // outside the order counts but never shows.
    PerioSectionData row{"lower", "rec", "linguae", {}};
    // Tooth 46 comes first with 1, nothing, -1 and later with 9, 9, 9, so the row shows 999. Tooth
    // 31 has a gap in the middle and shows 4-5.
    row.measurements.push_back({46, {{1, std::nullopt, -1}, {}, {}}});
    row.measurements.push_back({31, {{4, std::nullopt, 5}, {}, {}}});
    row.measurements.push_back({46, {{9, 9, 9}, {}, {}}});
    row.measurements.push_back({99, {{7, 7, 7}, {}, {}}});
    std::string out = "before\n";
    // The block is appended to the string, so the text already there must survive in front of it.
    format_section_block(out, row, CHART_ORDER_LOWER);
    // The count is the number of entries, 4, although only two teeth show values. The location
    // "linguae" is printed as "Lingual".
    EXPECT_EQ(out,
              "before\n"
              "Lower Rec Lingual (4 charted teeth):\n"
              "48: ---  47: ---  46: 999  45: ---  44: ---  43: ---  42: ---  41: ---  |  "
              "31: 4-5  32: ---  33: ---  34: ---  35: ---  36: ---  37: ---  38: ---\n");
}

TEST(PerioSummary, BothJawsMobilityMissingAndSkippedTeeth) {
    // The lower section comes first in the input to show that the output puts the upper jaw first.
    // Within a jaw the sections keep their input order, here pockets before recession.
    const auto chart = chart_of(R"({
        "sections":[
            {"jaw":"lower","type":"poc","location":"buccal","measurements":[{"tooth":48,"values":[1,1,1]}]},
            {"jaw":"upper","type":"poc","location":"palatal","measurements":[
                {"tooth":17,"values":[2,2,2]},{"tooth":16,"values":[null,null,null]},{"tooth":15,"values":[1,1,1]},
                {"tooth":14,"values":[1,1,1]},{"tooth":13,"values":[1,1,1]},{"tooth":12,"values":[1,1,1]},
                {"tooth":11,"values":[1,1,1]},{"tooth":21,"values":[1,1,1]},{"tooth":22,"values":[1,1,1]},
                {"tooth":23,"values":[1,1,1]},{"tooth":24,"values":[1,1,1]},{"tooth":25,"values":[1,1,1]},
                {"tooth":26,"values":[1,1,1]},{"tooth":27,"values":[1,1,1]}]},
            {"jaw":"upper","type":"rec","location":"palatal","measurements":[]},
            {"jaw":"lower","type":"rec","location":"buccal","measurements":[
                {"tooth":47,"values":[0,0,0]},{"tooth":46,"values":[0,0,0]},{"tooth":45,"values":[0,0,0]},
                {"tooth":44,"values":[0,0,0]},{"tooth":43,"values":[0,0,0]},{"tooth":42,"values":[0,0,0]},
                {"tooth":41,"values":[0,0,0]},{"tooth":31,"values":[0,0,0]},{"tooth":32,"values":[0,0,0]},
                {"tooth":33,"values":[0,0,0]},{"tooth":34,"values":[0,0,0]},{"tooth":35,"values":[0,0,0]},
                {"tooth":36,"values":[0,0,0]},{"tooth":37,"values":[0,0,0]},{"tooth":38,"values":[0,0,0]}]}],
        "mobility":[
            {"jaw":"upper","measurements":[{"tooth":16,"grade":1},{"tooth":21,"grade":2},{"tooth":16,"grade":3}]},
            {"jaw":"Lower","measurements":[{"tooth":31,"grade":1}]},
            {"jaw":"lower","measurements":[{"tooth":38,"grade":0}]},
            {"jaw":"upper","measurements":[]}],
        "missing_teeth":[28,18,28],
        "warnings":["Tooth 19 is not a tooth","Values unclear; check 16"]})");
    // Tooth 16 was listed with three nulls, so it looks the same as the unlisted teeth 18 and 28.
    // It still counts towards the 14 charted teeth and is left out of the skipped ones.
    const std::string upper_palatal =
        "18: ---  17: 222  16: ---  15: 111  14: 111  13: 111  12: 111  11: 111  |  "
        "21: 111  22: 111  23: 111  24: 111  25: 111  26: 111  27: 111  28: ---\n";
    // Only 48 has pocket values here. The recession row below holds the other fifteen lower teeth,
    // and a tooth found in either section is not skipped, so the skipped list has no lower tooth.
    const std::string lower_buccal =
        "48: 111  47: ---  46: ---  45: ---  44: ---  43: ---  42: ---  41: ---  |  "
        "31: ---  32: ---  33: ---  34: ---  35: ---  36: ---  37: ---  38: ---\n";
    const std::string lower_recession =
        "48: ---  47: 000  46: 000  45: 000  44: 000  43: 000  42: 000  41: 000  |  "
        "31: 000  32: 000  33: 000  34: 000  35: 000  36: 000  37: 000  38: 000\n";
    // Mobility blocks follow input order and are not merged by jaw, so a second upper block
    // appears, all dashes, after the lower one. The block with jaw "Lower" is left out because the
    // match is case-sensitive. Tooth 16 has grades 1 and then 3 and shows 3; grade 0 shows as 0,
    // not as a dash. Missing teeth keep their order and their duplicate, and being missing does
    // not take 18 and 28 off the skipped list.
    EXPECT_EQ(format_perio_summary(chart),
              "**Upper Jaw:**\n"
              "Upper Poc Palatal (14 charted teeth):\n" + upper_palatal +
              "Upper Rec Palatal (0 charted teeth):\n" + kEmptyUpperLine +
              "\n"
              "**Lower Jaw:**\n"
              "Lower Poc Buccal (1 charted teeth):\n" + lower_buccal +
              "Lower Rec Buccal (15 charted teeth):\n" + lower_recession +
              "\n"
              "**Upper Mobility (Palatal):**\n"
              "18:-  17:-  16:3  15:-  14:-  13:-  12:-  11:-  |  21:2  22:-  23:-  24:-  25:-  26:-  27:-  28:-\n"
              "\n"
              "**Lower Mobility (Buccal):**\n"
              "48:-  47:-  46:-  45:-  44:-  43:-  42:-  41:-  |  31:-  32:-  33:-  34:-  35:-  36:-  37:-  38:0\n"
              "\n"
              "**Upper Mobility (Palatal):**\n"
              "18:-  17:-  16:-  15:-  14:-  13:-  12:-  11:-  |  21:-  22:-  23:-  24:-  25:-  26:-  27:-  28:-\n"
              "\n"
              "**Missing Teeth:** 28, 18, 28\n"
              "**Skipped Teeth (no values):** 18, 28\n"
              "**Suppuration:** None\n"
              "**Bleeding:** None\n"
              "\n"
              "**Warnings:** Tooth 19 is not a tooth; Values unclear; check 16\n");
}

TEST(PerioSummary, MarkersAreListedOnceInByteOrder) {
    // An unrecognised jaw shows in no block and adds no skipped teeth, but its markers count. A
    // tooth a row lists twice counts with its first item's markers, the ones typed.
    const auto chart = chart_of(R"({"sections":[
        {"jaw":"upper","type":"poc","location":"buccal","measurements":[
            {"tooth":16,"values":[1,1,1],"bleeding":["mesiobuccal","midbuccal"],"suppuration":["midbuccal","mesiobuccal"]},
            {"tooth":21,"values":[1,1,1],"bleeding":["distobuccal"]},
            {"tooth":16,"values":[2,2,2],"suppuration":["distobuccal"]}]},
        {"jaw":"upper","type":"rec","location":"buccal","measurements":[
            {"tooth":16,"values":[0,0,0],"bleeding":["mesiobuccal"]},
            {"tooth":16,"values":[0,0,0],"bleeding":["distobuccal","midbuccal"]}]},
        {"jaw":"Upper","type":"poc","location":"palatal","measurements":[
            {"tooth":11,"values":[2,2,2],"bleeding":["midpalatal"],"suppuration":["distopalatal"]}]}]})");
    const std::string summary = format_perio_summary(chart);
    // Teeth are sorted, but the sites inside the brackets keep their input order: midbuccal stays
    // before mesiobuccal. The distobuccal of the second entry for tooth 16 is dropped.
    EXPECT_NE(summary.find("**Suppuration:** 11 (distopalatal), 16 (midbuccal, mesiobuccal)\n"), std::string::npos) << summary;
    // Entries are compared as whole text. The two for tooth 16 agree up to "mesiobuccal", and then
    // the closing bracket (byte 0x29) sorts before the comma (0x2C), so the shorter entry comes
    // first.
    EXPECT_NE(summary.find("**Bleeding:** 11 (midpalatal), 16 (mesiobuccal), 16 (mesiobuccal, midbuccal), 21 (distobuccal)\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("Upper Poc Palatal"), std::string::npos) << summary;
    // Tooth 11 is charted only under the unrecognised jaw "Upper", so it still counts as skipped,
    // while 16 and 21 are absent from the list.
    EXPECT_NE(summary.find("**Skipped Teeth (no values):** 18, 17, 15, 14, 13, 12, 11, 22, "), std::string::npos) << summary;
    EXPECT_EQ(summary.find("Lower"), std::string::npos) << summary;
}

TEST(PerioSummary, MobilityOnlyChart) {
    // Without any section the jaw blocks and the whole skipped-teeth line are left out, and the
    // text starts directly with the mobility block, with no blank line before it.
    const auto chart = chart_of(R"({"sections":[],"mobility":[{"jaw":"lower","measurements":[{"tooth":41,"grade":2}]}]})");
    EXPECT_TRUE(chart_has_measurements(chart));
    EXPECT_EQ(format_perio_summary(chart),
              "**Lower Mobility (Buccal):**\n"
              "48:-  47:-  46:-  45:-  44:-  43:-  42:-  41:2  |  31:-  32:-  33:-  34:-  35:-  36:-  37:-  38:-\n"
              "\n"
              "**Missing Teeth:** None\n"
              "**Suppuration:** None\n"
              "**Bleeding:** None\n");
}

TEST(PerioSummary, WhatCountsAsMeasurements) {
    // What counts is that some section or mobility block has an entry, whatever the entry says.
    // Three nulls, an unknown jaw or tooth 99 are enough; empty lists, missing teeth and warnings
    // are not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"sections":[]})", false},
        {R"({"sections":[{"jaw":"upper","type":"poc","location":"buccal","measurements":[]}],
             "mobility":[{"jaw":"upper","measurements":[]}],"missing_teeth":[18],"warnings":["w"]})", false},
        {R"({"sections":[{"jaw":"upper","type":"poc","location":"buccal","measurements":[{"tooth":16,"values":[null,null,null]}]}]})", true},
        {R"({"sections":[{"jaw":"jaw","type":"x","location":"y","measurements":[{"tooth":99,"values":[1,1,1]}]}]})", true},
        {R"({"sections":[],"mobility":[{"jaw":"side","measurements":[{"tooth":16,"grade":1}]}]})", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(chart_has_measurements(chart_of(text)), expected) << text;
}

}  // namespace
}  // namespace kelo::workflow::perio
