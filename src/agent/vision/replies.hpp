// The three replies the agent's model gives, each free text that should hold one JSON object:
// the task analysis (which application a task needs), one step (what to do next) and an
// element location (where a described element lies on the screenshot). The object is cut out
// of the reply by its outermost braces and read strictly.
//
//   auto step = agent::vision::parse_vlm_response(reply.text);
//   if (!step) return err(step.error());      // "VLM API error: Failed to parse VLM response: ..."
//   execute(step->action);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/action.hpp"
#include "error/agent_error.hpp"
#include "support/result.hpp"

namespace kelo::agent::vision {

enum class AppType : std::uint8_t { Browser, TextEditor, FileExplorer, Office, Custom };

struct TargetApplication {
    std::string name;
    std::optional<std::string> executable;
    std::optional<std::string> window_title_hint;
    AppType app_type = AppType::Custom;
    friend bool operator==(const TargetApplication&, const TargetApplication&) = default;
};

struct TaskAnalysis {
    TargetApplication target_application;
    std::string task_summary;
    bool requires_app_launch = false;
    std::vector<std::string> initial_steps;
    float confidence = 0.0F;
    friend bool operator==(const TaskAnalysis&, const TaskAnalysis&) = default;
};

struct VLMResponse {
    std::string reasoning;
    AgentAction action;
    float confidence = 0.0F;
    std::optional<std::string> next_expected_state;
    friend bool operator==(const VLMResponse&, const VLMResponse&) = default;
};

// The element's top-left corner and size in screenshot pixels (screen pixels).
struct ElementLocation {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    float confidence = 0.0F;
    std::string description;
    friend bool operator==(const ElementLocation&, const ElementLocation&) = default;
};

// The reply from its first "{" through its last "}", braces included; nothing when either is
// missing or the last "}" stands before the first "{". Strings and nesting are not looked at.
std::optional<std::string_view> extract_json_object(std::string_view reply);

// Each cuts the object and reads it; every failure is AgentError::vlm_api with "No JSON found
// in response" or "Failed to parse task analysis: {}" / "Failed to parse VLM response: {}" /
// "Failed to parse element location: {}" around the reader's message and position.
support::Result<TaskAnalysis, error::AgentError> parse_task_analysis(std::string_view reply);
support::Result<VLMResponse, error::AgentError> parse_vlm_response(std::string_view reply);
support::Result<ElementLocation, error::AgentError> parse_element_location(std::string_view reply);

}  // namespace kelo::agent::vision
