// Conditions: how a Condition node decides, and the line that says which branch it takes.

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/json.hpp"
#include "workflow/engine/condition.hpp"
#include "workflow/engine/log_target.hpp"

namespace kelo::workflow::engine {
namespace {

using nlohmann::json;
using Kind = ConditionKind::Kind;

// The pointer leads into the map and must not be kept once the variables may change. Null means
// the name is absent, which callers can tell apart from a stored JSON null.
const json* find(const Variables& variables, std::string_view name) {
    auto it = variables.find(std::string(name));
    return it == variables.end() ? nullptr : &it->second;
}

// Only absent, null, an empty text and an empty list are empty. An empty object, the number 0 and
// false are not, and neither is a text of spaces.
bool is_empty_value(const json* value) {
    if (value == nullptr || value->is_null()) return true;
    if (value->is_string()) return value->get_ref<const std::string&>().empty();
    if (value->is_array()) return value->empty();
    return false;
}

// Removes every quote at both ends, not just one pair, and leaves those inside alone. For a text
// made only of quotes the first loop uses it all up and the result is empty.
std::string strip_quotes(std::string text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] == '"') ++begin;
    while (end > begin && text[end - 1] == '"') --end;
    return text.substr(begin, end - begin);
}

// An absent variable equals nothing, not even an empty expected text. Texts must match exactly,
// including case and any quotes they contain; other values are compared by their text form without
// its outer quotes.
bool equals_value(const json* value, const std::string& expected) {
    if (value == nullptr) return false;
    if (value->is_string()) return value->get_ref<const std::string&>() == expected;
    return strip_quotes(value_text(*value)) == expected;
}

// A case-sensitive substring search. Lists and objects are searched in their text form as a whole,
// not element by element, and no quotes are removed first.
bool contains_value(const json* value, const std::string& expected) {
    if (value == nullptr) return false;
    if (value->is_string()) return value->get_ref<const std::string&>().find(expected) != std::string::npos;
    return value_text(*value).find(expected) != std::string::npos;
}

}  // namespace

// Texts are looked into because captured data and answers are stored as text, even when they hold
// a list. The text [1,2,3] counts as 3, an object as 1, any other text such as hello or 42 as 1,
// and an empty one as 0.
support::Result<std::uint64_t, WorkflowError> count_variable(const Variables& variables, std::string_view name) {
    const json* value = find(variables, name);
    if (value == nullptr || value->is_null()) return std::uint64_t{0};
    if (value->is_array()) return static_cast<std::uint64_t>(value->size());
    if (value->is_object()) return std::uint64_t{1};
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        // A text that is not JSON gives a discarded value, which is neither list nor object and so
        // falls through to the last case.
        const json parsed = support::parse_or_discarded(text);
        if (parsed.is_array()) return static_cast<std::uint64_t>(parsed.size());
        if (parsed.is_object()) return std::uint64_t{1};
        return std::uint64_t{text.empty() ? 0u : 1u};
    }
    // Only booleans and numbers get this far. They fail rather than count as 1, so a condition on
    // the wrong variable stops the run.
    return support::err(WorkflowError::condition_failed(
        fmt::format("Cannot count variable '{}': {}", name, value_text(*value))));
}

// Works out the truth of a condition without changing any variable. Only the two count kinds can
// fail; the others treat an absent variable as an ordinary case: it is empty, equals nothing and
// contains nothing.
support::Result<bool, WorkflowError> evaluate_condition(const ConditionKind& condition, const Variables& variables) {
    const json* value = find(variables, condition.variable);
    log::info(kTarget, "[Condition] Checking variable '{}' present={}", condition.variable, value != nullptr);

    bool result = false;
    switch (condition.kind) {
        case Kind::CountEquals: {
            auto counted = count_variable(variables, condition.variable);
            if (!counted) return support::err(std::move(counted).error());
            log::info(kTarget, "[Condition] CountEquals: count({})={} vs expected={}", condition.variable, *counted,
                      condition.count);
            // An absent variable counts as 0, so a comparison with 0 holds for it.
            result = *counted == condition.count;
            break;
        }
        case Kind::CountGreaterThan: {
            auto counted = count_variable(variables, condition.variable);
            if (!counted) return support::err(std::move(counted).error());
            log::info(kTarget, "[Condition] CountGreaterThan: count({})={} vs threshold={}", condition.variable,
                      *counted, condition.count);
            // Strictly greater: a count of 3 against a threshold of 3 is false, 4 is true.
            result = *counted > condition.count;
            break;
        }
        case Kind::IsEmpty:
            result = is_empty_value(value);
            log::info(kTarget, "[Condition] IsEmpty('{}'): {}", condition.variable, result);
            break;
        case Kind::NotEmpty:
            result = !is_empty_value(value);
            log::info(kTarget, "[Condition] NotEmpty('{}'): {}", condition.variable, result);
            break;
        case Kind::Equals:
            result = equals_value(value, condition.value);
            log::info(kTarget, "[Condition] Equals('{}', '{}'): {}", condition.variable, condition.value, result);
            break;
        case Kind::Contains:
            result = contains_value(value, condition.value);
            log::info(kTarget, "[Condition] Contains('{}', '{}'): {}", condition.variable, condition.value, result);
            break;
    }
    log::info(kTarget, "[Condition] Final result: {} -> taking {} branch", result, result ? "then" : "else");
    return result;
}

// Only words a result already known: it neither looks at the variables nor evaluates again, so the
// caller must pass the result evaluate_condition gave for the same condition.
std::string describe_condition(const ConditionKind& condition, bool result) {
    std::string first;
    switch (condition.kind) {
        case Kind::CountEquals:
            first = fmt::format("Count of '{}' {} {}", condition.variable, result ? "equals" : "does not equal",
                                condition.count);
            break;
        case Kind::CountGreaterThan:
            first = fmt::format("Count of '{}' {} greater than {}", condition.variable, result ? "is" : "is not",
                                condition.count);
            break;
        case Kind::IsEmpty:
            first = fmt::format("'{}' {} empty", condition.variable, result ? "is" : "is not");
            break;
        case Kind::NotEmpty:
            // A false NotEmpty says what was found rather than "is not not empty".
            first = result ? fmt::format("'{}' is not empty", condition.variable)
                           : fmt::format("'{}' is empty", condition.variable);
            break;
        case Kind::Equals:
            first = fmt::format("'{}' {} '{}'", condition.variable, result ? "equals" : "does not equal",
                                condition.value);
            break;
        case Kind::Contains:
            first = fmt::format("'{}' {} '{}'", condition.variable, result ? "contains" : "does not contain",
                                condition.value);
            break;
    }
    return fmt::format("{} -- taking {} branch", first, result ? "then" : "else");
}

}  // namespace kelo::workflow::engine
