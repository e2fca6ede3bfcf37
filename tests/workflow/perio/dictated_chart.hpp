// A dictated perio chart as the web interface sends it (perio_data), and the chart that Exact's
// dialog should hold once it has been typed: values the dialog can take (-9 to 19) on present
// teeth, and each site's bleeding and suppuration marks, from every pocket or recession section
// of the side in whatever case its type is written, on the row of the side's first section that
// is entered (type exactly "poc" or "rec").
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/exact/perio_chart.hpp"

namespace kelo::workflow::perio::testing {

using nlohmann::json;
namespace exact = kelo::sim::exact;

inline bool is_listed(const std::vector<std::uint8_t>& teeth, std::uint8_t tooth) {
    return std::find(teeth.begin(), teeth.end(), tooth) != teeth.end();
}

inline json site_value(int value) { return value == 99 ? json(nullptr) : json(value); }

// Every tooth of both jaws, on both sides, pocket depth and recession (missing teeth included,
// as a dictation may do): one- and two-key values, negative recessions, empty sites, a value the
// dialog cannot take (25), bleeding on pocket rows and suppuration on recession rows (so the
// recession row's marks must move to the pocket row), one location spoken as "facial", and both
// mobility rows with a grade of ten or more.
inline json full_dictated_chart(const std::vector<std::uint8_t>& missing) {
    json sections = json::array();
    const auto add_section = [&](const char* jaw, const char* type, const char* location,
                                 const std::array<std::uint8_t, 16>& teeth, int seed) {
        json measurements = json::array();
        for (std::size_t i = 0; i < teeth.size(); ++i) {
            const int n = static_cast<int>(i) + seed;
            const bool pocket = std::string(type) == "poc";
            std::array<int, 3> v = pocket ? std::array<int, 3>{1 + n % 9, 2 + (n * 7) % 17, 3 + n % 4}
                                          : std::array<int, 3>{n % 5 - 2, 99, (n * 3) % 7 - 3};
            if (i == 5 && pocket) v[1] = 25;
            if (i == 9) v[2] = 99;  // a tooth whose last site is left empty
            json item = {{"tooth", teeth[i]}, {"values", {site_value(v[0]), site_value(v[1]), site_value(v[2])}}};
            const std::string side = std::string(location) == "facial" ? "buccal" : location;
            const std::string first = (teeth[i] / 10 == 1 || teeth[i] / 10 == 4) ? "disto" : "mesio";
            if (pocket && i % 3 == 0) item["bleeding"] = {"mid" + side, first + side};
            if (!pocket && i % 4 == 1) item["suppuration"] = {first + side};
            if (!pocket && i % 5 == 2) item["bleeding"] = {"mid" + side};
            measurements.push_back(std::move(item));
        }
        sections.push_back({{"jaw", jaw}, {"type", type}, {"location", location}, {"measurements", measurements}});
    };
    add_section("upper", "poc", "buccal", exact::kUpperTeeth, 0);
    add_section("upper", "rec", "buccal", exact::kUpperTeeth, 1);
    add_section("upper", "poc", "palatal", exact::kUpperTeeth, 2);
    add_section("upper", "rec", "palatal", exact::kUpperTeeth, 3);
    add_section("lower", "poc", "buccal", exact::kLowerTeeth, 4);
    add_section("lower", "rec", "facial", exact::kLowerTeeth, 5);
    add_section("lower", "poc", "lingual", exact::kLowerTeeth, 6);
    add_section("lower", "rec", "lingual", exact::kLowerTeeth, 7);

    json upper_mobility = json::array();
    json lower_mobility = json::array();
    for (std::size_t i = 0; i < 16; i += 2) {
        upper_mobility.push_back({{"tooth", exact::kUpperTeeth[i]}, {"grade", i == 6 ? 12 : static_cast<int>(i % 4)}});
        lower_mobility.push_back({{"tooth", exact::kLowerTeeth[i + 1]}, {"grade", static_cast<int>(i % 3)}});
    }
    return {{"sections", sections},
            {"mobility", {{{"jaw", "upper"}, {"measurements", upper_mobility}},
                          {{"jaw", "lower"}, {"measurements", lower_mobility}}}},
            {"missing_teeth", missing},
            {"warnings", json::array()}};
}

// The side a dictated location names, spoken variants included.
inline std::optional<exact::Side> side_of(const std::string& location) {
    for (const char* word : {"buccal", "bucal", "buckle", "buccle", "facial"}) {
        if (location == word) return exact::Side::buccal;
    }
    for (const char* word : {"palatal", "palato", "palatial", "pallatal"}) {
        if (location == word) return exact::Side::palatal;
    }
    for (const char* word : {"lingual", "linguae", "linkable"}) {
        if (location == word) return exact::Side::lingual;
    }
    return std::nullopt;
}

// What the dialog should hold after the dictated chart was typed, for a patient whose missing
// teeth Exact knows as `missing`. A tooth a section lists twice holds the later item's values
// and the first item's marks.
inline exact::PerioChart expected_chart(const json& dictated, const std::vector<std::uint8_t>& missing,
                                        std::optional<exact::Patient> patient = exact::Patient{"Smith", "Jane", "14/03/1975"}) {
    exact::PerioChart chart = exact::empty_chart(std::move(patient));
    // The side of a section the routing enters or whose marks it merges; nothing for another jaw
    // text, location or type.
    struct Placed {
        exact::Jaw jaw;
        exact::Side side;
        std::optional<exact::RowKind> entered;  // the row of an exact "poc" or "rec"
    };
    const auto placed = [](const json& section) -> std::optional<Placed> {
        const std::string jaw_text = section["jaw"];
        const std::string type = section["type"];
        const auto side = side_of(section["location"]);
        std::string lower_type = type;
        for (char& c : lower_type) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if ((jaw_text != "upper" && jaw_text != "lower") || (lower_type != "poc" && lower_type != "rec") || !side) {
            return std::nullopt;
        }
        const exact::Jaw jaw = jaw_text == "upper" ? exact::Jaw::upper : exact::Jaw::lower;
        if (*side == (jaw == exact::Jaw::upper ? exact::Side::lingual : exact::Side::palatal)) return std::nullopt;
        std::optional<exact::RowKind> entered;
        if (type == "poc") entered = exact::RowKind::pocket;
        if (type == "rec") entered = exact::RowKind::recession;
        return Placed{jaw, *side, entered};
    };
    // Where each side's marks go: the row of its first section that is entered.
    std::map<std::pair<int, int>, exact::RowKind> marker_row;
    for (const json& section : dictated["sections"]) {
        const auto at = placed(section);
        if (at && at->entered) marker_row.try_emplace({static_cast<int>(at->jaw), static_cast<int>(at->side)}, *at->entered);
    }
    for (const json& section : dictated["sections"]) {
        const auto at = placed(section);
        if (!at) continue;
        const exact::Jaw jaw = at->jaw;
        const auto marks = marker_row.find({static_cast<int>(jaw), static_cast<int>(at->side)});
        // The section's items by tooth: the last one is typed, the first one's marks are.
        std::map<std::uint8_t, std::pair<const json*, const json*>> items;
        for (const json& item : section["measurements"]) {
            const std::uint8_t tooth = item["tooth"];
            auto [it, first] = items.try_emplace(tooth, &item, &item);
            if (!first) it->second.second = &item;
        }
        for (const auto& [tooth, first_and_last] : items) {
            const auto& [first, last] = first_and_last;
            const auto& order = exact::teeth_of(jaw);
            if (is_listed(missing, tooth) || std::find(order.begin(), order.end(), tooth) == order.end()) continue;
            for (std::size_t s = 0; s < exact::kSitesPerTooth; ++s) {
                const json& v = (*last)["values"][s];
                if (at->entered && v.is_number() && v.get<int>() >= -9 && v.get<int>() <= 19) {
                    chart.row(jaw, at->side, *at->entered).teeth[tooth][s].value = static_cast<std::int8_t>(v.get<int>());
                }
                if (marks == marker_row.end()) continue;
                const std::string name = exact::site_name(tooth, s, at->side);
                const auto marked = [&](const char* key_name) {
                    if (!first->contains(key_name)) return false;
                    const auto& names = (*first)[key_name];
                    return std::find(names.begin(), names.end(), json(name)) != names.end();
                };
                auto& target = chart.row(jaw, at->side, marks->second).teeth;
                if (marked("bleeding")) target[tooth][s].bleeding = true;
                if (marked("suppuration")) target[tooth][s].suppuration = true;
            }
        }
    }
    for (const json& entry : dictated.value("mobility", json::array())) {
        const std::string jaw_text = entry["jaw"];
        if (jaw_text != "upper" && jaw_text != "lower") continue;
        const exact::Jaw jaw = jaw_text == "upper" ? exact::Jaw::upper : exact::Jaw::lower;
        for (const json& item : entry["measurements"]) {
            const std::uint8_t tooth = item["tooth"];
            const int grade = item["grade"];
            if (is_listed(missing, tooth)) continue;
            chart.mobility(jaw)[tooth] = grade <= 9 ? std::to_string(grade) : "-";
        }
    }
    return chart;
}

// Row by row, tooth by tooth, site by site: "upper/buccal/poc 16 site 2: value 3 vs 4".
inline std::vector<std::string> chart_differences(const exact::PerioChart& actual, const exact::PerioChart& expected) {
    std::vector<std::string> out;
    const auto site_text = [](const exact::Site& s) {
        return fmt::format("{}{}{}", s.value ? std::to_string(*s.value) : "_", s.bleeding ? "b" : "", s.suppuration ? "s" : "");
    };
    for (const auto& want : expected.rows) {
        const auto& got = actual.row(want.jaw, want.side, want.kind);
        const std::string row = fmt::format("{}/{}/{}", exact::jaw_word(want.jaw), exact::side_word(want.side),
                                            exact::kind_word(want.kind));
        std::set<std::uint8_t> teeth;
        for (const auto& [t, _] : want.teeth) teeth.insert(t);
        for (const auto& [t, _] : got.teeth) teeth.insert(t);
        for (std::uint8_t t : teeth) {
            const exact::ToothSites none{};
            const auto& w = want.teeth.count(t) ? want.teeth.at(t) : none;
            const auto& g = got.teeth.count(t) ? got.teeth.at(t) : none;
            for (std::size_t s = 0; s < exact::kSitesPerTooth; ++s) {
                if (!(w[s] == g[s])) out.push_back(fmt::format("{} {} site {}: got {} want {}", row, t, s, site_text(g[s]), site_text(w[s])));
            }
        }
    }
    for (exact::Jaw jaw : {exact::Jaw::upper, exact::Jaw::lower}) {
        if (actual.mobility(jaw) != expected.mobility(jaw)) {
            out.push_back(fmt::format("{} mobility: got {} want {}", exact::jaw_word(jaw),
                                      json(actual.mobility(jaw)).dump(), json(expected.mobility(jaw)).dump()));
        }
    }
    return out;
}

}  // namespace kelo::workflow::perio::testing
