/*
 * Serves the workflow listing from two sources. get_system_workflows reads the catalogue directly,
 * while get_trigger_patterns reads the copy of the summaries held by WorkflowState. Readers of
 * that copy go through `locked`, which holds the mutex and turns an earlier failure into an error
 * text.
 */
#include "commands/workflow.hpp"

#include <exception>

#include "commands/command_table.hpp"
#include "workflow/catalogue/catalogue.hpp"

namespace kelo::commands::workflow {

namespace wf = kelo::workflow;

// A copy made under the lock that fails (out of memory) leaves the state poisoned, as a
// thread that failed while holding it would: every later read reports it.
template <class F>
auto WorkflowState::locked(F&& f) const -> support::Result<std::invoke_result_t<F>, std::string> {
    std::lock_guard lock(mutex_);
    // The flag is read after the mutex is taken because the same mutex guards its writes.
    if (poisoned_) return support::err(std::string(kPoisonedLock));
    try {
        // The return value is built here, inside both the lock and the try, so a copy that throws
        // is caught below.
        return f();
    } catch (const std::exception&) {
        poisoned_ = true;
        // The caller whose copy failed gets the exception itself; only later callers get the
        // kPoisonedLock text.
        throw;
    }
}

WorkflowState::WorkflowState() {
    const auto list = wf::registry::catalogue();
    workflows_.reserve(list->size());
    for (const wf::WorkflowDefinition& definition : *list) workflows_.push_back(wf::WorkflowSummary::from_definition(definition));
}

// Copies no summaries and does not look at the poisoned flag, so it still answers after a failed
// copy.
std::size_t WorkflowState::size() const {
    std::lock_guard lock(mutex_);
    return workflows_.size();
}

support::Result<std::vector<wf::WorkflowSummary>, std::string> WorkflowState::summaries() const {
    // The lambda returns by value, so the whole vector is copied while the lock is held and the
    // caller owns the result.
    return locked([this] { return workflows_; });
}

support::Result<std::vector<std::string>, std::string> WorkflowState::trigger_patterns() const {
    return locked([this] {
        std::vector<std::string> patterns;
        for (const wf::WorkflowSummary& summary : workflows_) {
            // Patterns are appended without comparison: workflows with [a, b] and [b] give [a, b,
            // b].
            patterns.insert(patterns.end(), summary.trigger_patterns.begin(), summary.trigger_patterns.end());
        }
        return patterns;
    });
}

// Needs no WorkflowState, so a poisoned state does not affect this listing.
nlohmann::ordered_json get_system_workflows() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    const auto list = wf::registry::catalogue();
    for (const wf::WorkflowDefinition& definition : *list) out.push_back(wf::WorkflowSummary::from_definition(definition).to_json());
    return out;
}

support::Result<nlohmann::ordered_json, std::string> get_trigger_patterns(const WorkflowState& state) {
    auto patterns = state.trigger_patterns();
    if (!patterns) return support::err(std::move(patterns).error());
    return nlohmann::ordered_json(*patterns);
}

void register_workflow_commands(Registry& registry) {
    registry.add("get_system_workflows", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return get_system_workflows();
    }));
    registry.add("get_trigger_patterns", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(state, managed_state<WorkflowState>(app, args));
        co_return get_trigger_patterns(*state);
    }));
}

}  // namespace kelo::commands::workflow
