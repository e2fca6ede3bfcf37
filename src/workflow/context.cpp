/*
 * Stores a run's variables as JSON values, reads them back in the form a step asks for, and
 * reports the run's progress. The typed getters go through get_variable and hand back a missing or
 * unfit variable as a null pointer, nullopt or an error text. Each emit method fills a payload,
 * turns it into JSON and passes it to emit_workflow_event with the application handle. Of these
 * only emit_node_complete changes the context: it advances completed_nodes, which later node
 * events carry. The text forms at the end serve the getters, the error texts and the debug log.
 */
#include "support/utf.hpp"
#include "workflow/context.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace kelo::workflow {
namespace {

constexpr std::string_view kTarget = "kelo_lib::workflow::context";

// A long text shows its first bytes only in "[ctx.set]".
constexpr std::size_t kWholeTextBytes = 300;
constexpr std::size_t kShownTextBytes = 100;

// Decimal digits with an optional single leading "+", within the u64 range.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    // std::from_chars takes no leading "+", so it is removed first. Only one is: "+5" gives 5,
    // while "++5" fails the digit check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // With digits alone left, the failure that remains is overflow: 18446744073709551615 is read,
    // 18446744073709551616 gives nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string number_text(const nlohmann::json& value) { return support::dump_compact(value); }

}  // namespace

WorkflowContext::WorkflowContext(std::int64_t target_hwnd_in, framework::App app_in, std::string workflow_id_in,
                                 std::string execution_id_in, PromptReceiver prompt_rx_in, std::uint64_t total_nodes_in)
    : app(std::move(app_in)),
      execution_id(std::move(execution_id_in)),
      workflow_id(std::move(workflow_id_in)),
      target_hwnd(target_hwnd_in),
      prompt_rx(std::move(prompt_rx_in)),
      cancelled(std::make_shared<std::atomic<bool>>(false)),
      total_nodes(total_nodes_in) {}

// --- Variables --------------------------------------------------------------------------------

void WorkflowContext::set_variables(const std::map<std::string, std::string>& values) {
    // Names that are not in the given map keep their values, so this adds to the variables and
    // does not reset them.
    for (const auto& [name, text] : values) variables.insert_or_assign(name, nlohmann::json(text));
}

void WorkflowContext::set_variable(const std::string& name, nlohmann::json value) {
    // The level is checked first because the summary of a list writes out the whole list. The
    // summary must also come before the next line, which moves the value away.
    if (log::enabled(log::Level::Debug, kTarget)) log::debug(kTarget, "[ctx.set] '{}' = {}", name, value_summary(value));
    variables.insert_or_assign(name, std::move(value));
}

// The pointer leads into the map itself. Adding other variables leaves it valid, but setting the
// same name changes the value it points to, and it must not outlive the context.
const nlohmann::json* WorkflowContext::get_variable(std::string_view name) const {
    const auto it = variables.find(std::string(name));
    return it == variables.end() ? nullptr : &it->second;
}

std::optional<std::string> WorkflowContext::get_string(std::string_view name) const {
    const nlohmann::json* value = get_variable(name);
    if (value == nullptr) return std::nullopt;
    // A variable that holds JSON null exists, so it yields the text "null" and not nullopt.
    return value_text(*value);
}

support::Result<std::vector<nlohmann::json>, std::string> WorkflowContext::get_array(std::string_view name) const {
    const nlohmann::json* value = get_variable(name);
    if (value == nullptr) return support::err(fmt::format("Variable '{}' not found", name));
    if (value->is_array()) return value->get<std::vector<nlohmann::json>>();
    if (value->is_string()) {
        // The text "[1,2]" yields a list of two numbers. Valid JSON of another kind, such as
        // {"a":1}, ends in the same error as text that does not parse.
        const auto parsed = support::parse_or_discarded(value->get_ref<const std::string&>());
        if (parsed.is_array()) return parsed.get<std::vector<nlohmann::json>>();
        return support::err(fmt::format("Variable '{}' is a string but not a JSON array", name));
    }
    return support::err(fmt::format("Variable '{}' is not a list: {}", name, support::cut_value(value_debug(*value))));
}

support::Result<std::uint64_t, std::string> WorkflowContext::get_positive_integer(std::string_view name) const {
    const nlohmann::json* value = get_variable(name);
    if (value == nullptr) return support::err(fmt::format("Variable '{}' not found", name));
    // This test must come before the next one, because is_number_integer() is true for unsigned
    // numbers too, and reading one above the int64 range as signed would lose its value.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto signed_value = value->get<std::int64_t>();
        // Zero passes; of the signed integers only those below zero are refused.
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
        return support::err(fmt::format("Variable '{}' is not a positive integer", name));
    }
    // Only floating-point numbers get this far, so 3.0 is refused although it is whole.
    if (value->is_number()) return support::err(fmt::format("Variable '{}' is not a positive integer", name));
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        // An empty text, a sign other than one leading "+", surrounding spaces and a number beyond
        // 64 bits all end in the error below.
        if (auto parsed = parse_unsigned_decimal(text)) return *parsed;
        return support::err(fmt::format("Variable '{}' cannot be parsed as integer: '{}'", name, support::cut_value(text)));
    }
    return support::err(fmt::format("Variable '{}' is not a number: {}", name, support::cut_value(value_debug(*value))));
}

// --- Events -----------------------------------------------------------------------------------

void WorkflowContext::emit_started(std::string_view workflow_name, std::uint64_t total) const {
    // The total sent is the caller's argument, not the context's total_nodes, which the node
    // events use.
    emit_workflow_event(app, kEventStarted,
                        WorkflowStartedPayload{execution_id, std::string(workflow_name), total}.to_json());
}

void WorkflowContext::emit_node_start(std::string_view node_id, std::string_view description) const {
    // The count is that of nodes already finished: with two done, the start of the third still
    // sends 2.
    emit_workflow_event(app, kEventNodeStart,
                        WorkflowNodePayload{execution_id, std::string(node_id), std::string(description), completed_nodes,
                                            total_nodes}
                            .to_json());
}

void WorkflowContext::emit_node_complete(std::string_view node_id, std::string_view description) {
    // The count stops at its maximum instead of wrapping to 0. It has to rise before the payload
    // is built, so that finishing the first node sends 1.
    if (completed_nodes < std::numeric_limits<std::uint64_t>::max()) ++completed_nodes;
    emit_workflow_event(app, kEventNodeComplete,
                        WorkflowNodePayload{execution_id, std::string(node_id), std::string(description), completed_nodes,
                                            total_nodes}
                            .to_json());
}

void WorkflowContext::emit_thinking(std::string_view text) const {
    log::debug(kTarget, "[thinking] {}", text);
    emit_workflow_event(app, kEventThinking, WorkflowThinkingPayload{execution_id, std::string(text)}.to_json());
}

void WorkflowContext::emit_message(std::string_view message) const {
    emit_workflow_event(app, kEventMessage, WorkflowMessagePayload{execution_id, std::string(message)}.to_json());
}

void WorkflowContext::emit_complete(std::string_view workflow_id_arg, std::string_view workflow_name, bool success,
                                    std::optional<std::string> result, std::optional<std::string> error,
                                    std::uint64_t elapsed_ms, const WorkflowUsage& run_usage) const {
    // The execution id comes from the context, while the workflow's id and name, the outcome and
    // the usage are the caller's. The context itself is left unchanged.
    WorkflowCompletePayload payload;
    payload.execution_id = execution_id;
    payload.workflow_id = std::string(workflow_id_arg);
    payload.workflow_name = std::string(workflow_name);
    payload.success = success;
    payload.result = std::move(result);
    payload.error = std::move(error);
    payload.elapsed_ms = elapsed_ms;
    payload.set_usage(run_usage);
    emit_workflow_event(app, kEventComplete, payload.to_json());
}

// Being static, it can report a run whose context is not at hand: the caller supplies the handle
// and both ids, and the parameters hide the members of the same names.
void WorkflowContext::emit_cancelled(const framework::App& app, std::string_view execution_id,
                                     std::string_view workflow_id, std::string_view workflow_name,
                                     std::uint64_t elapsed_ms) {
    WorkflowCompletePayload payload;
    payload.execution_id = std::string(execution_id);
    payload.workflow_id = std::string(workflow_id);
    payload.workflow_name = std::string(workflow_name);
    payload.success = false;
    payload.error = std::string(kCancelledError);
    payload.elapsed_ms = elapsed_ms;
    emit_workflow_event(app, kEventComplete, payload.to_json());
}

// --- Text forms -------------------------------------------------------------------------------

std::string value_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        // Taken as it is, because the JSON writer would add quotes and escapes.
        case nlohmann::json::value_t::string: return value.get<std::string>();
        default: return support::dump_compact(value);
    }
}

std::string value_debug(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "Null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "Number(" + number_text(value) + ")";
        // The quoted form keeps kinds apart in error texts: the text "true" shows as
        // String("true"), the boolean as Bool(true).
        case nlohmann::json::value_t::string: return "String(" + support::debug_quote(value.get_ref<const std::string&>()) + ")";
        case nlohmann::json::value_t::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                // Elements are rendered by the same function, so nesting shows in full: [1,["a"]]
                // becomes Array [Number(1), Array [String("a")]], and an empty list becomes Array
                // [].
                out += value_debug(element);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "Object {";
            bool first = true;
            // nlohmann::json keeps object keys sorted by default, so equal objects render alike
            // whatever order their members were added in.
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += support::debug_quote(key) + ": " + value_debug(member);
            }
            return out + "}";
        }
        default: return "Null";  // binary and discarded values never reach a run
    }
}

std::string value_summary(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "Null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "Bool: true" : "Bool: false";
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // The limit counts bytes, not letters: a text of 300 bytes is shown whole, one of 301
            // is cut to its beginning, and an "ä" in UTF-8 takes two.
            if (text.size() <= kWholeTextBytes) return fmt::format("String: \"{}\"", text);
            return fmt::format("String({}chars): \"{}...\"", text.size(), support::utf8_prefix(text, kShownTextBytes));
        }
        case nlohmann::json::value_t::array:
            // A list is written out in full whatever its length, whereas an object shows only its
            // number of keys.
            return fmt::format("Array({} items): {}", value.size(), support::dump_compact(value));
        case nlohmann::json::value_t::object: return fmt::format("Object({} keys)", value.size());
        // Signed, unsigned and floating-point numbers all come here.
        default: return "Number: " + number_text(value);
    }
}

}  // namespace kelo::workflow
