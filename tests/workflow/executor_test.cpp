// The step executor on the simulated desktop: selector descriptions, step variable
// substitution, the element search and its 5 s window, click through Invoke or the mouse, and
// each step action with its fallbacks and errors.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/desktop/scoped_desktop.hpp"
#include "uia/element_selector.hpp"
#include "uia/patterns.hpp"
#include "uia/tree.hpp"
#include "workflow/executor/executor.hpp"

namespace kelo::workflow::executor {
namespace {

using platform::Hwnd;
using platform::PatternId;
using sim::desktop::ClickEvent;
using sim::desktop::Element;
using sim::desktop::MouseButton;
using sim::desktop::ScopedDesktop;

// One window with a button that answers Invoke, a label that does not, an edit with and one
// without the Value pattern, and a combo box; every click that lands is recorded.
class Executor : public ::testing::Test {
protected:
    // Declared first because members are initialised in order of declaration: the window, the
    // elements, the reader and the patterns below all depend on the simulated desktop.
    ScopedDesktop sim;
    Hwnd window = sim->add_window({.title = "Main", .rect = {100, 100, 900, 700}});
    Element& root = sim->root(window);
    // The only element here with Invoke, so a click on it can succeed without the mouse.
    Element& save = root.add("button", "Save").set_rect({150, 150, 250, 180}).support(PatternId::invoke);
    // The width of 51 and the height of 31 are odd, so the centre falls on a half pixel and shows
    // how it is rounded. With no Invoke, a click has to use the mouse.
    Element& label = root.add("text", "Status").set_rect({100, 200, 151, 231});
    // Has the Value pattern, so text can be set without keystrokes; it is also found by automation
    // id.
    Element& notes = root.add("edit", "Notes").set_automation_id("notes").set_editable(true)
                         .set_rect({300, 150, 500, 180}).support(PatternId::value);
    // Editable but without the Value pattern, which forces typing through a click and the
    // keyboard.
    Element& plain = root.add("edit", "Plain").set_editable(true).set_rect({300, 300, 500, 330});
    // It can expand but starts with no options; the test that selects one adds it.
    Element& provider = root.add("combo box", "Provider").set_editable(true).set_rect({600, 150, 800, 180})
                            .support(PatternId::expand_collapse);
    std::vector<ClickEvent> clicks;

    uia::tree::UiaTreeReader reader = std::move(*uia::tree::UiaTreeReader::create());
    uia::patterns::UiaPatterns patterns = std::move(*uia::patterns::UiaPatterns::create());

    // The handler sits on the window's root and also records the clicks that land on the elements
    // below it, so one list covers the whole window. Clicks through Invoke do not appear in it.
    void SetUp() override {
        root.on_click([this](Element&, const ClickEvent& click) {
            clicks.push_back(click);
            return true;
        });
    }

    // Gives an empty string for success and the displayed error otherwise, so a test compares
    // against "" to say that the step worked.
    std::string run(const WorkflowStep& step) {
        auto done = perform_action(step, window, reader, patterns);
        return done ? "" : done.error().display();
    }
    // Without a value the step's value stays unset, which differs from an empty literal. Text is
    // stored as a literal, so no variable lookup is involved in these tests.
    static WorkflowStep step(StepAction action, uia::ElementSelector target, std::optional<std::string> value = {}) {
        WorkflowStep s;
        s.action = std::move(action);
        s.target = std::move(target);
        if (value) s.value = StepValue::literal(*value);
        return s;
    }
    // Measured on the simulated clock, which is why a wait can be checked to the exact
    // millisecond. Fractions of a millisecond are cut off.
    std::chrono::milliseconds elapsed_since(runtime::SteadyTime start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(sim.clock().now() - start);
    }
};

// The order of the text is name, id, class, type, parent, which is not the order of the struct's
// fields, where the class comes before the id. A selector with only an index reads as empty
// because the index is never mentioned.
TEST(DescribeSelector, NamesEachSetFieldInOrderAndNeverTheIndex) {
    struct Case {
        const char* what;
        uia::ElementSelector selector;
        const char* described;
    };
    const Case cases[] = {
        {"nothing set", {}, "empty selector"},
        {"only an index", {.index = 3}, "empty selector"},
        {"name and type", {.name = "OK", .control_type = "button"}, R"(name="OK", type="button")"},
        {"every field",
         {.name = "a", .class_name = "c", .automation_id = "i", .control_type = "t", .parent = "p", .index = 1},
         R"(name="a", id="i", class="c", type="t", parent="p")"},
        {"an empty text is set", {.name = ""}, R"(name="")"},
        {"quotes are not escaped", {.name = R"(say "hi")"}, R"(name="say "hi"")"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_selector(c.selector), c.described) << c.what;
}

// Braces around the name are optional and even doubled ones are stripped: {{{{x}}}} looks up x. A
// name missing from the map leaves the value as a variable, with its braces, instead of turning it
// into empty text.
TEST(SubstituteStepVariables, ReplacesOnlyAVariableValueThatTheMapHolds) {
    struct Case {
        const char* what;
        std::optional<StepValue> value;
        TextVariables variables;
        std::optional<StepValue> expected;
    };
    const TextVariables smith{{"patient", "Smith"}};
    const Case cases[] = {
        {"braced name", StepValue::variable("{{patient}}"), smith, StepValue::literal("Smith")},
        {"bare name", StepValue::variable("patient"), smith, StepValue::literal("Smith")},
        {"doubled braces", StepValue::variable("{{{{x}}}}"), {{"x", "1"}}, StepValue::literal("1")},
        {"not in the map", StepValue::variable("{{patient}}"), {{"other", "x"}}, StepValue::variable("{{patient}}")},
        {"empty map", StepValue::variable("{{patient}}"), {}, StepValue::variable("{{patient}}")},
        {"names are case-sensitive", StepValue::variable("{{Patient}}"), smith, StepValue::variable("{{Patient}}")},
        {"a literal is never substituted", StepValue::literal("{{patient}}"), smith, StepValue::literal("{{patient}}")},
        {"no value", std::nullopt, smith, std::nullopt},
    };
    for (const auto& c : cases) {
        // The placeholder is also put in the target, the description and the action, to show that
        // only the value is substituted. The function returns a changed copy, and the original
        // must keep its value.
        WorkflowStep original{.target = {.name = "{{patient}}"},
                              .value = c.value,
                              .description = "Type {{patient}}",
                              .action = StepAction::key_combo("{{patient}}")};
        const WorkflowStep copy = substitute_step_variables(original, c.variables);
        EXPECT_EQ(copy.value, c.expected) << c.what;
        EXPECT_EQ(copy.target, original.target) << c.what;
        EXPECT_EQ(copy.description, original.description) << c.what;
        EXPECT_EQ(copy.action, original.action) << c.what;
        EXPECT_EQ(original.value, c.value) << c.what;
    }
}

// When Invoke works, nothing may reach the input journal: no pointer move and no button event.
TEST_F(Executor, ClickThroughInvokeDoesNotMoveTheMouse) {
    ASSERT_TRUE(click_element({.name = "Save", .control_type = "button"}, window, reader, patterns));
    EXPECT_EQ(save.pattern_calls(PatternId::invoke), 1u);
    EXPECT_TRUE(sim->input_journal().empty());
    EXPECT_TRUE(clicks.empty());
}

TEST_F(Executor, ClickWithoutInvokeUsesTheMouseAtTheTruncatedCentre) {
    ASSERT_TRUE(click_element({.name = "Status"}, window, reader, patterns));
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].button, MouseButton::left);
    // 100 + 51 / 2 = 125.5 and 200 + 31 / 2 = 215.5, truncated.
    EXPECT_EQ(clicks[0].point, (platform::Point{125, 215}));
}

// The element still offers Invoke, but calling it fails. That failure is not reported; it leads to
// exactly one mouse click.
TEST_F(Executor, ClickFallsBackToTheMouseWhenInvokeFails) {
    save.fail_pattern(PatternId::invoke, sim::desktop::PatternStep::call, platform::hr::fail);
    ASSERT_TRUE(click_element({.name = "Save"}, window, reader, patterns));
    EXPECT_EQ(clicks.size(), 1u);
}

// The mouse reaches the window under the point: where another program's window covers the
// element, no click of any step is sent and the step names that window; a dialog the target
// owns may lie there.
TEST_F(Executor, NoClickIsSentWhereAnotherWindowCoversTheElement) {
    // Covers (125, 215), the click point of the label, and lies on top without being activated. It
    // has no owner, so it counts as a foreign window.
    const Hwnd call = sim->add_window({.title = "Incoming call", .rect = {90, 190, 160, 240}, .frame = {0, 0, 0, 0},
                                       .topmost = true, .activate = false});
    // Counts clicks that would land on the wrong window; the fixture's own list records only the
    // target's.
    int covering_clicks = 0;
    sim->root(call).add("pane").set_rect({90, 190, 160, 240}).on_click([&](Element&, const ClickEvent&) {
        ++covering_clicks;
        return true;
    });
    const std::string covered = "Input simulation failed: Another window (Incoming call) covers the target window at (125, 215)";
    for (const StepAction& action : {StepAction::click(), StepAction::double_click(), StepAction::right_click()}) {
        EXPECT_EQ(run(step(action, {.name = "Status"})), covered);
    }
    // The optional last argument receives the covering window, so a caller gets its handle and
    // title and need not read them out of the error text.
    std::optional<system::window::CoveringWindow> over;
    EXPECT_FALSE(click_element({.name = "Status"}, window, reader, patterns, &over));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->hwnd, call);
    EXPECT_EQ(over->title, "Incoming call");
    // Not even the pointer move is sent, so the check for a covering window comes before any
    // input.
    EXPECT_TRUE(sim->input_journal().empty());
    EXPECT_EQ(covering_clicks, 0);
    EXPECT_TRUE(clicks.empty());

    sim->destroy_window(call);
    // In front, but not the active popup (whose tree the search would read instead).
    const Hwnd dialog =
        sim->add_window({.title = "Details", .rect = {90, 190, 160, 240}, .owner = window, .activate = false});
    // Same rectangle as the foreign window before it, so the owner is what makes the click
    // acceptable this time.
    sim->root(dialog).add("pane").set_rect({90, 190, 160, 240});
    EXPECT_EQ(run(step(StepAction::click(), {.name = "Status"})), "");
    EXPECT_EQ(sim->input_journal().size(), 3u);  // the move, then the button down and up
}

// The search keeps trying for 5 s before it gives up. The upper bound allows no more than 200 ms
// beyond that, so a last attempt or pause may overrun only slightly.
TEST_F(Executor, MissingElementFailsAfterFiveSecondsWithItsDescription) {
    const auto start = sim.clock().now();
    auto found = find_element({.name = "Missing", .control_type = "button"}, window, reader);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), R"(Element not found: name="Missing", type="button")");
    EXPECT_GE(elapsed_since(start), std::chrono::seconds(5));
    EXPECT_LT(elapsed_since(start), std::chrono::milliseconds(5200));
}

// A type, a parent or an index alone cannot identify an element. The refusal is not immediate: it
// comes after the full 5 s, like an element that is missing, and its text replaces the selector's
// description.
TEST_F(Executor, SelectorWithoutNameIdOrClassIsInvalidOnlyAfterTheWindow) {
    const uia::ElementSelector invalid[] = {{.control_type = "button"}, {.parent = "Main"}, {.index = 0}};
    for (const auto& selector : invalid) {
        const auto start = sim.clock().now();
        auto found = find_element(selector, window, reader);
        ASSERT_FALSE(found) << describe_selector(selector);
        EXPECT_EQ(found.error().display(), "Element not found: Invalid selector");
        EXPECT_GE(elapsed_since(start), std::chrono::seconds(5));
    }
}

// The button is added after 1.5 s and must be found before 2 s, so the search has to look again at
// short intervals and return as soon as it succeeds.
TEST_F(Executor, ElementThatAppearsDuringTheWindowIsFound) {
    sim->after(std::chrono::milliseconds(1500), [this] { root.add("button", "Late").set_rect({10, 10, 20, 20}); });
    const auto start = sim.clock().now();
    auto found = find_element({.name = "Late"}, window, reader);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->name, "Late");
    EXPECT_LT(elapsed_since(start), std::chrono::seconds(2));
}

TEST_F(Executor, NodeWithoutTextsIsReachedThroughElementFromPoint) {
    Element& blank = root.add("pane").set_rect({400, 400, 440, 420}).support(PatternId::invoke);
    // The node carries only a rectangle, x 400 to 440 and y 400 to 420, which matches the pane's.
    // With no name, id or class to search by, its position is the only way back to the live
    // element.
    uia::tree::UiaNode node;
    node.x = 400;
    node.y = 400;
    node.width = 40;
    node.height = 20;
    auto live = find_element_raw(node, window, reader);
    ASSERT_TRUE(live) << live.error().display();
    // Invoking the result proves that it is the pane itself, since the call is counted there.
    ASSERT_TRUE(patterns.invoke(**live));
    EXPECT_EQ(blank.pattern_calls(PatternId::invoke), 1u);
}

TEST_F(Executor, TypeUsesTheValuePatternWithoutAnyInput) {
    EXPECT_EQ(run(step(StepAction::type(), {.automation_id = "notes"}, "Perio today")), "");
    EXPECT_EQ(notes.value(), "Perio today");
    EXPECT_TRUE(sim->input_journal().empty());
}

// The click must come first because it gives the field the focus that the keystrokes need. At
// least 100 ms pass between the click and the first key, so the focus has time to settle.
TEST_F(Executor, TypeWithoutValuePatternClicksThenTypesAfterAPause) {
    EXPECT_EQ(run(step(StepAction::type(), {.name = "Plain"}, "abc")), "");
    EXPECT_EQ(plain.value(), "abc");
    ASSERT_EQ(clicks.size(), 1u);
    const auto keys = plain.keys();
    ASSERT_FALSE(keys.empty());
    EXPECT_GE(keys.front().time - clicks[0].time, std::chrono::milliseconds(100));
}

TEST_F(Executor, TypeWithoutNamedTargetTypesIntoTheFocusedElement) {
    sim->activate(window);
    ASSERT_TRUE(click_element({.name = "Plain"}, window, reader, patterns));  // gives it the focus
    const auto start = sim.clock().now();
    // A selector with only a type would fail after 5 s if it were searched for. Typing skips the
    // search in that case and sends the keys to whatever has the focus, which the click above gave
    // to the plain field.
    EXPECT_EQ(run(step(StepAction::type(), {.control_type = "edit"}, "xyz")), "");
    EXPECT_EQ(plain.value(), "xyz");
    EXPECT_LT(elapsed_since(start), std::chrono::seconds(1));  // no search window spent
}

// The list is expanded through its pattern and the option is picked through its own, so no mouse
// click is needed.
TEST_F(Executor, SelectChoosesTheOptionThroughItsSelectionPattern) {
    Element& option = provider.add("list item", "Dr Rilo").set_rect({600, 180, 800, 200}).support(PatternId::selection_item);
    EXPECT_EQ(run(step(StepAction::select(), {.name = "Provider"}, "Dr Rilo")), "");
    EXPECT_TRUE(provider.expanded());
    EXPECT_TRUE(option.selected());
    EXPECT_TRUE(clicks.empty());
}

// The list has no such option here, so the fallback is one click on the field, the text typed into
// it and Return to confirm.
TEST_F(Executor, SelectWithoutTheOptionClicksTypesAndPressesReturn) {
    EXPECT_EQ(run(step(StepAction::select(), {.name = "Provider"}, "Dr Rilo")), "");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(provider.value(), "Dr Rilo");
    const auto keys = provider.keys();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back().virtual_key, 0x0D);  // Return, released last
}

// The button offers Invoke, yet it is not called: Invoke has no notion of a double or right click.
// The two clicks of a double click share one point and are at least 50 ms apart.
TEST_F(Executor, DoubleAndRightClickUseTheMouseOnly) {
    EXPECT_EQ(run(step(StepAction::double_click(), {.name = "Save"})), "");
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].point, clicks[1].point);
    EXPECT_GE(clicks[1].time - clicks[0].time, std::chrono::milliseconds(50));
    EXPECT_EQ(run(step(StepAction::right_click(), {.name = "Save"})), "");
    ASSERT_EQ(clicks.size(), 3u);
    EXPECT_EQ(clicks[2].button, MouseButton::right);
    EXPECT_EQ(save.pattern_calls(PatternId::invoke), 0u);
}

TEST_F(Executor, FocusSetsTheKeyboardFocusOrReportsItsFailure) {
    EXPECT_EQ(run(step(StepAction::focus(), {.name = "Plain"})), "");
    EXPECT_TRUE(plain.has_focus());
    // The failure is set on another element, after the successful case. Focus has no fallback, so
    // the error goes straight to the caller, and only its fixed opening is compared.
    notes.fail_set_focus(platform::hr::fail);
    const auto error = run(step(StepAction::focus(), {.automation_id = "notes"}));
    EXPECT_TRUE(error.starts_with("UI Automation error: SetFocus failed: ")) << error;
}

// The target is empty and no search is made for it: the elapsed time is exactly the 750 ms asked
// for.
TEST_F(Executor, WaitSleepsItsMilliseconds) {
    const auto start = sim.clock().now();
    EXPECT_EQ(run(step(StepAction::wait(750), {})), "");
    EXPECT_EQ(elapsed_since(start), std::chrono::milliseconds(750));
}

TEST_F(Executor, StepActionErrorsReachTheCallerUnchanged) {
    struct Case {
        const char* what;
        WorkflowStep step;
        const char* error;
    };
    // The six searches by name each end with the same description, whatever the action, so no
    // action wraps or rewords the error. The last case needs no target; its message names only the
    // part that is not a key, Frob, and not the whole combination.
    const Case cases[] = {
        {"click on nothing", step(StepAction::click(), {.name = "Nope"}), R"(Element not found: name="Nope")"},
        {"double click on nothing", step(StepAction::double_click(), {.name = "Nope"}), R"(Element not found: name="Nope")"},
        {"right click on nothing", step(StepAction::right_click(), {.name = "Nope"}), R"(Element not found: name="Nope")"},
        {"type into nothing", step(StepAction::type(), {.name = "Nope"}, "x"), R"(Element not found: name="Nope")"},
        {"select on nothing", step(StepAction::select(), {.name = "Nope"}, "x"), R"(Element not found: name="Nope")"},
        {"focus on nothing", step(StepAction::focus(), {.name = "Nope"}), R"(Element not found: name="Nope")"},
        {"unknown key", step(StepAction::key_combo("ctrl+Frob"), {}), "Input simulation failed: Unknown key: Frob"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.step), c.error) << c.what;
}

TEST_F(Executor, ClickErrorsEndTheFallbacks) {
    // The move goes through, the button events do not.
    sim->set_insert_policy([](std::size_t, std::uint32_t count) { return count == 2 ? 0u : count; });
    const std::string failed = "Input simulation failed: Failed to send click";
    // Each of these steps depends on a mouse click. When it fails, type and select stop there and
    // send no text, as keys without a successful click could land in another field.
    EXPECT_EQ(run(step(StepAction::click(), {.name = "Status"})), failed);
    EXPECT_EQ(run(step(StepAction::double_click(), {.name = "Status"})), failed);
    EXPECT_EQ(run(step(StepAction::type(), {.name = "Plain"}, "x")), failed);
    EXPECT_EQ(run(step(StepAction::select(), {.name = "Provider"}, "x")), failed);
    EXPECT_TRUE(plain.value().empty());
}

}  // namespace
}  // namespace kelo::workflow::executor
