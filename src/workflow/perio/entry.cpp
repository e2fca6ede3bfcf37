/*
 * Turns a dictated chart into a series of blocking row jobs and awaits them one after another, so
 * keystrokes of two rows never mix. The row panes are located once, and each section or mobility
 * entry is then matched to its pane and copied into a job of its own. A row-order flag travels
 * through both jaws into the mobility rows and tells each job whether typing has already begun,
 * which changes how a vanished dialog is reported. The first error or cancellation ends the run,
 * and rows already typed stay in the dialog.
 */
#include "workflow/perio/entry.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "system/window.hpp"
#include "workflow/perio/blocking.hpp"
#include "workflow/perio/keys.hpp"
#include "workflow/perio/markers.hpp"

namespace kelo::workflow::perio {

namespace {

// Keyed by tooth: if a tooth was dictated twice in one section, the later entry replaces the
// earlier one whole, markers included.
ToothMap tooth_map_of(const PerioSectionData& section) {
    ToothMap teeth;
    for (const ToothMeasurementEntry& item : section.measurements) teeth.insert_or_assign(item.tooth, item.sites);
    return teeth;
}

// As with the sites, the last grade given for a tooth wins.
GradeMap grade_map_of(const MobilityData& entry) {
    GradeMap grades;
    for (const MobilityToothEntry& item : entry.measurements) grades.insert_or_assign(item.tooth, item.grade);
    return grades;
}

// Removes bleeding and suppuration but keeps the values, so the section's depths or levels are
// still typed.
void drop_markers(ToothMap& teeth) {
    for (auto& [tooth, sites] : teeth) {
        sites.bleeding.clear();
        sites.suppuration.clear();
    }
}

// The mobility pane of a jaw and the label of its row, which names the side of the jaw's lower
// row; nothing for a jaw other than "upper" or "lower".
struct MobilityTarget {
    // Points into the PerioRoute passed to mobility_target, which has to outlive this target.
    const PerioPaneTarget* pane = nullptr;
    std::string label;
};

std::optional<MobilityTarget> mobility_target(const PerioRoute& route, const PerioJawLayout& layout,
                                              const std::string& jaw) {
    if (jaw == "upper") {
        // The label names the side that is not on top: with Palatal on top the text is "Upper
        // Mobility (Buccal)". The side affects the label only; the pane is the same either way.
        const char* side = layout.upper_top == UpperTopSide::Palatal ? "Buccal" : "Palatal";
        return MobilityTarget{&route.upper_mobility, fmt::format("Upper Mobility ({})", side)};
    }
    if (jaw == "lower") {
        const char* side = layout.lower_top == LowerTopSide::Lingual ? "Buccal" : "Lingual";
        return MobilityTarget{&route.lower_mobility, fmt::format("Lower Mobility ({})", side)};
    }
    return std::nullopt;
}

// The first row of `rows` that takes the section, if any.
const PerioRowTarget* row_for(const std::vector<PerioRowTarget>& rows, const PerioSectionData& section) {
    // Only the section's location is normalised, so the rows must already carry normalised
    // locations to match.
    const std::string location = normalize_location(section.location);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const PerioRowTarget& r) {
        return r.jaw == section.jaw && r.kind == section.type && r.location == location;
    });
    return row == rows.end() ? nullptr : &*row;
}

// Types one jaw's sections in the order given. `row_order` is a reference, so the caller sees
// whether a row was typed and can pass that on to the next jaw.
runtime::Task<support::Result<void, WorkflowError>> enter_jaw(const WorkflowContext& ctx, const PerioRoute& route,
                                                              const PerioLLMResponse& chart,
                                                              const std::vector<const PerioSectionData*>& sections,
                                                              std::string_view announcement, RowOrder& row_order) {
    if (!sections.empty()) ctx.emit_thinking(announcement);
    for (const PerioSectionData* section : sections) {
        if (is_cancelled(ctx.cancelled)) co_return support::err(WorkflowError::cancelled());
        auto entered = co_await enter_section(ctx, route.rows, chart.sections, *section, chart.missing_teeth,
                                              ctx.target_hwnd, row_order);
        if (!entered) co_return entered;
        // A section without a row is skipped with success and typed nothing, so it must not turn
        // the flag. Otherwise a dialog missing at the first real row would be reported as a
        // half-entered chart.
        if (row_for(route.rows, *section) != nullptr) row_order = RowOrder::Later;
    }
    co_return support::Result<void, WorkflowError>{};
}

// Takes the flag by value, since no rows follow the mobility rows. Each entry is one row, and the
// flag turns to Later after the first one typed.
runtime::Task<support::Result<void, WorkflowError>> enter_mobility(const WorkflowContext& ctx, const PerioRoute& route,
                                                                   const PerioLLMResponse& chart, RowOrder row_order) {
    for (const MobilityData& entry : chart.mobility) {
        if (is_cancelled(ctx.cancelled)) co_return support::err(WorkflowError::cancelled());
        auto target = mobility_target(route, ctx.perio_layout, entry.jaw);
        // An entry with an unknown jaw is passed over without a message and leaves the flag as it
        // was.
        if (!target) continue;
        ctx.emit_thinking(fmt::format("Entering {}...", target->label));
        MobilityRowJob job{ctx.target_hwnd,       target->pane->automation_id, grade_map_of(entry), entry.jaw,
                           chart.missing_teeth, ctx.cancelled,                row_order};
        KELO_CO_TRY_VOID(co_await run_blocking_job(std::move(job)));
        ctx.emit_thinking(fmt::format("{} \u2014 done", target->label));
        row_order = RowOrder::Later;
    }
    co_return support::Result<void, WorkflowError>{};
}

}  // namespace

runtime::Task<support::Result<void, WorkflowError>> enter_section(const WorkflowContext& ctx,
                                                                  const std::vector<PerioRowTarget>& rows,
                                                                  const std::vector<PerioSectionData>& all,
                                                                  const PerioSectionData& section,
                                                                  const std::vector<std::uint8_t>& missing,
                                                                  platform::Hwnd window, RowOrder row_order) {
    // Null means no pane takes this section; that counts as success, so one odd section does not
    // stop the rest of the chart.
    const PerioRowTarget* row = row_for(rows, section);
    if (row == nullptr) {
        ctx.emit_thinking(
            fmt::format("Skipping unknown section: {} {} {}", section.jaw, section.type, section.location));
        co_return support::Result<void, WorkflowError>{};
    }
    ctx.emit_thinking(
        fmt::format("Entering {} ({} charted teeth)...", section_label(section), section.measurements.size()));

    ToothMap teeth = tooth_map_of(section);
    // Sections can share markers, so one primary section types the merged set and the others type
    // values alone. If both kept them, the same marker would be keyed in more than one row.
    if (is_primary_section(section, all)) {
        teeth = merge_section_markers(section, all, std::move(teeth));
    } else {
        drop_markers(teeth);
    }
    // The job gets the teeth by move and the normalised location, which also forms the site names
    // that markers are compared with.
    PerioRowJob job{window,  row->automation_id, std::move(teeth), normalize_location(section.location), section.jaw,
                    missing, ctx.cancelled,      row_order};
    co_return co_await run_blocking_job(std::move(job));
}

runtime::Task<support::Result<void, WorkflowError>> enter_perio_data(WorkflowContext& ctx,
                                                                     std::shared_ptr<UnsavedDialogs> unsaved) {
    if (is_cancelled(ctx.cancelled)) co_return support::err(WorkflowError::cancelled());

    KELO_CO_TRY(read, read_perio_data(ctx));
    // Reading can succeed and still find no chart. Formatting treats that as nothing to type, but
    // here it is an error, as this action runs only after measurements were found.
    if (!read.has_value()) co_return support::err(WorkflowError::variable_error("perio_data not found in context"));
    const PerioLLMResponse chart = std::move(*read);
    log::info(kPerioLogTarget, "[PERIO_JSON] enter_perio_data: {} sections, {} mobility rows", chart.sections.size(),
              chart.mobility.size());

    const platform::Hwnd window = ctx.target_hwnd;
    const PerioJawLayout layout = ctx.perio_layout;
    // The rows are about to be typed: from here on the dialog holds this run's values until
    // Exact has saved it.
    auto locate = [window, layout, unsaved]() -> support::Result<PerioRoute, std::string> {
        auto route = locate_perio_rows(window, layout);
        // Marked only once the rows were found, so a failed search records no dialog. The window's
        // active popup is marked if there is one, otherwise the window itself.
        if (route && unsaved) unsaved->mark(system::window::active_popup(window).value_or(window));
        return route;
    };
    KELO_CO_TRY(route, co_await run_blocking_job(std::move(locate)));
    log_perio_route(route, layout);

    if (!chart.missing_teeth.empty()) {
        ctx.emit_thinking(fmt::format("Missing teeth (identified from dictation): {}",
                                      fmt::join(chart.missing_teeth, ", ")));
    }

    // These lists hold pointers to sections, so `chart` must stay unchanged until the last row is
    // typed.
    const auto upper = upper_sections(chart.sections);
    const auto lower = lower_sections(chart.sections);
    // One flag serves the whole run: if the upper jaw typed nothing, the lower jaw's first row
    // still counts as First.
    RowOrder row_order = RowOrder::First;
    auto upper_entered = co_await enter_jaw(ctx, route, chart, upper, "Entering upper jaw measurements...", row_order);
    if (!upper_entered) co_return upper_entered;
    // Catches a cancellation made during the last upper row before the lower jaw is announced.
    if (is_cancelled(ctx.cancelled)) co_return support::err(WorkflowError::cancelled());
    auto lower_entered = co_await enter_jaw(ctx, route, chart, lower, "Entering lower jaw measurements...", row_order);
    if (!lower_entered) co_return lower_entered;
    co_return co_await enter_mobility(ctx, route, chart, row_order);
}

}  // namespace kelo::workflow::perio
