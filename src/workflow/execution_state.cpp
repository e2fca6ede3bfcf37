/*
 * Tracks running executions by id behind one mutex, so that other threads can cancel a run or
 * answer its prompt. A run is inserted first, then given its abort handle, and removed at its end;
 * cancel marks and aborts it but leaves the entry for remove. The methods can be const because
 * they change the shared map, not the object, so a copy works on the same runs.
 */
#include "workflow/execution_state.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace kelo::workflow::context {

WorkflowExecutionState::WorkflowExecutionState()
    : shared_(std::make_shared<Shared>()), active_count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void WorkflowExecutionState::insert(const std::string& execution_id, ExecutionHandle handle) const {
    std::optional<ExecutionHandle> replaced;  // dropped after the lock
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->executions.find(execution_id);
        if (it == shared_->executions.end()) {
            shared_->executions.emplace(execution_id, std::move(handle));
            active_count_->fetch_add(1);
        } else {
            // Replacing keeps the number of entries, so the count stays: two inserts of one id
            // leave it at 1, and one remove brings it to 0.
            replaced.emplace(std::move(it->second));
            it->second = std::move(handle);
        }
    }
}

void WorkflowExecutionState::set_abort_handle(const std::string& execution_id, runtime::AbortHandle abort) const {
    std::optional<runtime::AbortHandle> abort_now;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->executions.find(execution_id);
        if (it == shared_->executions.end()) return;
        // Covers a cancel that came before the handle was stored: cancel found nothing to abort
        // but set the flag, so the abort happens here. Both sides hold the mutex, so whichever
        // runs second sees the other's work.
        if (is_cancelled(it->second.cancelled)) abort_now = std::move(abort);
        else it->second.abort_handle = std::move(abort);
    }
    if (abort_now) abort_now->abort();
}

std::optional<CancelledExecution> WorkflowExecutionState::cancel(const std::string& execution_id) const {
    std::optional<runtime::AbortHandle> abort;
    CancelledExecution cancelled;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->executions.find(execution_id);
        if (it == shared_->executions.end()) return std::nullopt;
        auto& handle = it->second;
        // Its outcome is now the committed step's, which the run reports itself.
        if (!handle.commit->cancel()) return std::nullopt;
        handle.cancelled->store(true);
        abort = std::move(handle.abort_handle);
        // A moved-from optional still counts as holding a value; the reset keeps a later cancel
        // from taking an emptied handle.
        handle.abort_handle.reset();
        const auto elapsed = runtime::clock().now() - handle.started;
        cancelled.workflow_id = handle.workflow_id;
        cancelled.workflow_name = handle.workflow_name;
        // These pointers are shared, so the caller works on the same completion claim and announce
        // phase as the run, even after the entry is removed.
        cancelled.completed = handle.completed;
        cancelled.announce = handle.announce;
        cancelled.elapsed_ms = runtime::whole_ms(elapsed);
    }
    // Aborting posts to the task's strand; it never waits.
    if (abort) abort->abort();
    return cancelled;
}

support::Result<void, std::string> WorkflowExecutionState::send_response(const std::string& execution_id,
                                                                         std::string response) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->executions.find(execution_id);
    if (it == shared_->executions.end()) {
        return support::err(fmt::format("No active execution with id: {}", execution_id));
    }
    if (auto sent = it->second.response_sender.try_send(std::move(response)); !sent) {
        return support::err(fmt::format("Failed to send response: {}", describe(sent.error())));
    }
    return {};
}

void WorkflowExecutionState::remove(const std::string& execution_id) const {
    std::optional<ExecutionHandle> removed;  // dropped after the lock: closes the prompt channel
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->executions.find(execution_id);
        if (it == shared_->executions.end()) return;
        removed = std::move(it->second);
        shared_->executions.erase(it);
        // Lowered under the same lock as the erase and only for an entry that existed, so a
        // repeated remove does not count twice.
        active_count_->fetch_sub(1);
    }
}

bool WorkflowExecutionState::contains(const std::string& execution_id) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->executions.contains(execution_id);
}

}  // namespace kelo::workflow::context
