// Typing one row of Exact's "Add Perio Chart" dialog: a measurement row (three sites per tooth,
// each with optional bleeding and suppuration markers and an optional value) or a mobility row
// (one grade per tooth). One click on the row's first cell, then keystrokes only; nothing is
// read back from the cells.
//
// The code keeps its own pointer to the tooth under Exact's cursor and moves it the way the
// dialog moves its cursor: the click lands on the first site of the anchor tooth (18 or 48), a
// typed value advances by itself, Right moves one cell, a marker stays put, and a measurement
// row skips missing teeth by itself except a missing anchor, which is stepped over with Right.
//
// Blocking: run on the blocking pool, one row at a time, through PerioRowJob / MobilityRowJob.
//
//   PerioRowJob job{hwnd, "32010", std::move(teeth), "buccal", "upper", missing, ctx.cancelled};
//   KELO_CO_TRY_VOID(co_await run_blocking_job(std::move(job)));   // perio/blocking.hpp
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"
#include "support/result.hpp"
#include "uia/tree.hpp"
#include "workflow/cancel.hpp"
#include "workflow/perio/chart.hpp"

namespace kelo::workflow::perio {

using ToothMap = std::map<std::uint8_t, ToothSiteData>;
using GradeMap = std::map<std::uint8_t, std::uint8_t>;
// Success, the run's cancellation, or the text of a failed row.
using RowResult = support::Result<void, JobError>;

// What a row returns when the dialog went away (or could no longer be read) part-way through.
inline constexpr std::string_view kChartClosedText =
    "EXACT's perio chart closed before all rows were entered. The chart is incomplete; check it in "
    "EXACT, then try perio charting again.";

// The row's tooth order: exactly "upper" gives the upper order, any other jaw the lower one.
const ChartOrder& chart_order_for(std::string_view jaw);

// The three site names of a tooth in a row at a (normalised) location, left to right:
// distobuccal, midbuccal, mesiobuccal for teeth 11-18 and 41-48, the mirror order otherwise.
std::array<std::string, 3> site_names(std::uint8_t tooth, std::string_view location);

// One keystroke of a measured tooth: a character typed as text, or (no character) Right.
struct KeyStroke {
    std::optional<char> text;
    std::uint32_t pause_ms = 0;  // waited after the stroke
    std::string failure;         // what a failed stroke reports, before ": " and the input error

    bool operator==(const KeyStroke&) const = default;
};

struct ToothKeys {
    std::vector<KeyStroke> strokes;
    bool last_site_typed_value = false;  // else the last site was passed with Right
};

// The keystrokes of a measured tooth: per site "b" if it bleeds, "s" if it suppurates, then its
// value (-9..-1 as "-" and the digit, 0..9 as the digit, 10..19 as "+" and the last digit; no
// value or any other value as Right).
ToothKeys measured_tooth_keys(std::uint8_t tooth, const ToothSiteData& sites, std::string_view location);

// The first tooth after `tooth` in the order that is not missing; none when `tooth` is the last
// of the order, not in it, or every later tooth is missing.
std::optional<std::uint8_t> next_eligible_tooth(const ChartOrder& order, std::uint8_t tooth,
                                                std::span<const std::uint8_t> missing);

// The anchor itself when it is present; otherwise presses Right `press_count` times (50 ms
// after each) and returns the next eligible tooth.
support::Result<std::optional<std::uint8_t>, std::string> bootstrap_anchor(const ChartOrder& order,
                                                                           std::uint8_t anchor,
                                                                           std::span<const std::uint8_t> missing,
                                                                           int press_count);

// Whether a row is the first one a run types: the panes were located just before it. A later
// row that finds the window's tree unreadable or its pane gone as it starts finds the dialog
// closed on a chart half entered, and says so with kChartClosedText (logged) rather than with
// the technical text a first row gives.
enum class RowOrder { First, Later };

// Checked before every tooth: Cancelled when the run was cancelled; kChartClosedText when the
// window's tree cannot be read or the row pane is no longer in it (both logged).
RowResult ensure_row_pane_present(const CancelFlag& cancelled, uia::tree::UiaTreeReader& reader,
                                  platform::Hwnd window, std::string_view automation_id);

RowResult enter_perio_row(platform::Hwnd window, std::string_view automation_id, ToothMap teeth,
                          std::string_view location, std::string_view jaw, std::span<const std::uint8_t> missing,
                          const CancelFlag& cancelled, RowOrder row_order = RowOrder::First);

RowResult enter_mobility_row(platform::Hwnd window, std::string_view automation_id, GradeMap grades,
                             std::string_view jaw, std::span<const std::uint8_t> missing,
                             const CancelFlag& cancelled, RowOrder row_order = RowOrder::First);

// The blocking jobs: each owns everything its row needs and types the row once when called.
struct PerioRowJob {
    platform::Hwnd window = platform::kNoWindow;
    std::string automation_id;
    ToothMap teeth;
    std::string location;
    std::string jaw;
    std::vector<std::uint8_t> missing;
    CancelFlag cancelled;
    RowOrder row_order = RowOrder::First;

    RowResult operator()();
};

struct MobilityRowJob {
    platform::Hwnd window = platform::kNoWindow;
    std::string automation_id;
    GradeMap grades;
    std::string jaw;
    std::vector<std::uint8_t> missing;
    CancelFlag cancelled;
    RowOrder row_order = RowOrder::First;

    RowResult operator()();
};

}  // namespace kelo::workflow::perio
