// Which section of a chart types the bleeding and suppuration markers of a jaw and location.
// The pocket and the recession row of one side both may carry the markers of a site; Exact must
// get each marker once, so they are merged into one row (the primary section's), which also
// takes the marked teeth that only the other sections list, and the other rows are typed with
// their values only.
//
// Siblings of a section: the sections with its jaw (exactly), its location after
// normalize_location, and the type "poc" or "rec" in any ASCII case ("POC", "Rec"). The primary
// section is the first sibling whose row is entered, that is whose type the row routing matches
// (exactly "poc" or "rec"): a sibling the routing skips still hands its markers to the merge,
// so every dictated marker of a jaw and side is typed once, in the first row entered for it.
#pragma once

#include <vector>

#include "workflow/perio/chart.hpp"
#include "workflow/perio/keys.hpp"

namespace kelo::workflow::perio {

// True when no sibling of `section` exists, or when the first sibling in `all` whose row is
// entered is `section` itself (compared by address: `section` is expected to be an element of
// `all`).
bool is_primary_section(const PerioSectionData& section, const std::vector<PerioSectionData>& all);

// Replaces each tooth's markers by the union of the markers that every sibling's first item for
// that tooth lists, without duplicates and in ascending byte order. A tooth only a sibling lists
// is added with those markers and no values when they are not empty.
ToothMap merge_section_markers(const PerioSectionData& section, const std::vector<PerioSectionData>& all,
                               ToothMap teeth);

}  // namespace kelo::workflow::perio
