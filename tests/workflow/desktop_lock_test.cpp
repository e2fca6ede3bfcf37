// One driver of the desktop: a run whose nodes click, type or navigate holds the desktop for
// its whole length; a second such start is refused at once, runs that only talk are not held up,
// and the desktop is free again once the first run has ended.
#include <gtest/gtest.h>

#include <string>

#include "system/desktop_lock.hpp"
#include "workflow/desktop_use.hpp"
#include "workflow/run_fixture.hpp"

namespace kelo::workflow::testing {
namespace {

WorkflowNode ask() {
    return PromptNode{.id = "ask",
                      .description = "Ask",
                      .message = "Go on?",
                      .variable = "answer",
                      .options = std::nullopt,
                      .prompt_type = std::string("confirm")};
}

registry::WorkflowList lock_workflows() {
    return {
        // Waits for an answer first, so the run holds the desktop while the test starts others.
        definition("typing", WorkflowNode::sequence("root", "Ask, then type",
                                                    {ask(), WorkflowNode::custom_action("type", "no_such_action", "Type")})),
        definition("talking", WorkflowNode::sequence("root", "Ask, then talk", {ask(), WorkflowNode::message("m", "hi")})),
    };
}

class DesktopLock : public RunFixture {
protected:
    registry::ScopedCatalogue catalogue_{lock_workflows()};
};

TEST_F(DesktopLock, ASecondDesktopRunIsRefusedUntilTheFirstHasEnded) {
    const auto first = start("typing");
    events_until("workflow:prompt");
    EXPECT_TRUE(system::desktop::desktop_leased());

    auto second = call("start_workflow", {{"workflowId", "typing"}, {"variables", json::object()}});
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value, "Another task is driving the desktop; wait for it to finish or cancel it");
    EXPECT_EQ(executions_->active(), 1u);  // nothing was registered for the refused start

    // A run that does not touch the desktop starts alongside.
    const auto talking = start("talking");
    EXPECT_FALSE(talking.empty());
    EXPECT_EQ(error_of(call("cancel_workflow", {{"executionId", talking}})), "");

    EXPECT_EQ(error_of(call("respond_to_prompt", {{"executionId", first}, {"response", "yes"}})), "");
    // The cancelled talking run completes too; wait for the typing run's own completion.
    std::vector<Event> events;
    do {
        events = events_until_complete();
        ASSERT_FALSE(events.empty());
    } while (events.back().payload["execution_id"] != first);
    // Given back before the completion was sent: a start on the completion is not refused.
    EXPECT_FALSE(system::desktop::desktop_leased());
    const auto again = start("typing");
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(error_of(call("cancel_workflow", {{"executionId", again}})), "");
}

TEST(DrivesDesktop, ByTheNodesOfTheTree) {
    EXPECT_TRUE(drives_desktop(WorkflowNode::custom_action("c", "enter_perio_data", "Enter")));
    EXPECT_TRUE(drives_desktop(WorkflowNode::action("a", "OK", "button", "Click OK")));
    EXPECT_TRUE(drives_desktop(WorkflowNode::condition("c", "If", ConditionKind{}, WorkflowNode::message("m", "x"),
                                                       WorkflowNode::custom_action("c", "x", "y"))));
    EXPECT_FALSE(drives_desktop(WorkflowNode::sequence("s", "Talk", {WorkflowNode::message("m", "hi"), ask()})));
}

}  // namespace
}  // namespace kelo::workflow::testing
