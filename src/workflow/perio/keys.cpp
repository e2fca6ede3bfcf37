/*
 * Fills one row of the dialog with a single click and then keystrokes alone. A walk shared by both
 * kinds of row finds the pane, clicks near its left edge and calls a step function for tooth after
 * tooth; the step sends the keys and returns the tooth the input position should now be on. That
 * position is reckoned and never read back, so keys sent and tooth returned must agree, or later
 * values land on the wrong teeth. Before each step the pane is looked up again, which is also
 * where a cancellation is noticed.
 */
#include "workflow/perio/keys.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "input/keyboard.hpp"
#include "input/pointer.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "support/numeric.hpp"
#include "system/window.hpp"
#include "workflow/perio/covered.hpp"

namespace kelo::workflow::perio {

namespace {

// The measurement row's pauses towards Exact.
constexpr std::uint32_t kAfterAnchorClickMs = 500;
// Used when a whole tooth is stepped over; a Right that leaves a single site empty waits
// kAfterSiteMs instead.
constexpr std::uint32_t kAfterStepRightMs = 50;
// Follows each marker, digit and empty site, and also a mobility grade.
constexpr std::uint32_t kAfterSiteMs = 100;
// Shorter, because the sign and its digit make up one value.
constexpr std::uint32_t kBetweenSignAndDigitMs = 30;

// One press for each of a tooth's three sites; a mobility row has one field per tooth, hence one
// press below.
constexpr int kMeasurementRightPresses = 3;
constexpr int kMobilityRightPresses = 1;

// Blocks the calling thread, so the row functions belong in a blocking job and not directly in a
// coroutine.
void pause_ms(std::uint32_t ms) { runtime::clock().sleep_blocking(std::chrono::milliseconds(ms)); }

bool contains(std::span<const std::uint8_t> teeth, std::uint8_t tooth) {
    return std::find(teeth.begin(), teeth.end(), tooth) != teeth.end();
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The tooth after `tooth` in the order, missing or not.
std::optional<std::uint8_t> next_in_order(const ChartOrder& order, std::uint8_t tooth) {
    // An unknown tooth and the last tooth both give nothing, which ends the row.
    const auto* it = std::find(order.begin(), order.end(), tooth);
    if (it == order.end() || it + 1 == order.end()) return std::nullopt;
    return *(it + 1);
}

// One keystroke or a few: success or what failed.
using StrokeResult = support::Result<void, std::string>;

StrokeResult press_right() {
    auto pressed = input::press_key(input::Key::Right);
    if (!pressed) return support::err("Failed to press Right arrow: " + pressed.error().display());
    return {};
}

// Pauses after each press, the last included, so the next key can follow at once. Stops at the
// first press that fails.
StrokeResult press_right_times(int count, std::uint32_t pause) {
    for (int i = 0; i < count; ++i) {
        if (auto pressed = press_right(); !pressed) return pressed;
        pause_ms(pause);
    }
    return {};
}

StrokeResult type_char(char c, const std::string& failure) {
    auto typed = input::type_text(std::string_view(&c, 1));
    if (!typed) return support::err(failure + ": " + typed.error().display());
    return {};
}

// A stroke without text stands for the Right arrow. The pause comes only after a successful key.
StrokeResult send_stroke(const KeyStroke& stroke) {
    auto sent = stroke.text ? type_char(*stroke.text, stroke.failure) : press_right();
    if (!sent) return sent;
    pause_ms(stroke.pause_ms);
    return {};
}

// Valid for 0 to 9 only; callers check the range first.
char digit_char(int digit) { return static_cast<char>('0' + digit); }

// Appends the keys for one site: 7 gives '7', -3 gives '-' and '3', and 12 gives '+' and '2', the
// plus standing for ten. No value, or one outside -9 to 19, gives a Right press. `typed` reports
// whether a digit was sent.
void add_value_strokes(std::optional<std::int8_t> value, std::vector<KeyStroke>& out, bool& typed) {
    const auto digit = [&out](int d) {
        out.push_back({digit_char(d), kAfterSiteMs, fmt::format("Failed to type digit {}", d)});
    };
    typed = true;
    if (value && *value >= -9 && *value <= -1) {
        out.push_back({'-', kBetweenSignAndDigitMs, "Failed to type '-'"});
        digit(-*value);
    } else if (value && *value >= 0 && *value <= 9) {
        digit(*value);
    } else if (value && *value >= 10 && *value <= 19) {
        out.push_back({'+', kBetweenSignAndDigitMs, "Failed to type '+'"});
        digit(*value - 10);
    } else {
        // No value, or one the dialog cannot take: leave the site empty.
        out.push_back({std::nullopt, kAfterSiteMs, "Failed to press Right arrow"});
        typed = false;
    }
}

using PointerResult = support::Result<std::optional<std::uint8_t>, std::string>;

// Steps over a tooth with Right presses (50 ms after each); the pointer then goes to `next`.
PointerResult step_over(int presses, std::optional<std::uint8_t> next) {
    // The presses are sent even when `next` is empty, as after the last tooth; the row then ends
    // normally.
    if (auto pressed = press_right_times(presses, kAfterStepRightMs); !pressed) {
        return support::err(std::move(pressed).error());
    }
    return next;
}

// How one kind of row differs from the other around its walk.
struct RowSpec {
    std::string_view pane_missing;   // followed by the automation id
    std::int32_t anchor_dx = 0;      // from the pane's left edge
    std::string_view row_word;       // "row" or "mobility row" in the anchor line
    std::string_view click_failure;  // followed by ": " and the input error
    // Right presses needed to leave the first tooth when it is missing.
    int bootstrap_presses = 0;
};

constexpr RowSpec kMeasurementRow{"Perio row pane not found: automation_id=", 5, "row", "Failed to click row pane",
                                  kMeasurementRightPresses};
constexpr RowSpec kMobilityRow{"Mobility row not found: automation_id=", 10, "mobility row",
                               "Failed to click mobility row", kMobilityRightPresses};

// Types one tooth and returns where the pointer goes next.
using ToothStep = std::function<PointerResult(std::uint8_t tooth)>;

// Takes a 64-bit sum, so adding to a coordinate near the 32-bit limit is clamped and does not
// overflow.
std::int32_t clamp32(std::int64_t value) { return support::saturating_cast<std::int32_t>(value); }

// The dialog went away, or can no longer be read, after rows were typed into it: not a
// cancellation, the chart is half entered and the operator must hear so. Both are logged.
RowResult chart_closed_unreadable(std::string_view automation_id, const error::AgentError& error) {
    log::warn(kPerioLogTarget, "[Perio] element tree unreadable (automation_id={}), stopping fill: {}", automation_id,
              error.display());
    return support::err(std::string(kChartClosedText));
}

RowResult chart_closed_pane_gone(std::string_view automation_id) {
    log::info(kPerioLogTarget, "[Perio] row pane gone (automation_id={}), stopping fill", automation_id);
    return support::err(std::string(kChartClosedText));
}

// Runs one row from start to end and blocks until it is done. An error leaves the teeth typed so
// far in place; success means the step function returned no further tooth.
RowResult walk_row(platform::Hwnd window, std::string_view automation_id, std::string_view jaw,
                   std::span<const std::uint8_t> missing, const CancelFlag& cancelled, RowOrder row_order,
                   const RowSpec& row_spec, const ToothStep& step) {
    if (is_cancelled(cancelled)) return support::err(Cancelled{});

    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return support::err("UIA init failed: " + reader.error().display());
    // The first row starts right after the panes were located; a later one that finds no
    // dialog finds a chart half entered.
    auto tree = uia::tree::read_tree(*reader, window);
    // The same failure has two meanings: before the first row nothing has been typed and the
    // technical error is reported, while on a later row the operator is told that the chart
    // closed. The missing-pane checks below follow the same split.
    if (!tree && row_order == RowOrder::Later) return chart_closed_unreadable(automation_id, tree.error());
    if (!tree) return support::err("Failed to read element tree: " + tree.error().display());
    const uia::ElementSelector by_id{.automation_id = std::string(automation_id)};
    const uia::tree::UiaNode* pane = tree->root.find_by_selector(by_id);
    if (pane == nullptr && row_order == RowOrder::Later) return chart_closed_pane_gone(automation_id);
    if (pane == nullptr) return support::err(fmt::format("{}{}", row_spec.pane_missing, automation_id));

    const ChartOrder& order = chart_order_for(jaw);
    // The click is expected to put the input position on the first tooth of the jaw's order, so
    // the walk starts there.
    const std::uint8_t anchor = order.front();
    const std::int32_t left = support::saturating_cast<std::int32_t>(pane->x);
    const std::int32_t top = support::saturating_cast<std::int32_t>(pane->y);
    const std::int32_t height = support::saturating_cast<std::int32_t>(pane->height);
    const std::int32_t x = clamp32(std::int64_t{left} + row_spec.anchor_dx);
    // Aims at the row's middle height, a few pixels in from the left. A measurement pane at (100,
    // 200) with height 21 is clicked at (105, 210), as the halving rounds down.
    const std::int32_t y = clamp32(std::int64_t{top} + height / 2);
    log::debug(kPerioLogTarget, "[Perio] anchor click tooth {} on {} {} at ({}, {})", anchor, row_spec.row_word,
               automation_id, x, y);
    // The click reaches whatever window lies under the point: none is sent into another program.
    if (auto clicked = input::click_at({window}, x, y, input::MouseButton::Left); !clicked) {
        if (const system::window::CoveringWindow* over = clicked.error().covering()) {
            log::warn(kPerioLogTarget, "[Perio] {} {} covered at ({}, {}) by \"{}\"", row_spec.row_word, automation_id, x,
                      y, over->title);
            return support::err(covered_exact_message(over->title));
        }
        return support::err(fmt::format("{}: {}", row_spec.click_failure, clicked.error().failure()->display()));
    }
    // Gives the dialog time to take the click before keys arrive.
    pause_ms(kAfterAnchorClickMs);

    // Moves off the first tooth if it is missing. With no eligible tooth at all the pointer is
    // empty, the loop is skipped and the row succeeds.
    auto pointer = bootstrap_anchor(order, anchor, missing, row_spec.bootstrap_presses);
    if (!pointer) return support::err(std::move(pointer).error());
    std::optional<std::uint8_t> tooth = *pointer;
    while (tooth) {
        // Keys go to whatever has the focus, so the pane is confirmed before each tooth. The check
        // is per tooth, so the strokes within one tooth are sent without another look.
        if (auto present = ensure_row_pane_present(cancelled, *reader, window, automation_id); !present) {
            return present;
        }
        auto next = step(*tooth);
        if (!next) return support::err(std::move(next).error());
        tooth = *next;
    }
    return {};
}

}  // namespace

// Compares exactly: any jaw other than "upper" gets the lower order.
const ChartOrder& chart_order_for(std::string_view jaw) {
    return jaw == "upper" ? CHART_ORDER_UPPER : CHART_ORDER_LOWER;
}

// Names the three sites in the order they are typed. With location "buccal", tooth 16 gives
// distobuccal, midbuccal, mesiobuccal, while tooth 26 starts with mesiobuccal. Teeth 11 to 18 and
// 41 to 48 run distal first, the others mesial first.
std::array<std::string, 3> site_names(std::uint8_t tooth, std::string_view location) {
    const bool distal_first = (tooth >= 11 && tooth <= 18) || (tooth >= 41 && tooth <= 48);
    const std::string_view first = distal_first ? "disto" : "mesio";
    const std::string_view last = distal_first ? "mesio" : "disto";
    return {fmt::format("{}{}", first, location), fmt::format("mid{}", location), fmt::format("{}{}", last, location)};
}

// Builds the keys without sending them. Values {3, none, 12} without markers give '3', Right, '+',
// '2'. Values are taken by position, so values[0] must belong to the first name from site_names.
ToothKeys measured_tooth_keys(std::uint8_t tooth, const ToothSiteData& sites, std::string_view location) {
    ToothKeys keys;
    const auto names = site_names(tooth, location);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Markers go before the value, because the value or the Right press is the last input for
        // a site and the next keys belong to the following one.
        if (contains(sites.bleeding, names[i])) {
            keys.strokes.push_back({'b', kAfterSiteMs, "Failed to press 'b' for bleeding"});
        }
        if (contains(sites.suppuration, names[i])) {
            keys.strokes.push_back({'s', kAfterSiteMs, "Failed to press 's' for suppuration"});
        }
        // The flag is overwritten at each site, so after the loop it speaks for the third site
        // alone.
        add_value_strokes(sites.values[i], keys.strokes, keys.last_site_typed_value);
    }
    return keys;
}

std::optional<std::uint8_t> next_eligible_tooth(const ChartOrder& order, std::uint8_t tooth,
                                                std::span<const std::uint8_t> missing) {
    // The search stops short of the last element, so the last tooth and a tooth not in the order
    // both end at the same place and return nothing. In an order running 18, 17, 16 with 17
    // missing, 18 gives 16.
    const auto* it = std::find(order.begin(), order.end() - 1, tooth);
    if (it == order.end() - 1) return std::nullopt;
    const auto* next = std::find_if(it + 1, order.end(), [&](std::uint8_t t) { return !contains(missing, t); });
    if (next == order.end()) return std::nullopt;
    return *next;
}

support::Result<std::optional<std::uint8_t>, std::string> bootstrap_anchor(const ChartOrder& order,
                                                                           std::uint8_t anchor,
                                                                           std::span<const std::uint8_t> missing,
                                                                           int press_count) {
    // A present first tooth needs no keys, as the click already selected it.
    if (!contains(missing, anchor)) return std::optional<std::uint8_t>(anchor);
    log::debug(kPerioLogTarget, "[Perio] anchor tooth {} missing → Right x{} bootstrap", anchor, press_count);
    return step_over(press_count, next_eligible_tooth(order, anchor, missing));
}

RowResult ensure_row_pane_present(const CancelFlag& cancelled, uia::tree::UiaTreeReader& reader,
                                  platform::Hwnd window, std::string_view automation_id) {
    // Checked before the tree is read, so a run cancelled while the dialog is closing ends as
    // cancelled and not as a closed chart.
    if (is_cancelled(cancelled)) return support::err(Cancelled{});
    auto tree = uia::tree::read_tree(reader, window);
    // Reached only inside a row that has been clicked, so both failures use the closed-chart text
    // whatever the row order was.
    if (!tree) return chart_closed_unreadable(automation_id, tree.error());
    const uia::ElementSelector by_id{.automation_id = std::string(automation_id)};
    if (tree->root.find_by_selector(by_id) != nullptr) return {};
    return chart_closed_pane_gone(automation_id);
}

// Walks a measurement row. The step captures locals by reference, which holds because walk_row
// uses it only before returning.
RowResult enter_perio_row(platform::Hwnd window, std::string_view automation_id, ToothMap teeth,
                          std::string_view location, std::string_view jaw, std::span<const std::uint8_t> missing,
                          const CancelFlag& cancelled, RowOrder row_order) {
    const ChartOrder& order = chart_order_for(jaw);
    const ToothStep step = [&](std::uint8_t tooth) -> PointerResult {
        // Tested before the measurements, so a tooth listed as missing is not typed even if it has
        // values. No key is sent: the dialog is taken to have moved past it already.
        if (contains(missing, tooth)) {
            log::debug(kPerioLogTarget, "[Perio] tooth {} missing → EXACT auto-advanced, pointer → next eligible",
                       tooth);
            return next_eligible_tooth(order, tooth, missing);
        }
        const auto entry = teeth.find(tooth);
        if (entry == teeth.end()) {
            log::debug(kPerioLogTarget, "[Perio] tooth {} unmeasured present → Right x{}", tooth,
                       kMeasurementRightPresses);
            // Hands on the direct neighbour, missing or not. If that is missing, the next step
            // moves the pointer on without a key, so the walk still lands on the next present
            // tooth.
            return step_over(kMeasurementRightPresses, next_in_order(order, tooth));
        }
        log::debug(kPerioLogTarget, "[Perio] tooth {} measured → entering 3 sites", tooth);
        const ToothKeys keys = measured_tooth_keys(tooth, entry->second, location);
        for (const KeyStroke& stroke : keys.strokes) {
            if (auto sent = send_stroke(stroke); !sent) return support::err(std::move(sent).error());
        }
        log::debug(kPerioLogTarget, "[Perio] tooth {} done (third={})", tooth,
                   keys.last_site_typed_value ? "digit" : "right");
        // After a digit in the third site the dialog is taken to move on by itself past missing
        // teeth, so the pointer skips them too. If the third site was left with a Right press, the
        // neighbour comes next and a missing one is handled by the branch above.
        return keys.last_site_typed_value ? next_eligible_tooth(order, tooth, missing) : next_in_order(order, tooth);
    };
    return walk_row(window, automation_id, jaw, missing, cancelled, row_order, kMeasurementRow, step);
}

// Walks a mobility row with the same frame, but each tooth takes a single key: a grade, or a Right
// press when it has none.
RowResult enter_mobility_row(platform::Hwnd window, std::string_view automation_id, GradeMap grades,
                             std::string_view jaw, std::span<const std::uint8_t> missing,
                             const CancelFlag& cancelled, RowOrder row_order) {
    const ChartOrder& order = chart_order_for(jaw);
    const ToothStep step = [&](std::uint8_t tooth) -> PointerResult {
        // A mobility row does not pass over missing teeth by itself.
        if (contains(missing, tooth)) {
            log::debug(kPerioLogTarget, "[Perio] mobility tooth {} missing → Right x{}", tooth, kMobilityRightPresses);
            return step_over(kMobilityRightPresses, next_eligible_tooth(order, tooth, missing));
        }
        const auto entry = grades.find(tooth);
        if (entry == grades.end()) {
            log::debug(kPerioLogTarget, "[Perio] mobility tooth {} unmeasured present → Right x{}", tooth,
                       kMobilityRightPresses);
            return step_over(kMobilityRightPresses, next_in_order(order, tooth));
        }
        log::debug(kPerioLogTarget, "[Perio] mobility tooth {} measured → entering grade", tooth);
        const std::uint8_t grade = entry->second;
        // Grades 0 to 9 are typed as their digit; a larger one becomes a single '-', so one
        // character is sent in either case.
        const StrokeResult typed = grade <= 9
                                    ? type_char(digit_char(grade), fmt::format("Failed to type mobility digit {}", grade))
                                    : type_char('-', "Failed to type '-'");
        if (!typed) return support::err(typed.error());
        // Waits as after a measurement site, so the grade is taken in before the pane is checked
        // and the next key follows.
        pause_ms(kAfterSiteMs);
        return next_eligible_tooth(order, tooth, missing);
    };
    return walk_row(window, automation_id, jaw, missing, cancelled, row_order, kMobilityRow, step);
}

// Moves the teeth out of the job, so a job is good for one run only; the mobility job does the
// same with its grades.
RowResult PerioRowJob::operator()() {
    return enter_perio_row(window, automation_id, std::move(teeth), location, jaw, missing, cancelled, row_order);
}

RowResult MobilityRowJob::operator()() {
    return enter_mobility_row(window, automation_id, std::move(grades), jaw, missing, cancelled, row_order);
}

}  // namespace kelo::workflow::perio
