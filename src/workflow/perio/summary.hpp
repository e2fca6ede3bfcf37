// The readable summary of a dictated chart that the operator reviews before it is typed into
// Exact. Headings are marked bold the markdown way ("**Upper Jaw:**").
//
//   **Upper Jaw:**
//   Upper Poc Buccal (1 charted teeth):
//   18: ---  17: ---  16: 323  ...  11: ---  |  21: ---  ...  28: ---
//
//   **Missing Teeth:** None
//   ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workflow/perio/chart.hpp"

namespace kelo::workflow::perio {

// What the operator is shown when the chart holds nothing to type.
inline constexpr std::string_view kNoMeasurementsText = "No perio measurements detected in this appointment's transcript.";

// True when a row, or failing that a mobility entry, lists at least one tooth; the words and
// values of the rows play no part.
bool chart_has_measurements(const PerioLLMResponse& chart);

// "-" for a site without value, else the decimal value ("3", "-2").
std::string site_value_text(std::optional<std::int8_t> value);

// Appends the row's heading line and its tooth line in the given order; a tooth the row lists
// more than once shows its last item's values, the ones the entry types.
void format_section_block(std::string& out, const PerioSectionData& section, const ChartOrder& order);

// The whole summary: jaw blocks, mobility lines, missing and skipped teeth, suppuration,
// bleeding and the extraction's warnings.
std::string format_perio_summary(const PerioLLMResponse& chart);

}  // namespace kelo::workflow::perio
