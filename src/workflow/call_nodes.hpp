// The engine cases that call out of the tree: LlmCall (a rendered prompt, optionally with
// captured screenshots, to the configured model; the parsed reply into a variable) and
// SubWorkflow (another catalogue workflow inside the same run). execute_node dispatches to them
// after its cancellation check; each sends its own start, thinking and completion events.
#pragma once

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "workflow/context.hpp"
#include "workflow/engine.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::engine {

runtime::Task<NodeResult> run_llm_call(const LlmCallNode& node, WorkflowContext& ctx);
runtime::Task<NodeResult> run_sub_workflow(const SubWorkflowNode& node, WorkflowContext& ctx);

// The value a reply stands for: for Json the trimmed reply when it is one JSON value, else its
// JSON block (or the whole reply) parsed, else the trimmed reply text; for PlainText and
// Markdown the trimmed reply text. Never fails.
nlohmann::json parse_llm_json_reply(std::string_view text, LlmOutputFormat output_format);

// How deep sub-workflows may nest inside one run.
inline constexpr unsigned kMaxSubWorkflowDepth = 16;

}  // namespace kelo::workflow::engine
