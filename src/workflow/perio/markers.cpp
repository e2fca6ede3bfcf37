#include "workflow/perio/markers.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "support/text.hpp"

namespace kelo::workflow::perio {

namespace {

// A pocket or recession section, in whatever case its type is written.
bool is_marker_section_type(std::string_view type) {
    return support::equals_ignoring_ascii_case(type, "poc") || support::equals_ignoring_ascii_case(type, "rec");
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

// The markers of a tooth's first item in each sibling, merged: without duplicates and in
// ascending byte order.
struct MergedMarkers {
    std::set<std::string> bleeding;
    std::set<std::string> suppuration;

    bool empty() const { return bleeding.empty() && suppuration.empty(); }
};

// Every tooth a sibling lists, with the markers of every sibling's first item for it: one pass
// over the siblings' items, however many there are.
std::map<std::uint8_t, MergedMarkers> merged_markers(const std::vector<const PerioSectionData*>& siblings) {
    std::map<std::uint8_t, MergedMarkers> merged;
    for (const PerioSectionData* sibling : siblings) {
        ToothSet seen;
        for (const ToothMeasurementEntry& item : sibling->measurements) {
            if (seen.test(item.tooth)) continue;  // only a sibling's first item for a tooth counts
            seen.set(item.tooth);
            MergedMarkers& markers = merged[item.tooth];
            markers.bleeding.insert(item.sites.bleeding.begin(), item.sites.bleeding.end());
            markers.suppuration.insert(item.sites.suppuration.begin(), item.sites.suppuration.end());
        }
    }
    return merged;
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
    const auto merged = merged_markers(siblings_of(section, all));
    for (auto& [tooth, sites] : teeth) {
        const auto markers = merged.find(tooth);
        if (markers == merged.end()) {
            sites.bleeding.clear();
            sites.suppuration.clear();
        } else {
            sites.bleeding.assign(markers->second.bleeding.begin(), markers->second.bleeding.end());
            sites.suppuration.assign(markers->second.suppuration.begin(), markers->second.suppuration.end());
        }
    }
    // A tooth only another section of the side lists would keep its markers nowhere, as that
    // section types none (or is skipped): it joins this row with its markers and no values.
    // Teeth without markers stay out, so they are still passed over as unmeasured.
    for (const auto& [tooth, markers] : merged) {
        if (markers.empty() || teeth.contains(tooth)) continue;
        teeth.emplace(tooth, ToothSiteData{{},
                                           {markers.bleeding.begin(), markers.bleeding.end()},
                                           {markers.suppuration.begin(), markers.suppuration.end()}});
    }
    return teeth;
}

}  // namespace kelo::workflow::perio
