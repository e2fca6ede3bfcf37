/*
 * Turns the usage of a paid model call into a cost record and sends it as a JSON event.
 * record_cost fills a CostEvent, with dollars converted by micro_usd, and passes it to
 * emit_cost_event, which serializes it through to_json and emits it on the App handle. No state is
 * kept between calls, and a failed emission ends as a warning in the log.
 */
#include "cost/cost.hpp"

#include <cmath>

#include "log/log.hpp"
#include "support/json.hpp"
#include "support/numeric.hpp"

namespace kelo::cost {

namespace {
constexpr std::string_view kTarget = "kelo_lib::cost";
}  // namespace

std::string_view text(CostService service) {
    switch (service) {
        case CostService::NoteGeneration: return "note_generation";
        case CostService::WorkflowLlm: return "workflow_llm";
        case CostService::AgentVision: return "agent_vision";
        case CostService::Stt: return "stt";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "workflow_llm";
}

std::string_view text(CostProvider provider) {
    switch (provider) {
        case CostProvider::Google: return "google";
        case CostProvider::Anthropic: return "anthropic";
        case CostProvider::Deepgram: return "deepgram";
    }
    return "google";
}

nlohmann::ordered_json to_json(const CostEvent& event) {
    nlohmann::ordered_json out;
    // Without a value the key is left out, not written as null.
    if (event.appointment_id) out["appointmentId"] = *event.appointment_id;
    out["service"] = text(event.service);
    out["provider"] = text(event.provider);
    out["model"] = event.model;
    out["inputTokens"] = event.input_tokens;
    out["outputTokens"] = event.output_tokens;
    out["audioMs"] = event.audio_ms;
    out["costMicroUsd"] = event.cost_micro_usd;
    if (event.metadata) out["metadata"] = support::to_ordered(*event.metadata);
    return out;
}

std::uint64_t micro_usd(double usd) {
    // NaN compares false with everything, so `usd <= 0.0` alone would let it through to the
    // rounding.
    if (!std::isfinite(usd) || usd <= 0.0) return 0;
    // 0.0000126 dollars is 12.6 and becomes 13; 0.0000004 is 0.4 and becomes 0.
    return support::round_half_away_saturating<std::uint64_t>(usd * 1'000'000.0);
}

void record_cost(const framework::App& app, CostService service, CostProvider provider, std::string_view model,
                 std::optional<std::string> appointment_id, Usage usage, std::optional<nlohmann::json> metadata) {
    // audio_ms keeps its default 0, since Usage carries no audio length.
    CostEvent event;
    event.appointment_id = std::move(appointment_id);
    event.service = service;
    event.provider = provider;
    event.model = std::string(model);
    event.input_tokens = usage.input_tokens;
    event.output_tokens = usage.output_tokens;
    event.cost_micro_usd = micro_usd(usage.cost_usd);
    event.metadata = std::move(metadata);
    emit_cost_event(app, event);
}

void emit_cost_event(const framework::App& app, const CostEvent& event) {
    auto sent = app.emit("cost:event", to_json(event));
    if (!sent) log::warn(kTarget, "[cost] failed to emit cost:event: {}", sent.error());
}

}  // namespace kelo::cost
