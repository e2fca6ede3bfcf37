// The engine's Action, Capture and CustomAction nodes against a simulated window: node ids and
// texts after substitution, the pause after a step, the captured values, the program's own
// windows around a screenshot, and the errors that end a node without its completion.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "sim/desktop/scoped_desktop.hpp"
#include "uia/element_selector.hpp"
#include "workflow/catalogue/builtin_actions.hpp"
#include "workflow/context_fixture.hpp"
#include "workflow/engine/custom_action.hpp"
#include "workflow/engine/engine.hpp"

namespace kelo::workflow::engine {
namespace {

using nlohmann::json;
using platform::PatternId;
using sim::desktop::Element;

// Runs single workflow nodes against a simulated window and checks three things: what happened to
// the window, what the context holds, and which events a tool client received. A test builds a
// node, run() executes it to its end on a runtime, and sent() drains the events as Sent values for
// comparison. Events stay queued until drained, so a test with several runs calls sent() between
// them when it wants only the later ones. Time is read from the simulated clock.
struct Sent {
    std::string event;
    std::string id;    // node_id, when the event has one
    std::string text;  // description or text
};

class DesktopNodes : public testing::ContextFixture {
protected:
    // Declared first because window, save and notes are initialised from it, in this order;
    // members declared later are also destroyed before it.
    sim::desktop::ScopedDesktop sim;
    platform::Hwnd window = sim->add_window({.title = "EXACT", .rect = {0, 0, 800, 600}});
    Element& save = sim->root(window).add("button", "Save").set_rect({10, 10, 90, 40}).support(PatternId::invoke);
    Element& notes = sim->root(window).add("edit", "Notes").set_editable(true).set_rect({10, 60, 300, 90});
    runtime::Runtime rt_;
    // Shared with the application, so a test can still add actions after SetUp has handed the
    // table over.
    std::shared_ptr<CustomActionTable> actions_ = std::make_shared<CustomActionTable>();

    // The application's table of custom actions holds perio's, as start-up's does.
    void SetUp() override {
        // The base step creates app_, which manage() below needs.
        ContextFixture::SetUp();
        registry::register_builtin_actions(*actions_);
        ASSERT_TRUE(app_->manage(actions_));
    }

    WorkflowContext context() {
        auto ctx = make_context();
        // Replaces the fixture's placeholder handle with the simulated window, so selectors search
        // its elements.
        ctx.target_hwnd = window;
        return ctx;
    }
    // Blocks the test thread until the node has ended. The coroutine only borrows node and ctx by
    // reference, and waiting on the future here keeps both alive for it.
    NodeResult run(const WorkflowNode& node, WorkflowContext& ctx) {
        auto task = [&]() -> runtime::Task<NodeResult> { co_return co_await execute_node(node, ctx); };
        return boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(task), boost::asio::use_future)
            .get();
    }
    std::vector<Sent> sent() {
        // The marker is sent after the events under test, so reading up to it collects those
        // without waiting for a timeout.
        EXPECT_TRUE(app_->emit("marker", nullptr));
        std::vector<Sent> out;
        for (auto line = next_line(); line != "<none>"; line = next_line()) {
            const auto parsed = json::parse(line);
            // This check must precede the prefix removal below: "marker" is shorter than the nine
            // characters of "workflow:", and substr would throw. For the others,
            // "workflow:node_start" becomes "node_start".
            if (parsed["event"] == "marker") break;
            const auto& payload = parsed["payload"];
            out.push_back({parsed["event"].get<std::string>().substr(std::string("workflow:").size()),
                           payload.value("node_id", ""),
                           payload.contains("description") ? payload.value("description", "") : payload.value("text", "")});
        }
        return out;
    }
    // An action node is given no id of its own; the engine derives one from the description, which
    // the tests below check.
    static WorkflowNode action(std::string description, StepAction what, uia::ElementSelector target,
                               std::uint32_t delay_ms = 0, std::optional<StepValue> value = {}) {
        return ActionNode{WorkflowStep{.target = std::move(target),
                                       .value = std::move(value),
                                       .description = std::move(description),
                                       .action = std::move(what),
                                       .delay_ms = delay_ms}};
    }
    std::chrono::milliseconds since(runtime::SteadyTime start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(sim.clock().now() - start);
    }
};

// The comparison and the printer must stand in the namespace of Sent, where argument-dependent
// lookup finds them for vectors of events and for failure messages.
bool operator==(const Sent& a, const Sent& b) { return a.event == b.event && a.id == b.id && a.text == b.text; }
void PrintTo(const Sent& s, std::ostream* os) { *os << s.event << "(" << s.id << ", " << s.text << ")"; }

TEST_F(DesktopNodes, ActionReportsTheSubstitutedTextAndClosesWithTheWrittenOne) {
    auto ctx = context();
    ctx.set_variable("button", json("Save"));
    ASSERT_TRUE(run(action("Click {{button}} now", StepAction::click(), {.name = "Save"}), ctx));
    EXPECT_EQ(save.pattern_calls(PatternId::invoke), 1u);
    // The id comes from the substituted description, lower-cased with spaces as underscores:
    // "Click Save now" gives "step_click_save_now". The closing thinking text alone keeps the
    // placeholder as written.
    EXPECT_EQ(sent(), (std::vector<Sent>{{"node_start", "step_click_save_now", "Click Save now"},
                                         {"thinking", "", "Click Save now"},
                                         {"node_complete", "step_click_save_now", "Click Save now"},
                                         {"thinking", "", "Click {{button}} now -- done"}}));
}

TEST_F(DesktopNodes, ActionIdsKeepPunctuationAndAnEmptyDescriptionGivesStep) {
    auto ctx = context();
    ASSERT_TRUE(run(action("Reviewing generated summary...", StepAction::wait(1), {}), ctx));
    ASSERT_TRUE(run(action("", StepAction::wait(1), {}), ctx));
    const auto events = sent();
    // A successful action sends four events, so two runs give eight: indices 0 and 2 are the first
    // node's start and completion, and 4 is the second node's start. The count is asserted before
    // indexing.
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0].id, "step_reviewing_generated_summary...");
    EXPECT_EQ(events[2].id, "step_reviewing_generated_summary...");
    EXPECT_EQ(events[4].id, "step_");
}

TEST_F(DesktopNodes, ActionPausesItsDelayOnlyAfterSuccess) {
    auto ctx = context();
    auto start = sim.clock().now();
    ASSERT_TRUE(run(action("Quick", StepAction::click(), {.name = "Save"}), ctx));
    EXPECT_LT(since(start), std::chrono::milliseconds(200));
    start = sim.clock().now();
    ASSERT_TRUE(run(action("Paused", StepAction::click(), {.name = "Save"}, 200), ctx));
    EXPECT_GE(since(start), std::chrono::milliseconds(200));
    (void)sent();

    start = sim.clock().now();
    // The delay of 60000 ms would show up plainly in the elapsed time if it were also applied
    // after a failure.
    auto failed = run(action("Click Nope", StepAction::click(), {.name = "Nope"}, 60000), ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), R"(Step execution failed: Element not found: name="Nope")");
    EXPECT_LT(since(start), std::chrono::seconds(6));  // the search window, no pause
    // A failed node has sent its start and its first thinking text but no completion, so a
    // listener learns of the end from the returned error, not from node_complete.
    EXPECT_EQ(sent(), (std::vector<Sent>{{"node_start", "step_click_nope", "Click Nope"},
                                         {"thinking", "", "Click Nope"}}));
}

TEST_F(DesktopNodes, TypeReferenceToANumberIsTypedAsWritten) {
    auto ctx = context();
    ctx.set_variable("count", json(3));
    ctx.set_variable("word", json("three"));
    // Only a variable holding a string is put in place of the reference. The number 3 leaves
    // "{{count}}" to be typed literally.
    ASSERT_TRUE(run(action("Type count", StepAction::type(), {.name = "Notes"}, 0, StepValue::variable("{{count}}")), ctx));
    EXPECT_EQ(notes.value(), "{{count}}");
    ASSERT_TRUE(run(action("Type word", StepAction::type(), {.name = "Notes"}, 0, StepValue::variable("{{word}}")), ctx));
    // Typing adds to what the field already holds, so the text of the first step is still in
    // front.
    EXPECT_EQ(notes.value(), "{{count}}three");
}

TEST_F(DesktopNodes, UiTreeCaptureStoresTheWholeTreeText) {
    auto ctx = context();
    // The fields are the node id, the description, the kind and the variable that receives the
    // result. The description is sent as thinking text, while the start and completion events
    // carry a fixed text for the kind.
    const WorkflowNode node = CaptureNode{"tree", "Looking at Exact", CaptureKind::ui_tree(), "screen_tree"};
    ASSERT_TRUE(run(node, ctx));
    const auto text = ctx.get_string("screen_tree");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("button \"Save\""), std::string::npos) << *text;
    EXPECT_NE(text->find("edit \"Notes\""), std::string::npos) << *text;
    EXPECT_EQ(sent(), (std::vector<Sent>{{"node_start", "tree", "Reading UI element tree..."},
                                         {"thinking", "", "Looking at Exact"},
                                         {"thinking", "", "Screen data captured"},
                                         {"node_complete", "tree", "Reading UI element tree..."}}));
}

TEST_F(DesktopNodes, ElementTextCaptureStoresTheNameOrFailsWithoutStoring) {
    auto ctx = context();
    // The selector gives only a control type, and the window has a single button, so the stored
    // text is that button's name.
    ASSERT_TRUE(run(CaptureNode{"read", "Reading", CaptureKind::element_text({.control_type = "button"}), "label"}, ctx));
    EXPECT_EQ(ctx.get_string("label"), "Save");
    (void)sent();

    auto failed = run(CaptureNode{"miss", "Reading", CaptureKind::element_text({.name = "Nope"}), "missing"}, ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), R"(Capture failed: Element not found: name="Nope")");
    // A failed capture must leave the variable unset, so later nodes cannot mistake an empty
    // result for a read one.
    EXPECT_EQ(ctx.get_variable("missing"), nullptr);
    EXPECT_EQ(sent(), (std::vector<Sent>{{"node_start", "miss", "Reading element text..."}, {"thinking", "", "Reading"}}));
}

TEST_F(DesktopNodes, ScreenshotWaitsASecondAndPutsTheProgramsWindowsBack) {
    framework::WindowConfig config;
    config.label = "progress-overlay";
    // A second window beside "main" lets the test check both ways of getting out of the picture:
    // main must not be left minimized, nor the overlay hidden.
    auto overlay = app_->create_window(config);
    ASSERT_TRUE(overlay) << overlay.error();
    auto ctx = context();
    const auto start = sim.clock().now();
    ASSERT_TRUE(run(CaptureNode{"shot", "Looking", CaptureKind::screenshot(), "screen"}, ctx));
    EXPECT_GE(since(start), std::chrono::seconds(1));
    const auto image = ctx.get_string("screen");
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->starts_with("iVBORw0KGgo")) << image->substr(0, 16);  // PNG signature in Base64
    EXPECT_FALSE(app_->get_window("main")->state()->minimized);
    EXPECT_TRUE(overlay->state()->visible);
}

TEST_F(DesktopNodes, FailedScreenshotStillRestoresTheMainWindow) {
    auto ctx = context();
    // Set after context(), which would otherwise supply the valid handle. The capture now fails,
    // and the main window must be put back on that path as well.
    ctx.target_hwnd = 987654;  // no such window
    auto failed = run(CaptureNode{"shot", "Looking", CaptureKind::screenshot(), "screen"}, ctx);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("Capture failed: Screen capture failed: ")) << failed.error().display();
    EXPECT_EQ(ctx.get_variable("screen"), nullptr);
    EXPECT_FALSE(app_->get_window("main")->state()->minimized);
    EXPECT_EQ(sent(), (std::vector<Sent>{{"node_start", "shot", "Taking a screenshot..."}, {"thinking", "", "Looking"}}));
}

TEST_F(DesktopNodes, UnknownCustomActionFailsWithItsNameAsWritten) {
    auto ctx = context();
    // The capital F is the only difference from the registered name, so the lookup has to be
    // case-sensitive.
    auto failed = run(WorkflowNode::custom_action("fmt", "Format_perio_data", "Formatting"), ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Step execution failed: Unknown custom action: Format_perio_data");
    EXPECT_EQ(sent(), (std::vector<Sent>{{"node_start", "fmt", "Formatting"}, {"thinking", "", "Formatting"}}));
}

TEST_F(DesktopNodes, PerioActionsAreReachedByTheirExactNames) {
    auto ctx = context();
    // No perio_data: the formatting action answers with its no-measurements texts.
    ASSERT_TRUE(run(WorkflowNode::custom_action("fmt", "format_perio_data", "Formatting"), ctx));
    // Missing input is no failure for this action: it stores "no" and the node completes.
    EXPECT_EQ(ctx.get_string("perio_has_measurements"), "no");
    EXPECT_EQ(sent().back(), (Sent{"node_complete", "fmt", "Formatting"}));
}

TEST_F(DesktopNodes, ARegisteredActionRunsOnTheRunsContextAndItsErrorEndsTheNode) {
    // Added after the table went to the application, yet found by the run. The action receives the
    // run's own context, so what it stores is visible to the test afterwards.
    actions_->add("remember", [](WorkflowContext& ctx) -> runtime::Task<NodeResult> {
        ctx.set_variable("seen", json(ctx.execution_id));
        co_return NodeResult{};
    });
    actions_->add("refuse", [](WorkflowContext&) -> runtime::Task<NodeResult> {
        co_return support::err(WorkflowError::variable_error("nothing to do"));
    });
    auto ctx = context();
    ASSERT_TRUE(run(WorkflowNode::custom_action("mine", "remember", "Remembering"), ctx));
    EXPECT_EQ(ctx.get_string("seen"), ctx.execution_id);
    // Besides checking the last event, this call empties the queue, so the comparison at the end
    // sees only the refused node.
    EXPECT_EQ(sent().back(), (Sent{"node_complete", "mine", "Remembering"}));

    auto refused = run(WorkflowNode::custom_action("no", "refuse", "Refusing"), ctx);
    ASSERT_FALSE(refused);
    // An action's own error is passed on unchanged, unlike an unknown name, which is reported as a
    // step execution failure.
    EXPECT_EQ(refused.error(), WorkflowError::variable_error("nothing to do"));
    EXPECT_EQ(sent(), (std::vector<Sent>{{"node_start", "no", "Refusing"}, {"thinking", "", "Refusing"}}));
}

}  // namespace
}  // namespace kelo::workflow::engine
