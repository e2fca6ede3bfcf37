// One workflow run's context: its identity, the application handle it reports through, the
// window it drives, its variables, progress and usage counters, the cancelled flag it shares
// with the registry, its prompt-answer receiver and the perio row layout.
//
// The start command builds it and moves it into the run task; the engine gets it by exclusive
// reference, so nothing locks it. Blocking jobs get copies of what they need, never the context.
//
//   WorkflowContext ctx(hwnd, app, "system-perio-charting", execution_id, std::move(receiver), 10);
//   ctx.set_variables({{"perio_data", text}});
//   ctx.emit_node_start("perio-format", "Formatting measurements for review");
//   std::string shown = ctx.render_template("Hello {{ name }} at {{_local_time}}");
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "support/result.hpp"
#include "workflow/cancel.hpp"
#include "workflow/events.hpp"
#include "workflow/jaw_layout.hpp"
#include "workflow/prompt_channel.hpp"
#include "workflow/usage.hpp"

namespace kelo::workflow {

using VariableMap = std::map<std::string, nlohmann::json>;

class WorkflowContext {
public:
    // Empty variables, counters at 0, no appointment id, buccal and buccal, and a fresh cancelled
    // flag (the start command puts the registry's shared flag in its place).
    WorkflowContext(std::int64_t target_hwnd, framework::App app, std::string workflow_id, std::string execution_id,
                    PromptReceiver prompt_rx, std::uint64_t total_nodes);

    WorkflowContext(WorkflowContext&&) noexcept = default;
    WorkflowContext& operator=(WorkflowContext&&) noexcept = default;
    WorkflowContext(const WorkflowContext&) = delete;
    WorkflowContext& operator=(const WorkflowContext&) = delete;

    // --- Variables ----------------------------------------------------------------------------

    // Stores every entry as a text value, replacing values of the same name. No log line.
    void set_variables(const std::map<std::string, std::string>& values);
    // Stores one value, replacing any earlier one; logs "[ctx.set] 'name' = summary" at debug.
    void set_variable(const std::string& name, nlohmann::json value);
    const nlohmann::json* get_variable(std::string_view name) const;
    // The value's text form (value_text); nullopt when there is no such variable.
    std::optional<std::string> get_string(std::string_view name) const;
    // A copy of a list value, or of the list a text value holds as JSON. Errors:
    // "Variable 'x' not found", "Variable 'x' is a string but not a JSON array",
    // "Variable 'x' is not a list: Bool(true)".
    support::Result<std::vector<nlohmann::json>, std::string> get_array(std::string_view name) const;
    // A non-negative integer number, or a text of decimal digits with an optional leading "+".
    // Errors: "Variable 'x' not found", "Variable 'x' is not a positive integer",
    // "Variable 'x' cannot be parsed as integer: 'text'", "Variable 'x' is not a number: Null".
    support::Result<std::uint64_t, std::string> get_positive_integer(std::string_view name) const;

    // Replaces every "{{ name }}" placeholder (name trimmed) by "_local_time", "_local_date" or
    // the variable's text form; an unknown name is written back as "{{name}}". A replacement that
    // holds placeholders is expanded in turn, within a bound that always ends the rendering;
    // what the bound leaves is written as it stands. Never fails.
    std::string render_template(std::string_view text) const;

    // --- Events -------------------------------------------------------------------------------

    void emit_started(std::string_view workflow_name, std::uint64_t total_nodes) const;
    // With the current completed_nodes.
    void emit_node_start(std::string_view node_id, std::string_view description) const;
    // Counts the node first and sends the new completed_nodes.
    void emit_node_complete(std::string_view node_id, std::string_view description);
    // Logs "[thinking] text" at debug before sending.
    void emit_thinking(std::string_view text) const;
    void emit_message(std::string_view message) const;
    // The run's one completion; the usage is given, not read from the context.
    void emit_complete(std::string_view workflow_id, std::string_view workflow_name, bool success,
                       std::optional<std::string> result, std::optional<std::string> error, std::uint64_t elapsed_ms,
                       const WorkflowUsage& usage) const;
    // The completion of a cancelled run: success false, error "Cancelled", no usage.
    static void emit_cancelled(const framework::App& app, std::string_view execution_id, std::string_view workflow_id,
                               std::string_view workflow_name, std::uint64_t elapsed_ms);

    // --- Fields -------------------------------------------------------------------------------

    framework::App app;
    std::string execution_id;
    std::string workflow_id;
    std::int64_t target_hwnd = 0;
    VariableMap variables;
    PromptReceiver prompt_rx;
    CancelFlag cancelled;
    // Shared with the registry like the cancelled flag: the run's commit before the step it must
    // see through (cancel.hpp).
    CommitFlag commit = std::make_shared<CommitGate>();
    std::optional<std::string> appointment_id;
    workflow::PerioJawLayout perio_layout;
    std::uint64_t completed_nodes = 0;
    std::uint64_t total_nodes = 0;
    WorkflowUsage usage;
};

// --- Text forms of variable values (shared with the engine's logs) ----------------------------

// null, true/false, numbers as the JSON writer prints them (3, -7, 3.0, 0.25), texts without
// quotes, lists and objects as compact JSON with keys in ascending order.
std::string value_text(const nlohmann::json& value);

// The debug rendering that names a value's kind and shows its content: Null, Bool(true),
// Number(3), String("a"), Array [Number(1)], Object {"a": Number(1)}.
std::string value_debug(const nlohmann::json& value);

// The one-line summary of "[ctx.set]": "Null", "Bool: true", "Number: 3", "String: "..."",
// "String(301chars): "<first 100 bytes>..."", "Array(3 items): [1,2,3]", "Object(2 keys)".
std::string value_summary(const nlohmann::json& value);

}  // namespace kelo::workflow
