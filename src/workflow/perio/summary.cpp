/*
 * Renders a dictated chart as text by appending every part to one string, in the order the
 * operator reads it. Sections are grouped by jaw first, and the same groups serve both the tooth
 * lines and the list of skipped teeth. Tooth lines walk a fixed chart order instead of the
 * dictated one, so a tooth without an entry still shows, as dashes. When a tooth is listed twice
 * in a section, its values come from the last item but its markers from the first, matching what
 * is typed; the two lookups must not be unified.
 */
#include "workflow/perio/summary.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace kelo::workflow::perio {
namespace {

// A starting capacity that saves regrowth, not a limit: a longer summary still grows the string.
constexpr std::size_t kSummaryReserve = 2048;

// The gap after the index-th tooth of a line: a bar between the two quadrants, two blanks
// elsewhere, nothing after the last tooth.
void append_tooth_separator(std::string& out, std::size_t index) {
    // Index 7 is the eighth tooth, the last of the first quadrant: 11 in the upper order, so the
    // bar falls between 11 and 21.
    if (index == 7) {
        out += "  |  ";
    } else if (index + 1 < std::tuple_size_v<ChartOrder>) {
        out += "  ";
    }
}

void append_jaw(std::string& out, std::string_view heading, const std::vector<const PerioSectionData*>& sections,
                const ChartOrder& order) {
    // A jaw without sections leaves no heading behind.
    if (sections.empty()) return;
    out += heading;
    for (const PerioSectionData* section : sections) format_section_block(out, *section, order);
    out += "\n";
}

// Writes one line of grades for a jaw, with "-" for a tooth without a grade. The jaw is compared
// exactly, and any other text adds nothing at all.
void append_mobility(std::string& out, const MobilityData& mobility) {
    const ChartOrder* order = nullptr;
    if (mobility.jaw == "upper") {
        out += "**Upper Mobility (Palatal):**\n";
        order = &CHART_ORDER_UPPER;
    } else if (mobility.jaw == "lower") {
        out += "**Lower Mobility (Buccal):**\n";
        order = &CHART_ORDER_LOWER;
    } else {
        return;
    }
    std::map<std::uint8_t, std::uint8_t> grades;
    for (const MobilityToothEntry& entry : mobility.measurements) grades[entry.tooth] = entry.grade;  // the last grade counts
    // Walking the order, not the map, fixes the sequence and leaves out a graded tooth that does
    // not belong to this jaw.
    for (std::size_t i = 0; i < order->size(); ++i) {
        const std::uint8_t tooth = (*order)[i];
        const auto grade = grades.find(tooth);
        if (grade == grades.end()) {
            fmt::format_to(std::back_inserter(out), "{}:-", tooth);
        } else {
            fmt::format_to(std::back_inserter(out), "{}:{}", tooth, grade->second);
        }
        append_tooth_separator(out, i);
    }
    out += "\n\n";
}

// An item counts even if it holds no value, so a tooth listed with markers alone is not reported
// as skipped.
bool has_entry(const std::vector<const PerioSectionData*>& sections, std::uint8_t tooth) {
    return std::any_of(sections.begin(), sections.end(), [tooth](const PerioSectionData* section) {
        return std::any_of(section->measurements.begin(), section->measurements.end(),
                           [tooth](const ToothMeasurementEntry& entry) { return entry.tooth == tooth; });
    });
}

void collect_skipped(std::vector<std::uint8_t>& skipped, const std::vector<const PerioSectionData*>& sections,
                     const ChartOrder& order) {
    // Without this return, a jaw nobody dictated would have all its teeth listed as skipped.
    if (sections.empty()) return;
    for (std::uint8_t tooth : order) {
        // One entry in any section of the jaw is enough: a tooth with a pocket row but no
        // recession row is not skipped.
        if (!has_entry(sections, tooth)) skipped.push_back(tooth);
    }
}

// "16 (mesiobuccal, midbuccal)" for every tooth that lists sites under the marker, each text
// once, in ascending byte order. A tooth a section lists twice counts with its first item only,
// whose markers are the ones that entry types.
template <class Sites>
std::vector<std::string> marked_sites(const PerioLLMResponse& chart, Sites sites_of) {
    std::vector<std::string> texts;
    for (const PerioSectionData& section : chart.sections) {
        // Started afresh for each section, so a tooth can give one text per section, but not two
        // from the same one.
        ToothSet seen;
        for (const ToothMeasurementEntry& entry : section.measurements) {
            if (seen.test(entry.tooth)) continue;
            // Set before the empty test on purpose: a first item without markers still uses up the
            // tooth, and a later duplicate's markers are not shown.
            seen.set(entry.tooth);
            const std::vector<std::string>& sites = sites_of(entry.sites);
            if (sites.empty()) continue;
            texts.push_back(fmt::format("{} ({})", entry.tooth, fmt::join(sites, ", ")));
        }
    }
    // Identical texts are alike, so which of them stays does not matter.
    std::sort(texts.begin(), texts.end());
    // unique drops only neighbouring equals, so it needs the sort above. "16 (mesiobuccal)" from a
    // pocket and a recession row stays once; texts whose sites differ, or are listed in another
    // order, both stay.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

void append_marker_line(std::string& out, std::string_view heading, const std::vector<std::string>& texts) {
    if (texts.empty()) {
        fmt::format_to(std::back_inserter(out), "{} None\n", heading);
    } else {
        fmt::format_to(std::back_inserter(out), "{} {}\n", heading, fmt::join(texts, ", "));
    }
}

}  // namespace

bool chart_has_measurements(const PerioLLMResponse& chart) {
    const bool rows = std::any_of(chart.sections.begin(), chart.sections.end(),
                                  [](const PerioSectionData& section) { return !section.measurements.empty(); });
    return rows || std::any_of(chart.mobility.begin(), chart.mobility.end(),
                               [](const MobilityData& mobility) { return !mobility.measurements.empty(); });
}

std::string site_value_text(std::optional<std::int8_t> value) {
    // No value and zero are kept apart: an empty optional gives "-", a measured 0 gives "0".
    if (!value) return "-";
    return std::to_string(static_cast<int>(*value));
}

void format_section_block(std::string& out, const PerioSectionData& section, const ChartOrder& order) {
    fmt::format_to(std::back_inserter(out), "{} ({} charted teeth):\n", section_label(section), section.measurements.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint8_t tooth = order[i];
        // The last item for the tooth: its values are the ones the entry types.
        const auto entry = std::find_if(section.measurements.rbegin(), section.measurements.rend(),
                                        [tooth](const ToothMeasurementEntry& e) { return e.tooth == tooth; });
        // A tooth without an item gets default values, which print as "---". The search runs
        // backwards, so rend means not found.
        const SiteValues values = entry == section.measurements.rend() ? SiteValues{} : entry->sites.values;
        fmt::format_to(std::back_inserter(out), "{}: {}{}{}", tooth, site_value_text(values[0]), site_value_text(values[1]),
                       site_value_text(values[2]));
        append_tooth_separator(out, i);
    }
    // Ends the tooth line only; append_jaw adds the blank line after the jaw's last block.
    out += "\n";
}

std::string format_perio_summary(const PerioLLMResponse& chart) {
    std::string out;
    out.reserve(kSummaryReserve);

    const std::vector<const PerioSectionData*> upper = upper_sections(chart.sections);
    const std::vector<const PerioSectionData*> lower = lower_sections(chart.sections);
    append_jaw(out, "**Upper Jaw:**\n", upper, CHART_ORDER_UPPER);
    append_jaw(out, "**Lower Jaw:**\n", lower, CHART_ORDER_LOWER);

    for (const MobilityData& mobility : chart.mobility) append_mobility(out, mobility);

    if (chart.missing_teeth.empty()) {
        out += "**Missing Teeth:** None\n";
    } else {
        fmt::format_to(std::back_inserter(out), "**Missing Teeth:** {}\n", fmt::join(chart.missing_teeth, ", "));
    }

    // Missing teeth stay in: a missing tooth without an entry was still not charted.
    std::vector<std::uint8_t> skipped;
    // Upper before lower, each in chart order, so the list reads like the blocks above it.
    collect_skipped(skipped, upper, CHART_ORDER_UPPER);
    collect_skipped(skipped, lower, CHART_ORDER_LOWER);
    if (!skipped.empty()) fmt::format_to(std::back_inserter(out), "**Skipped Teeth (no values):** {}\n", fmt::join(skipped, ", "));

    // The const auto& return type hands out the entry's own list; a plain lambda would return a
    // copy for each tooth.
    append_marker_line(out, "**Suppuration:**", marked_sites(chart, [](const ToothSiteData& s) -> const auto& { return s.suppuration; }));
    append_marker_line(out, "**Bleeding:**", marked_sites(chart, [](const ToothSiteData& s) -> const auto& { return s.bleeding; }));

    // Unlike the marker lines, which print "None", this line is left out when there are no
    // warnings.
    if (!chart.warnings.empty()) fmt::format_to(std::back_inserter(out), "\n**Warnings:** {}\n", fmt::join(chart.warnings, "; "));
    return out;
}

}  // namespace kelo::workflow::perio
