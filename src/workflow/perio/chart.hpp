// The dictated perio chart as the web interface sends it in the run variable perio_data, the
// left-to-right tooth order of Exact's chart rows, and the small helpers every perio step reads
// the chart with. The chart is only ever read, never written.
//
//   auto chart = read_perio_data(ctx);                 // Result<optional<PerioLLMResponse>, ...>
//   if (!chart) return support::err(chart.error());    // "Variable error: ..."
//   if (!*chart) { /* nothing was dictated */ }
//   for (const PerioSectionData* row : upper_sections((*chart)->sections)) { ... }
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"
#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"

namespace kelo::workflow::perio {

// The log target of the perio steps.
inline constexpr std::string_view kPerioLogTarget = "kelo_lib::workflow::perio";

// The three sites of a tooth in a row, left to right; nothing where the site has no value.
using SiteValues = std::array<std::optional<std::int8_t>, 3>;

// The values and markers of one tooth. Its keys stand in the tooth's own JSON object.
struct ToothSiteData {
    SiteValues values{};
    // Site names: "mesio", "mid" or "disto" joined to the row's location word ("mesiobuccal").
    std::vector<std::string> bleeding;
    std::vector<std::string> suppuration;

    bool operator==(const ToothSiteData&) const = default;
};

// One tooth of a row: {"tooth": 16, "values": [3, 2, 3], "bleeding": [...], "suppuration": [...]}.
struct ToothMeasurementEntry {
    std::uint8_t tooth = 0;  // FDI number
    ToothSiteData sites;

    // From an object only; its keys are read in the object's own order.
    static support::json_read::Reader<ToothMeasurementEntry> json_reader();
    bool operator==(const ToothMeasurementEntry&) const = default;
};

// A set of tooth numbers: one bit for every value a tooth number can take.
using ToothSet = std::bitset<std::numeric_limits<std::uint8_t>::max() + 1>;

// One chart row: one measurement kind at one location of one jaw.
struct PerioSectionData {
    std::string jaw;       // "upper" or "lower" (any text is accepted)
    std::string type;      // "poc" (pocket depth) or "rec" (recession)
    std::string location;  // "buccal", "palatal", "lingual" or a spoken variant (normalize_location)
    std::vector<ToothMeasurementEntry> measurements;

    static support::json_read::Record<PerioSectionData> json_reader();
    bool operator==(const PerioSectionData&) const = default;
};

struct MobilityToothEntry {
    std::uint8_t tooth = 0;
    std::uint8_t grade = 0;

    static support::json_read::Record<MobilityToothEntry> json_reader();
    bool operator==(const MobilityToothEntry&) const = default;
};

// The mobility row of one jaw.
struct MobilityData {
    std::string jaw;
    std::vector<MobilityToothEntry> measurements;

    static support::json_read::Record<MobilityData> json_reader();
    bool operator==(const MobilityData&) const = default;
};

// The whole chart. Lists keep the order they arrived in.
struct PerioLLMResponse {
    std::vector<PerioSectionData> sections;
    std::vector<MobilityData> mobility;
    std::vector<std::uint8_t> missing_teeth;
    std::vector<std::string> warnings;

    static support::json_read::Record<PerioLLMResponse> json_reader();
    bool operator==(const PerioLLMResponse&) const = default;
};

// The teeth of a chart row from left to right: one quadrant from the back tooth to the midline,
// then the other from the midline outwards.
using ChartOrder = std::array<std::uint8_t, 16>;
inline constexpr ChartOrder CHART_ORDER_UPPER = {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23, 24, 25, 26, 27, 28};
inline constexpr ChartOrder CHART_ORDER_LOWER = {48, 47, 46, 45, 44, 43, 42, 41, 31, 32, 33, 34, 35, 36, 37, 38};

// The chart in the run variable perio_data: nothing when the variable is absent, null, blank
// text or the text "null"; otherwise the chart, or the variable error "perio_data string is
// not valid JSON: ..." (with the parser's position) or "Failed to deserialize perio_data: ..."
// (the reader's message, no position). The keys of each object of a text are read in the
// text's own order, so the first wrongly typed value in that order is the one reported; a key
// given twice keeps its first place and its later value. Changes nothing in the context.
support::Result<std::optional<PerioLLMResponse>, WorkflowError> read_perio_data(const WorkflowContext& ctx);

// The same for a value already looked up (nullptr: the variable is absent).
support::Result<std::optional<PerioLLMResponse>, WorkflowError> read_perio_value(const nlohmann::json* value);

// "buccal", "palatal" or "lingual" for the spoken variants of a location (exact, case-sensitive
// match); any other word comes back unchanged.
std::string normalize_location(std::string_view word);

// "Upper Poc Buccal": jaw, type and normalised location with capitals; unknown words unchanged.
std::string section_label(const PerioSectionData& section);

// The sections whose jaw is exactly "upper" (resp. "lower"), in list order.
std::vector<const PerioSectionData*> upper_sections(const std::vector<PerioSectionData>& sections);
std::vector<const PerioSectionData*> lower_sections(const std::vector<PerioSectionData>& sections);

}  // namespace kelo::workflow::perio
