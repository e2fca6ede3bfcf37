/*
 * Renders an error as the one line the operator reads: a fixed prefix for its kind and the carried
 * text, or fixed words alone for the two cancellation kinds.
 */
#include "workflow/error.hpp"

namespace kelo::workflow {

std::string WorkflowError::display() const {
    switch (kind_) {
        case Kind::StepFailed: return "Step execution failed: " + text_;
        case Kind::CaptureFailed: return "Capture failed: " + text_;
        case Kind::ConditionFailed: return "Condition evaluation failed: " + text_;
        case Kind::LoopFailed: return "Loop error: " + text_;
        case Kind::PromptCancelled: return "Prompt cancelled";
        case Kind::Cancelled: return "Cancelled";
        case Kind::LlmFailed: return "LLM call failed: " + text_;
        case Kind::SubWorkflowFailed: return "Sub-workflow error: " + text_;
        case Kind::VariableError: return "Variable error: " + text_;
    }
    // Each kind above has returned; only a value outside the enumerators gets here.
    return text_;
}

}  // namespace kelo::workflow
