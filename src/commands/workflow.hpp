// The workflow listing commands and the managed WorkflowState: the summaries of the known
// workflows, filled once at start-up and never changed. The workflow family's other modules
// (workflow_exec, workflow_match, workflow_run) each register their own commands the same way.
//
// Like the rest of the workflow command family it is in commands::workflow, the name the run
// task's log target carries, though it lives in commands/.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "workflow/summary.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::workflow {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class WorkflowState {
public:
    // One summary per entry of the catalogue (the built-in list), in list order; builds the
    // built-in list if nothing has yet.
    WorkflowState();
    static std::shared_ptr<WorkflowState> create() { return std::make_shared<WorkflowState>(); }

    std::size_t size() const;
    // Copies under the lock; "poisoned lock: another task failed inside" once a copy made under
    // it has failed.
    support::Result<std::vector<kelo::workflow::WorkflowSummary>, std::string> summaries() const;
    // Every trigger pattern of every summary, workflow by workflow, duplicates kept.
    support::Result<std::vector<std::string>, std::string> trigger_patterns() const;

private:
    template <class F>
    auto locked(F&& f) const -> support::Result<std::invoke_result_t<F>, std::string>;

    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    std::vector<kelo::workflow::WorkflowSummary> workflows_;
};

// A JSON array of the summaries of the catalogue, made afresh on every call. Never fails.
nlohmann::ordered_json get_system_workflows();

// A flat JSON array of the state's trigger patterns, or the poisoned-lock text.
support::Result<nlohmann::ordered_json, std::string> get_trigger_patterns(const WorkflowState& state);

// Registers "get_system_workflows" and "get_trigger_patterns".
void register_workflow_commands(Registry& registry);

}  // namespace kelo::commands::workflow
