// The seven events a workflow run sends to the web views, with their payload records. Each
// payload is one JSON object with its keys in the order declared here; an absent optional value
// is written as null, never left out.
//
// Events go to every web view (the main window and the progress overlay alike). A failed
// emission is dropped without a log line and never stops a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "workflow/usage.hpp"

namespace kelo::workflow {

inline constexpr std::string_view kEventStarted = "workflow:started";
inline constexpr std::string_view kEventNodeStart = "workflow:node_start";
inline constexpr std::string_view kEventNodeComplete = "workflow:node_complete";
inline constexpr std::string_view kEventThinking = "workflow:thinking";
inline constexpr std::string_view kEventMessage = "workflow:message";
inline constexpr std::string_view kEventPrompt = "workflow:prompt";
inline constexpr std::string_view kEventComplete = "workflow:complete";

// The error text of a run stopped by cancellation.
inline constexpr std::string_view kCancelledError = "Cancelled";

struct WorkflowStartedPayload {
    std::string execution_id;
    std::string workflow_name;
    std::uint64_t total_nodes = 0;
    nlohmann::ordered_json to_json() const;
};

// "workflow:node_start" and "workflow:node_complete".
struct WorkflowNodePayload {
    std::string execution_id;
    std::string node_id;
    std::string description;
    std::uint64_t completed_nodes = 0;
    std::uint64_t total_nodes = 0;
    nlohmann::ordered_json to_json() const;
};

struct WorkflowThinkingPayload {
    std::string execution_id;
    std::string text;
    nlohmann::ordered_json to_json() const;
};

struct WorkflowMessagePayload {
    std::string execution_id;
    std::string message;
    nlohmann::ordered_json to_json() const;
};

struct WorkflowPromptPayload {
    std::string execution_id;
    std::string message;  // the node's rendered template
    std::optional<std::vector<std::string>> options;
    std::optional<std::string> prompt_type;
    nlohmann::ordered_json to_json() const;
};

struct WorkflowCompletePayload {
    std::string execution_id;
    std::string workflow_id;
    std::string workflow_name;
    bool success = false;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::uint64_t elapsed_ms = 0;
    std::uint32_t llm_input_tokens = 0;
    std::uint32_t llm_output_tokens = 0;
    std::uint32_t llm_calls = 0;
    std::uint64_t deepgram_audio_ms = 0;
    std::uint64_t llm_cost_micro_usd = 0;
    std::uint64_t deepgram_cost_micro_usd = 0;

    // The usage part filled from a run's counters (costs in micro-dollars).
    void set_usage(const WorkflowUsage& usage);
    nlohmann::ordered_json to_json() const;
};

// Sends one workflow event to every web view; a refusal is dropped without a word.
void emit_workflow_event(const framework::App& app, std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace kelo::workflow
