/*
 * Turns one snapshot of the dialog's element tree into a route: which pane takes which jaw, kind
 * and location. The rectangles of the known panes are first gathered into one map, and a presence
 * check on that map must pass before anything else, because the later lookups in it are unchecked.
 * After that the jaws are compared left to right, and each pair of panes is split into top and
 * bottom by its vertical positions. The operator's layout then says which of the two is buccal.
 * The first failed check ends the routing with its message, so a caller gets a full route or none.
 */
#include "workflow/perio/route.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log/log.hpp"

namespace kelo::workflow::perio {
namespace {

constexpr std::string_view kTarget = "kelo_lib::workflow::perio";

// The mobility pane is in its jaw's group too, so a misplaced mobility row fails the left and
// right check like a measurement row.
constexpr std::array<std::string_view, 5> kUpperGroup = {"32010", "32011", "32014", "32015", "32024"};
constexpr std::array<std::string_view, 5> kLowerGroup = {"32012", "32013", "32016", "32017", "32025"};

// The rows keep jaw and kind as views of these texts, so they must be literals, which outlive any
// route.
struct PairSpec {
    std::string_view jaw;
    std::string_view kind;
    std::pair<std::string_view, std::string_view> ids;
};
// The order the route lists its rows in.
constexpr std::array<PairSpec, 4> kPairs = {{
    {"upper", "poc", {"32010", "32011"}},
    {"upper", "rec", {"32014", "32015"}},
    {"lower", "poc", {"32012", "32013"}},
    {"lower", "rec", {"32016", "32017"}},
}};

double centre_x(const PerioRect& rect) { return rect.x + rect.width * 0.5; }

// The id must be in the map: find is dereferenced without a check.
const PerioRect& rect_of(const PaneRects& rects, std::string_view id) { return rects.find(id)->second; }

}  // namespace

support::Result<PerioRoute, std::string> locate_perio_rows(platform::Hwnd window, const PerioJawLayout& layout) {
    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return support::err("UIA init failed: " + reader.error().display());
    auto tree = uia::tree::read_tree(*reader, window);
    if (!tree) return support::err("Failed to read element tree: " + tree.error().display());
    // The route copies its rectangles and ids, so the tree may go when this returns.
    return route_perio_rows(tree->root, layout.upper_top, layout.lower_top);
}

support::Result<PerioRoute, std::string> route_perio_rows(const uia::tree::UiaNode& root, UpperTopSide upper_top,
                                                          LowerTopSide lower_top) {
    PaneRects rects;
    // A pane that is not found is just left out here; the next loop turns the gap into the error.
    for (const std::string_view id : PERIO_ROW_IDS) {
        if (const auto* pane = root.find_by_automation_id(id)) {
            rects.emplace(std::string(id), PerioRect{pane->x, pane->y, pane->width, pane->height});
        }
    }
    // Past this loop every id has a rectangle with an area, which rect_of and the height test of
    // route_row_pair rely on.
    for (const std::string_view id : PERIO_ROW_IDS) {
        const auto found = rects.find(id);
        // NaN sizes fail these tests too.
        if (found == rects.end() || !(found->second.width > 0) || !(found->second.height > 0)) {
            return support::err(std::string(kPerioRowsMissingMessage));
        }
    }

    // The rightmost upper centre must lie strictly left of the leftmost lower one: 300 against 700
    // passes, equal centres fail.
    double rightmost_upper = -std::numeric_limits<double>::infinity();
    for (const std::string_view id : kUpperGroup) rightmost_upper = std::max(rightmost_upper, centre_x(rect_of(rects, id)));
    double leftmost_lower = std::numeric_limits<double>::infinity();
    for (const std::string_view id : kLowerGroup) leftmost_lower = std::min(leftmost_lower, centre_x(rect_of(rects, id)));
    if (!(rightmost_upper < leftmost_lower)) return support::err(std::string(kPerioJawsMisplacedMessage));

    PerioRoute route;
    route.rows.reserve(8);
    for (const auto& pair : kPairs) {
        // A failing pair ends the routing here, and the rows already appended are dropped with the
        // local route.
        KELO_TRY_VOID(route_row_pair(route.rows, rects, pair.jaw, pair.kind, pair.ids, upper_top, lower_top));
    }
    route.upper_mobility = pane_target(rects, kUpperMobilityId);
    route.lower_mobility = pane_target(rects, kLowerMobilityId);
    return route;
}

support::Result<void, std::string> route_row_pair(std::vector<PerioRowTarget>& rows, const PaneRects& rects,
                                                  std::string_view jaw, std::string_view kind,
                                                  std::pair<std::string_view, std::string_view> ids,
                                                  UpperTopSide upper_top, LowerTopSide lower_top) {
    const PerioRect& a = rect_of(rects, ids.first);
    const PerioRect& b = rect_of(rects, ids.second);
    // Exactly half the smaller height apart is still a clear order.
    if (std::min(a.height, b.height) * 0.5 > std::abs(a.y - b.y)) {
        return support::err(std::string(kPerioRowOrderUnclearMessage));
    }
    // Equal tops cannot get here from the routing, as heights are positive there. With heights 20
    // and 30 the limit is 10: tops 100 and 110 pass, 100 and 109 fail.
    const bool a_on_top = a.y < b.y;
    const std::string_view top_id = a_on_top ? ids.first : ids.second;
    const std::string_view bottom_id = a_on_top ? ids.second : ids.first;

    const bool upper = jaw == "upper";
    const std::string_view inner_side = upper ? "palatal" : "lingual";
    // Only the layout of the row's own jaw counts. With buccal on top in the upper jaw, 32010 at y
    // 300 and 32011 at y 200 give 32011 buccal and 32010 palatal.
    const bool buccal_on_top = upper ? upper_top == UpperTopSide::Buccal : lower_top == LowerTopSide::Buccal;
    const std::string_view top_location = buccal_on_top ? std::string_view("buccal") : inner_side;
    const std::string_view bottom_location = buccal_on_top ? inner_side : std::string_view("buccal");

    const auto row = [&](std::string_view id, std::string_view location) {
        PerioPaneTarget pane = pane_target(rects, id);
        return PerioRowTarget{std::move(pane.automation_id), pane.rect, jaw, kind, location};
    };
    rows.push_back(row(top_id, top_location));
    rows.push_back(row(bottom_id, bottom_location));
    return {};
}

PerioPaneTarget pane_target(const PaneRects& rects, std::string_view automation_id) {
    return PerioPaneTarget{std::string(automation_id), rect_of(rects, automation_id)};
}

// Runs the full routing and drops the route, so this check and the real routing cannot disagree on
// a snapshot.
support::Result<void, std::string> check_perio_rows(const uia::tree::UiaNode& root, const PerioJawLayout& layout) {
    KELO_TRY_VOID(route_perio_rows(root, layout.upper_top, layout.lower_top));
    return {};
}

std::string describe_perio_route(const PerioRoute& route, const PerioJawLayout& layout) {
    std::string text = fmt::format("upper_top={} lower_top={}", side_name(layout.upper_top), side_name(layout.lower_top));
    for (const auto& row : route.rows) {
        text += fmt::format(" {}/{}/{}={}@({:.0f},{:.0f})", row.jaw, row.kind, row.location, row.automation_id, row.rect.x,
                            row.rect.y);
    }
    text += fmt::format(" upper/mob={}@({:.0f},{:.0f})", route.upper_mobility.automation_id, route.upper_mobility.rect.x,
                        route.upper_mobility.rect.y);
    text += fmt::format(" lower/mob={}@({:.0f},{:.0f})", route.lower_mobility.automation_id, route.lower_mobility.rect.x,
                        route.lower_mobility.rect.y);
    return text;
}

void log_perio_route(const PerioRoute& route, const PerioJawLayout& layout) {
    log::info(kTarget, "[PERIO_ROUTE] {}", describe_perio_route(route, layout));
}

}  // namespace kelo::workflow::perio
