// Which section of a chart types the bleeding and suppuration markers of a jaw and location.
// The pocket and the recession row of one side both may carry the markers of a site; Exact must
// get each marker once, so they are merged into the first of those rows (the primary section),
// which also takes the marked teeth that only the other rows list, and the other rows are typed
// with their values only.
//
// Siblings of a section: the sections with its jaw (exactly), its location after
// normalize_location, and the type "poc" or "rec" (exactly, as the row routing compares it). A
// section the routing skips is nobody's sibling: the markers of a jaw and side are typed once,
// with the first row that is entered for them.
#pragma once

#include <vector>

#include "workflow/perio/chart.hpp"
#include "workflow/perio/keys.hpp"

namespace kelo::workflow::perio {

// True when no sibling of `section` exists, or when the first sibling in `all` is `section`
// itself (compared by address: `section` is expected to be an element of `all`).
bool is_primary_section(const PerioSectionData& section, const std::vector<PerioSectionData>& all);

// Replaces each tooth's markers by the union of the markers that every sibling's first item for
// that tooth lists, without duplicates and in ascending byte order. A tooth only a sibling lists
// is added with those markers and no values when they are not empty.
ToothMap merge_section_markers(const PerioSectionData& section, const std::vector<PerioSectionData>& all,
                               ToothMap teeth);

}  // namespace kelo::workflow::perio
