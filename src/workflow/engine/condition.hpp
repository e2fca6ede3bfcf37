// How a Condition node decides, and the line that says which branch it takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::engine {

using Variables = VariableMap;

support::Result<bool, WorkflowError> evaluate_condition(const ConditionKind& condition, const Variables& variables);
// "'x' equals 'yes' -- taking then branch" and the like.
std::string describe_condition(const ConditionKind& condition, bool result);
// The element count of a variable: a list its elements, an object 1, a text parsed as JSON,
// absent or null 0; a boolean or number cannot be counted.
support::Result<std::uint64_t, WorkflowError> count_variable(const Variables& variables, std::string_view name);

}  // namespace kelo::workflow::engine
