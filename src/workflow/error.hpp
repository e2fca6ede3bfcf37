// The error of every workflow node operation. Its display text is what the operator sees: the
// error that ends a run becomes the error of "workflow:complete".
//
//   return support::err(WorkflowError::step_failed("Unknown custom action: " + name));
//   error.display()   // "Step execution failed: Unknown custom action: frobnicate"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::workflow {

class WorkflowError {
public:
    enum class Kind : std::uint8_t {
        StepFailed,
        CaptureFailed,
        ConditionFailed,
        LoopFailed,
        PromptCancelled,  // carries no text
        Cancelled,        // carries no text
        LlmFailed,
        SubWorkflowFailed,
        VariableError,
    };

    static WorkflowError step_failed(std::string text) { return {Kind::StepFailed, std::move(text)}; }
    static WorkflowError capture_failed(std::string text) { return {Kind::CaptureFailed, std::move(text)}; }
    static WorkflowError condition_failed(std::string text) { return {Kind::ConditionFailed, std::move(text)}; }
    static WorkflowError loop_failed(std::string text) { return {Kind::LoopFailed, std::move(text)}; }
    static WorkflowError prompt_cancelled() { return {Kind::PromptCancelled, {}}; }
    static WorkflowError cancelled() { return {Kind::Cancelled, {}}; }
    static WorkflowError llm_failed(std::string text) { return {Kind::LlmFailed, std::move(text)}; }
    static WorkflowError sub_workflow_failed(std::string text) { return {Kind::SubWorkflowFailed, std::move(text)}; }
    static WorkflowError variable_error(std::string text) { return {Kind::VariableError, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text ("" for PromptCancelled and Cancelled).
    const std::string& text() const { return text_; }

    // "Step execution failed: {}", "Capture failed: {}", "Condition evaluation failed: {}",
    // "Loop error: {}", "Prompt cancelled", "Cancelled", "LLM call failed: {}",
    // "Sub-workflow error: {}", "Variable error: {}".
    std::string display() const;

    bool operator==(const WorkflowError&) const = default;

private:
    WorkflowError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace kelo::workflow
