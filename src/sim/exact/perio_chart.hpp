// What the simulated Exact's "Add Perio Chart" dialog holds: eight measurement rows (pocket
// depth and recession on both sides of both jaws) and two mobility rows, and the chart that OK
// saves from them. Rows are Exact's own: each knows its jaw, side and kind, whatever the
// program typing into it believes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/exact/main_window.hpp"
#include "support/result.hpp"

namespace kelo::sim::exact {

enum class Jaw { upper, lower };
// Palatal belongs to the upper jaw, lingual to the lower.
enum class Side { buccal, palatal, lingual };
enum class RowKind { pocket, recession };

std::string_view jaw_word(Jaw jaw);        // "upper", "lower"
std::string_view side_word(Side side);     // "buccal", "palatal", "lingual"
std::string_view kind_word(RowKind kind);  // "poc", "rec"
// The inner side of a jaw: palatal for the upper, lingual for the lower.
Side inner_side(Jaw jaw);

// The sixteen teeth of a jaw in the order of a row's cells, left to right.
inline constexpr std::array<std::uint8_t, 16> kUpperTeeth{18, 17, 16, 15, 14, 13, 12, 11,
                                                          21, 22, 23, 24, 25, 26, 27, 28};
inline constexpr std::array<std::uint8_t, 16> kLowerTeeth{48, 47, 46, 45, 44, 43, 42, 41,
                                                          31, 32, 33, 34, 35, 36, 37, 38};
const std::array<std::uint8_t, 16>& teeth_of(Jaw jaw);

inline constexpr std::size_t kSitesPerTooth = 3;

// The name of a tooth's site as the chart names it, counting the row's cells left to right:
// tooth 16 of a buccal row has distobuccal, midbuccal, mesiobuccal; tooth 24 of a palatal row
// mesiopalatal, midpalatal, distopalatal.
std::string site_name(std::uint8_t tooth, std::size_t site, Side side);

// One site of a measurement row.
struct Site {
    std::optional<std::int8_t> value{};
    bool bleeding = false;
    bool suppuration = false;
    friend bool operator==(const Site&, const Site&) = default;
};

// A tooth's three sites, left to right as the row shows them.
using ToothSites = std::array<Site, kSitesPerTooth>;

struct MeasurementRow {
    Jaw jaw = Jaw::upper;
    Side side = Side::buccal;
    RowKind kind = RowKind::pocket;
    std::string automation_id{};
    // The teeth with anything entered (a value or a marker on one of their sites).
    std::map<std::uint8_t, ToothSites> teeth{};
};

struct PerioChart {
    std::optional<Patient> patient{};
    // The eight measurement rows, in the order of their panes' automation ids.
    std::vector<MeasurementRow> rows{};
    // Mobility entries by tooth: a grade "0" to "9", or "-".
    std::map<std::uint8_t, std::string> upper_mobility{};
    std::map<std::uint8_t, std::string> lower_mobility{};

    // The row of that jaw, side and kind (every chart has all eight).
    const MeasurementRow& row(Jaw jaw, Side side, RowKind kind) const;
    MeasurementRow& row(Jaw jaw, Side side, RowKind kind);
    const std::map<std::uint8_t, std::string>& mobility(Jaw jaw) const;
    std::map<std::uint8_t, std::string>& mobility(Jaw jaw);
};

// A chart with its eight empty rows.
PerioChart empty_chart(std::optional<Patient> patient);

// The panes of the dialog's combined view. The first pane of each pair holds the buccal row,
// the second the inner row; which of the two lies on top is Exact's setting.
struct PaneInfo {
    std::string_view automation_id;
    Jaw jaw;
    std::optional<RowKind> kind;  // none: the mobility row
    Side side;                    // buccal for the mobility rows
};
inline constexpr std::array<PaneInfo, 10> kPanes{{
    {"32010", Jaw::upper, RowKind::pocket, Side::buccal},
    {"32011", Jaw::upper, RowKind::pocket, Side::palatal},
    {"32012", Jaw::lower, RowKind::pocket, Side::buccal},
    {"32013", Jaw::lower, RowKind::pocket, Side::lingual},
    {"32014", Jaw::upper, RowKind::recession, Side::buccal},
    {"32015", Jaw::upper, RowKind::recession, Side::palatal},
    {"32016", Jaw::lower, RowKind::recession, Side::buccal},
    {"32017", Jaw::lower, RowKind::recession, Side::lingual},
    {"32024", Jaw::upper, std::nullopt, Side::buccal},
    {"32025", Jaw::lower, std::nullopt, Side::buccal},
}};

// The chart as JSON: {"patient": {...} or null, "rows": [{"jaw", "side", "kind", "pane",
// "teeth": {"16": [{"site": "distobuccal", "value": 3 or null, "bleeding", "suppuration"}, ...]}}],
// "mobility": {"upper": {"16": "2"}, "lower": {}}}; teeth in the rows' order.
nlohmann::ordered_json chart_json(const PerioChart& chart);

// APPDATA (or "." when it is unset) / "kelo" / "sim-exact" / "perio-charts.jsonl".
std::filesystem::path default_chart_file();

// Appends the chart as one JSON line, creating the folder: a whole line or nothing (a failed
// write is cut back off), on a line of its own after a last line that lacks its line break. The
// error names the file and the system's reason.
support::Result<void, std::string> append_chart(const std::filesystem::path& file, const PerioChart& chart);

}  // namespace kelo::sim::exact
