// The registry of running workflow executions: what "cancel_workflow" and "respond_to_prompt"
// reach a run through, and the count of active runs that the usage-seconds meter reads without
// a lock. Copies share the map and the count. The lock is held only for the short map
// operations below, never across a wait or an event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "workflow/cancel.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/prompt_channel.hpp"

namespace kelo::workflow::context {

// Who announces a run and who reports its cancellation, so that "workflow:started" always
// comes before a cancellation's "workflow:complete": a cancel that lands while start_workflow
// is still announcing leaves its report to start_workflow.
enum class AnnouncePhase : int { Announcing = 0, Announced = 1, CancelWaiting = 2 };

struct ExecutionHandle {
    explicit ExecutionHandle(PromptSender sender) : response_sender(std::move(sender)) {}

    std::string workflow_id;
    std::string workflow_name;
    runtime::SteadyTime started{};
    PromptSender response_sender;
    CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
    // Once the run has committed, a cancel finds it as if it had ended.
    CommitFlag commit = std::make_shared<CommitGate>();
    // The completion claim: whoever turns it from false to true sends "workflow:complete".
    std::shared_ptr<std::atomic<bool>> completed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<AnnouncePhase>> announce =
        std::make_shared<std::atomic<AnnouncePhase>>(AnnouncePhase::Announced);
    std::optional<runtime::AbortHandle> abort_handle;
};

struct CancelledExecution {
    std::string workflow_id;
    std::string workflow_name;
    std::shared_ptr<std::atomic<bool>> completed;
    std::uint64_t elapsed_ms = 0;
    std::shared_ptr<std::atomic<AnnouncePhase>> announce;
};

class WorkflowExecutionState {
public:
    WorkflowExecutionState();

    // Stores the handle; a new id adds one to the active count, a known one is replaced.
    void insert(const std::string& execution_id, ExecutionHandle handle) const;
    // Stores the abort handle in a registered run; aborts at once a run already cancelled;
    // drops it for an id that is not registered.
    void set_abort_handle(const std::string& execution_id, runtime::AbortHandle abort) const;
    // Sets the run's cancelled flag and aborts its task; the entry stays registered. A run that
    // has committed (cancel.hpp) is left alone: nothing, as for an id that is not registered.
    std::optional<CancelledExecution> cancel(const std::string& execution_id) const;
    // Offers a prompt answer without waiting: "No active execution with id: {}",
    // "Failed to send response: {}".
    support::Result<void, std::string> send_response(const std::string& execution_id, std::string response) const;
    // Removes the entry; an unknown id does nothing.
    void remove(const std::string& execution_id) const;

    bool contains(const std::string& execution_id) const;
    std::size_t active() const { return active_count_->load(); }
    // The count the usage-seconds meter samples.
    std::shared_ptr<const std::atomic<std::size_t>> active_count() const { return active_count_; }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, ExecutionHandle, std::less<>> executions;
    };
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<std::size_t>> active_count_;
};

}  // namespace kelo::workflow::context
