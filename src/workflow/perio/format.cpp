/*
 * Decides whether the dictated chart holds anything to type and stores that answer, with the text
 * to show, in two context variables that the workflow's later nodes read.
 */
#include "workflow/perio/format.hpp"

#include "log/log.hpp"
#include "workflow/perio/chart.hpp"
#include "workflow/perio/summary.hpp"

namespace kelo::workflow::perio {

runtime::Task<support::Result<void, WorkflowError>> format_perio_data(WorkflowContext& ctx) {
    KELO_CO_TRY(chart, read_perio_data(ctx));

    std::string summary;
    bool has_measurements = false;
    if (!chart) {
        log::info(kPerioLogTarget, "[PERIO_JSON] format_perio_data: no perio_data in context");
    } else {
        const PerioLLMResponse& data = *chart;
        log::info(kPerioLogTarget, "[PERIO_JSON] format_perio_data: {} sections, {} mobility rows", data.sections.size(),
                  data.mobility.size());
        has_measurements = chart_has_measurements(data);
        // Missing teeth or warnings alone are nothing to type: the fixed text says so.
        if (has_measurements) summary = format_perio_summary(data);
    }
    // Covers both an absent chart and one without measurements, so the text is filled in either
    // way.
    if (!has_measurements) summary = std::string(kNoMeasurementsText);

    // A string rather than a boolean, because the workflow's condition compares it with "yes".
    ctx.set_variable("perio_has_measurements", nlohmann::json(has_measurements ? "yes" : "no"));
    ctx.set_variable("formatted_chart", nlohmann::json(std::move(summary)));
    co_return support::Result<void, WorkflowError>{};
}

}  // namespace kelo::workflow::perio
