// Usage-cost records of paid model calls, sent to the web interface as "cost:event"; it
// forwards them in batches to the cloud service.
//
//   cost::record_cost(app, cost::CostService::WorkflowLlm, cost::CostProvider::Google,
//                     "gemini-2.5-pro", appointment_id, {reply.cost_usd, in, out}, metadata);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace kelo::cost {

enum class CostService : std::uint8_t { NoteGeneration = 0, WorkflowLlm = 1, AgentVision = 2, Stt = 3 };
enum class CostProvider : std::uint8_t { Google = 0, Anthropic = 1, Deepgram = 2 };

std::string_view text(CostService service);   // "note_generation", "workflow_llm", ...
std::string_view text(CostProvider provider);  // "google", "anthropic", "deepgram"

struct CostEvent {
    std::optional<std::string> appointment_id;
    CostService service = CostService::WorkflowLlm;
    CostProvider provider = CostProvider::Google;
    std::string model;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint64_t audio_ms = 0;
    std::uint64_t cost_micro_usd = 0;
    std::optional<nlohmann::json> metadata;
};

// Keys "appointmentId" (when there is one), "service", "provider", "model", "inputTokens",
// "outputTokens", "audioMs", "costMicroUsd", "metadata" (when there is one).
nlohmann::ordered_json to_json(const CostEvent& event);

// Whole micro-dollars, half away from zero, saturating; zero, negative, infinite and NaN
// amounts give 0.
std::uint64_t micro_usd(double usd);

struct Usage {
    double cost_usd = 0.0;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

// Builds the record and emits it. Cannot fail.
void record_cost(const framework::App& app, CostService service, CostProvider provider, std::string_view model,
                 std::optional<std::string> appointment_id, Usage usage, std::optional<nlohmann::json> metadata);

// Emits "cost:event" to every window; a failure is logged and otherwise ignored.
void emit_cost_event(const framework::App& app, const CostEvent& event);

}  // namespace kelo::cost
