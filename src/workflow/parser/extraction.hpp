// Variable extraction: the values of a chosen workflow's variables read out of the operator's
// text ("search patient called Rilo Doe" gives "Rilo Doe"). A language model does it first; a
// fixed keyword heuristic takes over whenever the model cannot be used or its reply cannot be
// read. Completing the values against the declared variables is the caller's business.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::parser {

// Variable name to value, as found; may name variables the workflow does not declare.
using ExtractedVariables = std::map<std::string, std::string>;

// The system text of the extraction: 28 lines, 1255 bytes.
extern const std::string_view VARIABLE_EXTRACTION_PROMPT;

// The user message: the command, every declared variable as compact JSON, the instructions.
std::string extraction_user_message(std::string_view text, const std::vector<WorkflowVariable>& variables);

// One model call (at most 256 output tokens) with a provider selected for it; a reply without
// any JSON fails with "No JSON found in response", every other failure (no provider, a failed
// call, unreadable JSON) is answered by simple_extract_variables. Records no cost.
runtime::Task<support::Result<ExtractedVariables, std::string>> extract_variables(std::string text,
                                                                                 std::vector<WorkflowVariable> variables);

// The heuristic: every required variable gets the typed text after the first of "called",
// "named", "with", "for" (in this order) that occurs in the lower-cased text with something
// after it, else after "search patient", "add patient" or "find patient". Optional variables
// are never filled. Never fails.
ExtractedVariables simple_extract_variables(std::string_view text, const std::vector<WorkflowVariable>& variables);

}  // namespace kelo::workflow::parser
