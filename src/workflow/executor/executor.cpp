/*
 * Carries out workflow steps on a window, preferring UI Automation patterns and falling back to
 * mouse and keyboard. perform_action picks the operation for the step's kind. Those that act on an
 * element find a snapshot node with find_element, which retries; where a pattern can help,
 * find_element_raw then looks up the live element behind it. Mouse clicks need just the node's
 * centre and go through click_at, which refuses a covered point. Variables must be substituted
 * beforehand with substitute_step_variables, as perform_action types the value's text as it
 * stands. Steps block the calling thread.
 */
#include "workflow/executor/executor.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "input/keyboard.hpp"
#include "input/pointer.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "system/window.hpp"
#include "workflow/executor/log_target.hpp"

namespace kelo::workflow::executor {

using error::AgentError;
using support::err;
using uia::tree::LiveElement;
using uia::tree::UiaNode;

namespace {

// With this window and the retry pause below, a search makes about 50 attempts at most; slow tree
// reads make it fewer.
constexpr auto kSearchWindow = std::chrono::seconds(5);
constexpr auto kSearchRetry = std::chrono::milliseconds(100);
constexpr auto kDoubleClickGap = std::chrono::milliseconds(50);
constexpr auto kClickToTypePause = std::chrono::milliseconds(100);
constexpr auto kExpandPause = std::chrono::milliseconds(200);
constexpr auto kSelectClickPause = std::chrono::milliseconds(300);
constexpr auto kSelectTypePause = std::chrono::milliseconds(100);

void pause(runtime::Duration d) { runtime::clock().sleep_blocking(d); }

// A control type or parent alone does not count. A field set to empty text does, since only its
// presence is tested.
bool names_an_element(const uia::ElementSelector& selector) {
    return selector.name || selector.automation_id || selector.class_name;
}

// Gives a reference into the step, so the step must outlive it; the static empty string lets a
// step without a value return a reference too.
const std::string& value_text(const WorkflowStep& step) {
    static const std::string kNone;
    return step.value ? step.value->text : kNone;
}

// Nothing is clicked where another window covers the element (a call window, a notification):
// that window would get the click.
StepOutcome click_at(const UiaNode& node, platform::Hwnd hwnd, input::MouseButton button,
                     std::optional<system::window::CoveringWindow>* covered = nullptr) {
    const platform::Point point = node.centre_point();
    auto clicked = input::click_at({hwnd}, point.x, point.y, button);
    if (clicked) return {};
    const system::window::CoveringWindow* over = clicked.error().covering();
    if (over == nullptr) return err(*clicked.error().failure());
    log::warn(kTarget, "Not clicking at ({}, {}): covered by window \"{}\"", point.x, point.y, over->title);
    auto refused = AgentError::input_simulation(
        fmt::format("Another window ({}) covers the target window at ({}, {})", over->title, point.x, point.y));
    // over points into the click's error, which ends with this function, so the window is copied
    // for the caller.
    if (covered != nullptr) *covered = *over;
    return err(std::move(refused));
}

// One search attempt on a fresh snapshot.
support::Result<UiaNode, AgentError> find_once(const uia::ElementSelector& selector, platform::Hwnd hwnd,
                                               uia::tree::UiaTreeReader& reader) {
    if (!names_an_element(selector)) return err(AgentError::element_not_found("Invalid selector"));
    KELO_TRY(tree, uia::tree::read_tree(reader, hwnd));
    // The node is copied because the tree it lies in is gone once this returns.
    if (const UiaNode* found = tree.root.find_by_selector_relaxed(selector)) return UiaNode(*found);
    return err(AgentError::element_not_found(describe_selector(selector)));
}

// One search serves both clicks, so they aim at the same point. A failed first click ends the
// step, and the second is checked for a covering window again.
StepOutcome double_click(const WorkflowStep& step, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader) {
    KELO_TRY(node, find_element(step.target, hwnd, reader));
    KELO_TRY_VOID(click_at(node, hwnd, input::MouseButton::Left));
    pause(kDoubleClickGap);
    return click_at(node, hwnd, input::MouseButton::Left);
}

StepOutcome right_click(const WorkflowStep& step, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader) {
    KELO_TRY(node, find_element(step.target, hwnd, reader));
    return click_at(node, hwnd, input::MouseButton::Right);
}

StepOutcome type_into(const WorkflowStep& step, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                      const uia::patterns::UiaPatterns& patterns) {
    const std::string& text = value_text(step);
    // No element named: the text goes to whatever has the keyboard focus.
    if (!names_an_element(step.target)) return input::type_text(text);

    KELO_TRY(node, find_element(step.target, hwnd, reader));
    // Setting the value directly needs neither pointer nor key presses. Without a live element, or
    // when it refuses the value, the click and typing below take over.
    if (auto live = find_element_raw(node, hwnd, reader)) {
        if (patterns.set_value(**live, text)) {
            log::debug(kTarget, "Set value via UIA Value pattern");
            return {};
        }
        (void)patterns.set_focus(**live);
    }
    KELO_TRY_VOID(click_at(node, hwnd, input::MouseButton::Left));
    pause(kClickToTypePause);
    return input::type_text(text);
}

// Chooses the option through its SelectionItem pattern after expanding the control. Gives
// false when that could not be done and the keyboard fallback should run; an error only when
// the tree could not be read again.
support::Result<bool, AgentError> select_by_pattern(const UiaNode& control, std::string_view option,
                                                    platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                                                    const uia::patterns::UiaPatterns& patterns) {
    auto live = find_element_raw(control, hwnd, reader);
    if (!live) return false;
    (void)patterns.expand(**live);
    pause(kExpandPause);
    // Read again after expanding, since options that show only in the open control are absent from
    // the earlier snapshot.
    KELO_TRY(tree, uia::tree::read_tree(reader, hwnd));
    const UiaNode* option_node = tree.root.find_by_selector(uia::ElementSelector{.name = std::string(option)});
    if (option_node == nullptr) return false;
    auto option_live = find_element_raw(*option_node, hwnd, reader);
    if (!option_live) return false;
    if (!patterns.select(**option_live)) return false;
    log::debug(kTarget, "Selected via UIA Selection pattern");
    return true;
}

StepOutcome select_option(const WorkflowStep& step, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                          const uia::patterns::UiaPatterns& patterns) {
    const std::string& option = value_text(step);
    KELO_TRY(node, find_element(step.target, hwnd, reader));
    KELO_TRY(selected, select_by_pattern(node, option, hwnd, reader, patterns));
    if (selected) return {};

    // Keyboard fallback: click the control, type the option's text and confirm with Return. A
    // failure on the way stops the rest from being sent.
    KELO_TRY_VOID(click_at(node, hwnd, input::MouseButton::Left));
    pause(kSelectClickPause);
    KELO_TRY_VOID(input::type_text(option));
    pause(kSelectTypePause);
    return input::press_key_combo("Return");
}

StepOutcome focus_element(const WorkflowStep& step, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                          const uia::patterns::UiaPatterns& patterns) {
    KELO_TRY(node, find_element(step.target, hwnd, reader));
    if (auto live = find_element_raw(node, hwnd, reader)) return patterns.set_focus(**live);
    return click_at(node, hwnd, input::MouseButton::Left);
}

}  // namespace

// Set fields appear in this fixed order: a name Save and a type Button give name="Save",
// type="Button".
std::string describe_selector(const uia::ElementSelector& selector) {
    std::vector<std::string> parts;
    const auto add = [&parts](std::string_view label, const std::optional<std::string>& field) {
        if (field) parts.push_back(fmt::format("{}=\"{}\"", label, *field));
    };
    add("name", selector.name);
    add("id", selector.automation_id);
    add("class", selector.class_name);
    add("type", selector.control_type);
    add("parent", selector.parent);
    if (parts.empty()) return "empty selector";
    return fmt::format("{}", fmt::join(parts, ", "));
}

WorkflowStep substitute_step_variables(const WorkflowStep& step, const TextVariables& variables) {
    WorkflowStep copy = step;
    if (!step.value || step.value->kind != StepValue::Kind::Variable) return copy;

    // The view looks into step, not copy, so replacing copy.value below leaves it valid. Braces
    // are optional: {{city}} and city both look up city.
    std::string_view name = step.value->text;
    while (name.starts_with("{{")) name.remove_prefix(2);
    while (name.ends_with("}}")) name.remove_suffix(2);
    if (variables.empty()) return copy;
    if (auto found = variables.find(std::string(name)); found != variables.end()) {
        // The replacement is a literal, so braces inside the variable's own text are not expanded
        // by a second pass. An unknown name leaves the value as written.
        copy.value = StepValue::literal(found->second);
    }
    return copy;
}

support::Result<UiaNode, AgentError> find_element(const uia::ElementSelector& selector, platform::Hwnd hwnd,
                                                  uia::tree::UiaTreeReader& reader) {
    const auto start = runtime::clock().now();
    while (true) {
        auto attempt = find_once(selector, hwnd, reader);
        if (attempt) return attempt;
        // Cut down to whole seconds: 4.9 s counts as 4 and allows another try, 5.0 s ends the
        // search. The limit is checked only after a failed attempt, so there is at least one, and
        // the error returned is the last attempt's.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().now() - start);
        if (waited >= kSearchWindow) return attempt;
        pause(kSearchRetry);
    }
}

support::Result<LiveElement, AgentError> find_element_raw(const UiaNode& node, platform::Hwnd hwnd,
                                                          uia::tree::UiaTreeReader& reader) {
    uia::ElementSelector search;
    // Empty snapshot fields are left unset, so that they do not become conditions of the search.
    if (!node.name.empty()) search.name = node.name;
    if (!node.automation_id.empty()) search.automation_id = node.automation_id;
    if (!node.class_name.empty()) search.class_name = node.class_name;

    auto found = uia::tree::find_first(reader, hwnd, search);
    if (found) {
        log::debug(kTarget, "Found raw element via FindFirst (selector: {})", describe_selector(search));
        return found;
    }
    log::debug(kTarget, "FindFirst failed ({}), falling back to ElementFromPoint", found.error().display());
    // The last resort goes by position: the element at the centre the snapshot recorded, without
    // comparing it with the node's name.
    const auto centre = node.centre();
    log::debug(kTarget, "Trying ElementFromPoint at ({}, {})", centre.x, centre.y);
    return uia::tree::element_at_point(reader, centre.x, centre.y);
}

// covered is written only when a covering window stopped the click, so a caller must pass it empty
// to tell that case from other failures.
StepOutcome click_element(const uia::ElementSelector& selector, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                          const uia::patterns::UiaPatterns& patterns,
                          std::optional<system::window::CoveringWindow>* covered) {
    KELO_TRY(node, find_element(selector, hwnd, reader));
    if (auto live = find_element_raw(node, hwnd, reader)) {
        // A failed invoke is not an error: the element then gets the mouse click, as does one with
        // no live element found.
        if (patterns.invoke(**live)) {
            log::debug(kTarget, "Clicked via UIA Invoke pattern");
            return {};
        }
    }
    KELO_TRY_VOID(click_at(node, hwnd, input::MouseButton::Left, covered));
    const auto centre = node.centre();
    log::debug(kTarget, "Clicked at coordinates ({}, {})", centre.x, centre.y);
    return {};
}

StepOutcome perform_action(const WorkflowStep& step, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                           const uia::patterns::UiaPatterns& patterns) {
    switch (step.action.kind) {
        case StepAction::Kind::Click: return click_element(step.target, hwnd, reader, patterns);
        case StepAction::Kind::DoubleClick: return double_click(step, hwnd, reader);
        case StepAction::Kind::RightClick: return right_click(step, hwnd, reader);
        case StepAction::Kind::Type: return type_into(step, hwnd, reader, patterns);
        case StepAction::Kind::Select: return select_option(step, hwnd, reader, patterns);
        // Takes neither window nor target, so the combination goes to whatever has the keyboard
        // focus.
        case StepAction::Kind::KeyCombo: return input::press_key_combo(step.action.keys);
        case StepAction::Kind::Wait:
            // This wait is the step's own work; its delay_ms is a separate pause left to the
            // caller.
            pause(std::chrono::milliseconds(step.action.ms));
            return {};
        case StepAction::Kind::Focus: return focus_element(step, hwnd, reader, patterns);
    }
    return {};
}

}  // namespace kelo::workflow::executor
