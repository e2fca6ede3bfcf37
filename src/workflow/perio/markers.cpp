#include "workflow/perio/markers.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::workflow::perio {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A pocket or recession section, in whatever case its type is written.
bool is_marker_section_type(std::string_view type) {
    return equals_ignoring_ascii_case(type, "poc") || equals_ignoring_ascii_case(type, "rec");
}

// The kinds of the dialog's rows, compared exactly as the routing compares them: a section of
// another spelling ("POC", "Rec") is skipped and types nothing.
bool is_entered_type(std::string_view type) { return type == "poc" || type == "rec"; }

bool is_sibling(const PerioSectionData& candidate, const PerioSectionData& section) {
    return candidate.jaw == section.jaw && normalize_location(candidate.location) == normalize_location(section.location) &&
           is_marker_section_type(candidate.type);
}

std::vector<const PerioSectionData*> siblings_of(const PerioSectionData& section,
                                                 const std::vector<PerioSectionData>& all) {
    std::vector<const PerioSectionData*> found;
    for (const PerioSectionData& candidate : all) {
        if (is_sibling(candidate, section)) found.push_back(&candidate);
    }
    return found;
}

const ToothSiteData* first_item_for(const PerioSectionData& section, std::uint8_t tooth) {
    const auto item = std::find_if(section.measurements.begin(), section.measurements.end(),
                                   [tooth](const ToothMeasurementEntry& e) { return e.tooth == tooth; });
    return item == section.measurements.end() ? nullptr : &item->sites;
}

// The union of the markers that every sibling's first item for the tooth lists, without
// duplicates and in ascending byte order; no values.
ToothSiteData markers_of(const std::vector<const PerioSectionData*>& siblings, std::uint8_t tooth) {
    std::set<std::string> bleeding;
    std::set<std::string> suppuration;
    for (const PerioSectionData* sibling : siblings) {
        if (const ToothSiteData* item = first_item_for(*sibling, tooth)) {
            bleeding.insert(item->bleeding.begin(), item->bleeding.end());
            suppuration.insert(item->suppuration.begin(), item->suppuration.end());
        }
    }
    return {{}, {bleeding.begin(), bleeding.end()}, {suppuration.begin(), suppuration.end()}};
}

}  // namespace

bool is_primary_section(const PerioSectionData& section, const std::vector<PerioSectionData>& all) {
    const auto siblings = siblings_of(section, all);
    if (siblings.empty()) return true;
    const auto entered = std::find_if(siblings.begin(), siblings.end(),
                                      [](const PerioSectionData* s) { return is_entered_type(s->type); });
    return entered != siblings.end() && *entered == &section;
}

ToothMap merge_section_markers(const PerioSectionData& section, const std::vector<PerioSectionData>& all,
                               ToothMap teeth) {
    const auto siblings = siblings_of(section, all);
    for (auto& [tooth, sites] : teeth) {
        const ToothSiteData merged = markers_of(siblings, tooth);
        sites.bleeding = merged.bleeding;
        sites.suppuration = merged.suppuration;
    }
    // A tooth only another section of the side lists would keep its markers nowhere, as that
    // section types none (or is skipped): it joins this row with its markers and no values.
    // Teeth without markers stay out, so they are still passed over as unmeasured.
    for (const PerioSectionData* sibling : siblings) {
        for (const ToothMeasurementEntry& item : sibling->measurements) {
            if (teeth.contains(item.tooth)) continue;
            ToothSiteData merged = markers_of(siblings, item.tooth);
            if (!merged.bleeding.empty() || !merged.suppuration.empty()) teeth.emplace(item.tooth, std::move(merged));
        }
    }
    return teeth;
}

}  // namespace kelo::workflow::perio
