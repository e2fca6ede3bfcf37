// Where the measurement rows of Exact's "Add Perio Chart" dialog lie on screen, in its combined
// Upper/Lower view: ten panes with fixed automation ids (per jaw a pocket-depth pair, a
// recession pair and a mobility row). Routing finds them in one tree snapshot, checks their
// geometry and decides which pane takes which jaw, kind and location; which pane of a pair is
// the buccal one follows from the operator's jaw layout and from which pane is drawn on top.
//
//   auto route = perio::locate_perio_rows(hwnd, ctx_layout);   // on a blocking worker thread
//   for (const auto& row : route->rows) ...                    // row.jaw "upper", row.kind "poc"
//
// A route owns its texts and rectangles; it refers to nothing in the tree it came from.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.hpp"
#include "support/result.hpp"
#include "uia/tree.hpp"
#include "workflow/jaw_layout.hpp"

namespace kelo::workflow::perio {

// The ten row panes: upper poc pair, lower poc pair, upper rec pair, lower rec pair, then the
// upper and lower mobility rows.
inline constexpr std::array<std::string_view, 10> PERIO_ROW_IDS = {
    "32010", "32011", "32012", "32013", "32014", "32015", "32016", "32017", "32024", "32025",
};
inline constexpr std::string_view kUpperMobilityId = "32024";
inline constexpr std::string_view kLowerMobilityId = "32025";

// A pane is missing or has no area. The row wait of the navigation takes exactly this text to
// mean "the dialog is still building its rows".
inline constexpr std::string_view kPerioRowsMissingMessage =
    "Kelo couldn't match EXACT's perio rows. Switch EXACT to Combined Upper/Lower tabs and try again.";
// Some upper pane is not left of every lower pane.
inline constexpr std::string_view kPerioJawsMisplacedMessage =
    "Kelo couldn't match EXACT's perio rows. The upper and lower jaws aren't where Kelo expected. Open the chart "
    "in Combined Upper/Lower tabs and try again.";
// The two panes of a pair are too close vertically to tell top from bottom.
inline constexpr std::string_view kPerioRowOrderUnclearMessage =
    "Kelo couldn't match EXACT's perio rows. Kelo couldn't tell which row is on top. Open the chart in Combined "
    "Upper/Lower tabs and try again.";

// A bounding rectangle in screen pixels as the element tree reports it (x, y: left and top).
struct PerioRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const PerioRect&, const PerioRect&) = default;
};

// One pane found on screen.
struct PerioPaneTarget {
    std::string automation_id;
    PerioRect rect;

    friend bool operator==(const PerioPaneTarget&, const PerioPaneTarget&) = default;
};

// One measurement row: the pane that holds it and what it records.
struct PerioRowTarget {
    std::string automation_id;
    PerioRect rect;
    std::string_view jaw;       // "upper" or "lower"
    std::string_view kind;      // "poc" or "rec"
    std::string_view location;  // "buccal", "palatal" (upper) or "lingual" (lower)

    friend bool operator==(const PerioRowTarget&, const PerioRowTarget&) = default;
};

struct PerioRoute {
    // Eight rows: upper poc top, upper poc bottom, upper rec top, upper rec bottom, then the
    // same four of the lower jaw.
    std::vector<PerioRowTarget> rows;
    PerioPaneTarget upper_mobility;
    PerioPaneTarget lower_mobility;

    friend bool operator==(const PerioRoute&, const PerioRoute&) = default;
};

// The rectangles found while routing, by pane id.
using PaneRects = std::map<std::string, PerioRect, std::less<>>;

// Reads the window's tree (the dialog's, when it is the active popup) with a reader of its own
// and routes it. Touches UI Automation: run it on a blocking thread. Errors: "UIA init failed: {}",
// "Failed to read element tree: {}", or a routing message.
support::Result<PerioRoute, std::string> locate_perio_rows(platform::Hwnd window, const PerioJawLayout& layout);

// The routing of one snapshot; fails with one of the three messages above, checked in the order
// panes present, jaws left and right, then the pairs.
support::Result<PerioRoute, std::string> route_perio_rows(const uia::tree::UiaNode& root, UpperTopSide upper_top,
                                                          LowerTopSide lower_top);

// Appends the top row and then the bottom row of one pair (first id, second id), or fails with
// kPerioRowOrderUnclearMessage. Both ids must be in `rects`.
support::Result<void, std::string> route_row_pair(std::vector<PerioRowTarget>& rows, const PaneRects& rects,
                                                  std::string_view jaw, std::string_view kind,
                                                  std::pair<std::string_view, std::string_view> ids,
                                                  UpperTopSide upper_top, LowerTopSide lower_top);

// The pane of an id that `rects` holds.
PerioPaneTarget pane_target(const PaneRects& rects, std::string_view automation_id);

// Whether the snapshot can be routed: success, or the error text of route_perio_rows.
support::Result<void, std::string> check_perio_rows(const uia::tree::UiaNode& root, const PerioJawLayout& layout);

// The route's log text: "upper_top=Buccal lower_top=Lingual upper/poc/buccal=32010@(100,200) ...
// upper/mob=32024@(100,400) lower/mob=32025@(700,400)", coordinates rounded to whole pixels.
std::string describe_perio_route(const PerioRoute& route, const PerioJawLayout& layout);

// Logs "[PERIO_ROUTE] " and describe_perio_route at info level.
void log_perio_route(const PerioRoute& route, const PerioJawLayout& layout);

}  // namespace kelo::workflow::perio
