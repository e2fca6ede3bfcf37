// The execution registry: the active count, prompt answers and the abort of a run cancelled
// before its abort handle was stored.
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "workflow/execution_state.hpp"

namespace kelo::workflow::context {
namespace {

// Builds the handles that the tests register with WorkflowExecutionState under an id, and then
// drives prompts, cancels, commits and aborts through that id. A handle shares its cancel flag and
// its commit object with copies taken from it, so a test copies those before moving the handle
// into the registry and watches them afterwards. Removing an entry is a separate step: neither a
// cancel nor a commit does it.
ExecutionHandle handle_with(PromptSender sender) {
    ExecutionHandle handle(std::move(sender));
    handle.workflow_id = "flow";
    handle.workflow_name = "Flow";
    handle.started = runtime::clock().now();
    return handle;
}

// Inserting an id that is already registered must not raise the count, or the single remove that
// follows would leave the registry active for good. Removing an absent id must leave the count
// alone; it is unsigned, and going below zero would wrap it to a huge number.
TEST(ExecutionState, RegisteringTwiceCountsOnceAndRemovingTwiceStopsAtZero) {
    WorkflowExecutionState state;
    auto [sender, receiver] = make_prompt_channel();
    state.insert("a", handle_with(sender));
    state.insert("a", handle_with(sender));
    EXPECT_EQ(state.active(), 1u);
    EXPECT_EQ(state.active_count()->load(), 1u);
    state.remove("a");
    EXPECT_EQ(state.active(), 0u);
    state.remove("a");
    EXPECT_EQ(state.active(), 0u);
}

// The channel holds one answer. A second one sent before the first is read is refused at once
// instead of waiting or replacing it, and the first is still the one received.
TEST(ExecutionState, PromptAnswersQueueOneAtATime) {
    WorkflowExecutionState state;
    auto [sender, receiver] = make_prompt_channel();
    state.insert("run", handle_with(sender));
    EXPECT_TRUE(state.send_response("run", "first"));
    auto second = state.send_response("run", "second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Failed to send response: no available capacity");
    EXPECT_EQ(receiver.try_receive(), std::optional<std::string>("first"));

    // An unknown id has its own message, distinct from the two channel errors of a registered run.
    auto unknown = state.send_response("other", "x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "No active execution with id: other");

    { auto gone = std::move(receiver); }
    // The receiver was destroyed at the end of the block above, yet the run is still registered,
    // so the error comes from the channel and not from the lookup.
    auto closed = state.send_response("run", "x");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Failed to send response: channel closed");
}

TEST(ExecutionState, CancelKeepsTheEntryAndReportsTheRun) {
    WorkflowExecutionState state;
    auto [sender, receiver] = make_prompt_channel();
    auto handle = handle_with(sender);
    // Taken before the handle is moved away; it shares the flag with the registered handle, so it
    // shows what cancel sets.
    const auto cancelled_flag = handle.cancelled;
    state.insert("run", std::move(handle));
    EXPECT_FALSE(state.cancel("missing"));
    // The result carries the workflow's id and name and its completed flag, so the caller can
    // report the cancelled run. The entry stays registered and counted until it is removed.
    auto cancelled = state.cancel("run");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->workflow_id, "flow");
    EXPECT_EQ(cancelled->workflow_name, "Flow");
    EXPECT_FALSE(cancelled->completed->load());
    EXPECT_TRUE(cancelled_flag->load());
    EXPECT_TRUE(state.contains("run"));
    EXPECT_EQ(state.active(), 1u);
}

// A run that has committed is left alone by a cancel, as an ended run is; a cancel that came
// first keeps the run from committing.
TEST(ExecutionState, ACancelAfterTheCommitFindsNothingAndOneBeforeItStopsTheCommit) {
    WorkflowExecutionState state;
    auto [sender, receiver] = make_prompt_channel();
    auto committed = handle_with(sender);
    const auto committed_flag = committed.cancelled;
    const auto commit = committed.commit;
    state.insert("committed", std::move(committed));
    // From here on the run counts as decided: cancel returns nothing and does not set the flag,
    // although the entry is still there.
    ASSERT_TRUE(commit->commit());
    EXPECT_FALSE(state.cancel("committed"));
    EXPECT_FALSE(committed_flag->load());
    EXPECT_TRUE(commit->committed());
    EXPECT_TRUE(state.contains("committed"));

    // The reverse order: once the cancel is in, commit() returns false, so whichever of the two
    // comes first wins.
    auto early = handle_with(sender);
    const auto early_commit = early.commit;
    state.insert("early", std::move(early));
    ASSERT_TRUE(state.cancel("early"));
    EXPECT_FALSE(early_commit->commit());
    EXPECT_TRUE(state.cancel("early"));  // cancelled already: still a cancel, as before
}

TEST(ExecutionState, AbortHandleOfARunCancelledBeforeItArrivesAbortsAtOnce) {
    runtime::Runtime rt;
    WorkflowExecutionState state;
    auto [sender, receiver] = make_prompt_channel();
    state.insert("run", handle_with(sender));
    ASSERT_TRUE(state.cancel("run"));

    // Nothing is pushed to this queue at first, so a task popping from it can end only by being
    // aborted.
    auto waiting = std::make_shared<runtime::Queue<int>>(1);
    // The captured pointer lives in the lambda object and not in the coroutine frame, so the
    // lambda must outlive the task it starts; it is handed over to spawn_abortable below.
    auto task = [waiting]() -> runtime::Task<void> { (void)co_await waiting->pop(); };
    auto abort = runtime::spawn_abortable(rt, std::move(task));
    // The run was cancelled when it had no abort handle to use. Storing one now has to abort the
    // task immediately, or the join below would never return.
    state.set_abort_handle("run", abort);
    abort.join();  // ends although nothing was pushed
    EXPECT_TRUE(abort.finished());

    // An id that is not registered drops the handle without aborting.
    auto other = runtime::spawn_abortable(rt, [waiting]() -> runtime::Task<void> { (void)co_await waiting->pop(); });
    state.set_abort_handle("missing", other);
    EXPECT_FALSE(other.finished());
    // This task was not aborted, so it needs a value to finish; without the push the join would
    // hang.
    ASSERT_TRUE(waiting->try_push(1));
    other.join();
}

}  // namespace
}  // namespace kelo::workflow::context
