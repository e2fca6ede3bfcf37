// The SubWorkflow case: a workflow of the application's table run inside the calling run, its
// tree on the same context (variables mapped in, and only the mapped ones back out), or its
// linear steps on the blocking pool.

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "workflow/engine/cases.hpp"
#include "workflow/engine/sub_workflow.hpp"
#include "workflow/executor/blocking.hpp"

namespace kelo::workflow::engine {
namespace {

// How many sub-workflows each running context is inside. A definition may name itself, so the
// depth is bounded; the count lives here rather than in the context because only this case
// reads it, and the guard gives it back however the node ends (an aborted run included).
class NestingGuard {
public:
    explicit NestingGuard(const WorkflowContext& ctx) : key_(&ctx) {
        std::lock_guard lock(mutex());
        depth_ = ++depths()[key_];
    }
    ~NestingGuard() {
        std::lock_guard lock(mutex());
        auto it = depths().find(key_);
        if (--it->second == 0) depths().erase(it);
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    unsigned depth() const { return depth_; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<const void*, unsigned>& depths() {
        static std::map<const void*, unsigned> d;
        return d;
    }

    const void* key_;
    unsigned depth_ = 0;
};

executor::TextVariables mapped_inputs(const SubWorkflowNode& node, const WorkflowContext& ctx) {
    executor::TextVariables inputs;
    for (const auto& [calling_name, sub_name] : node.input_mapping) {
        if (auto text = ctx.get_string(calling_name)) inputs.insert_or_assign(sub_name, std::move(*text));
    }
    return inputs;
}

runtime::Task<NodeResult> run_tree(const SubWorkflowNode& node, const WorkflowDefinition& definition,
                                   const executor::TextVariables& inputs, WorkflowContext& ctx) {
    VariableMap saved = ctx.variables;
    ctx.set_variables(inputs);
    ctx.emit_thinking(fmt::format("Executing sub-workflow: {}", definition.name));
    auto done = co_await execute_node_boxed(*definition.root, ctx);
    if (!done) co_return done;
    VariableMap sub_variables = std::move(ctx.variables);
    ctx.variables = std::move(saved);
    for (const auto& [sub_name, calling_name] : node.output_mapping) {
        if (auto it = sub_variables.find(sub_name); it != sub_variables.end()) ctx.set_variable(calling_name, it->second);
    }
    co_return NodeResult{};
}

// The blocking job owns copies: an aborted run leaves it running to its end.
runtime::Task<NodeResult> run_linear(const WorkflowDefinition& definition, const executor::TextVariables& inputs,
                                     platform::Hwnd hwnd) {
    auto job = [definition, inputs, hwnd]() mutable {
        return executor::execute_workflow_blocking(std::move(definition), std::move(inputs), hwnd)
            .map_error([](const error::AgentError& error) { return WorkflowError::sub_workflow_failed(error.display()); });
    };
    const auto join_failed = runtime::join_error(&WorkflowError::sub_workflow_failed);
    KELO_CO_TRY(outcome, co_await runtime::run_blocking_result(std::move(job), join_failed));
    if (!outcome.success) {
        co_return support::err(WorkflowError::sub_workflow_failed(outcome.error_message.value_or("Unknown error")));
    }
    co_return NodeResult{};
}

}  // namespace

SubWorkflowTable::SubWorkflowTable(Lookup lookup) : lookup_(std::move(lookup)) {}

std::optional<WorkflowDefinition> SubWorkflowTable::find(std::string_view id) const {
    return lookup_ ? lookup_(id) : std::nullopt;
}

runtime::Task<NodeResult> run_sub_workflow(const SubWorkflowNode& node, WorkflowContext& ctx) {
    ctx.emit_node_start(node.id, node.description);
    ctx.emit_thinking(fmt::format("Running sub-workflow: {}", node.workflow_id));

    const auto table = ctx.app.state<SubWorkflowTable>();
    const std::optional<WorkflowDefinition> definition = table ? table->find(node.workflow_id) : std::nullopt;
    if (!definition) {
        co_return support::err(WorkflowError::sub_workflow_failed(fmt::format("Sub-workflow not found: {}", node.workflow_id)));
    }
    const NestingGuard nesting(ctx);
    if (nesting.depth() > kMaxSubWorkflowDepth) {
        co_return support::err(
            WorkflowError::sub_workflow_failed(fmt::format("nesting deeper than {} levels", kMaxSubWorkflowDepth)));
    }
    const executor::TextVariables inputs = mapped_inputs(node, ctx);

    NodeResult done;
    if (definition->root) {
        done = co_await run_tree(node, *definition, inputs, ctx);
    } else {
        done = co_await run_linear(*definition, inputs, ctx.target_hwnd);
    }
    if (!done) co_return done;
    ctx.emit_node_complete(node.id, node.description);
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
