/*
 * Finds the element an agent action works on, reads actions and their targets from tagged JSON,
 * and writes both as debug text. Actions and targets are variants, and each job picks its branch
 * by the alternative held. The JSON readers are tables built on first use and then shared;
 * building the action table first obtains the element target table, which it uses for nested
 * targets. The debug text of an action likewise calls that of its target. A new alternative
 * missing from the text visitors fails to compile, but one missing from the target list or a
 * reader table does not.
 */
#include "agent/action.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kelo::agent {

namespace json_read = support::json_read;

// --- targets of actions -----------------------------------------------------------------------

namespace {

// Lists the actions that carry a `target`. An action with a target that is missing here still
// compiles, but target_of then returns null for it. Listing one without a `target` member is a
// compile error.
template <class A>
constexpr bool kActsOnElement = std::is_same_v<A, action::Click> || std::is_same_v<A, action::DoubleClick> ||
                                std::is_same_v<A, action::RightClick> || std::is_same_v<A, action::Type> ||
                                std::is_same_v<A, action::Scroll>;

// ElementTarget* or const ElementTarget*, following the constness of the action.
template <class Action>
auto target_in(Action& chosen) {
    using Pointer = decltype(&std::get<action::Click>(chosen).target);
    // std::visit needs one return type for all alternatives, so the lambda names Pointer outright.
    // The std::get that Pointer is taken from sits inside decltype and is not run, so the action
    // need not hold a Click.
    return std::visit(
        [](auto& a) -> Pointer {
            // std::decay_t strips const and the reference, so that const actions match the list
            // too. `if constexpr` drops the other branch, without which actions that have no
            // `target` would not compile.
            if constexpr (kActsOnElement<std::decay_t<decltype(a)>>) {
                return &a.target;
            } else {
                return nullptr;
            }
        },
        chosen);
}

}  // namespace

// The pointer leads into the action itself and does not own anything. It is null for actions such
// as Wait or Done, and it must not be used after the action is destroyed or given another
// alternative.
ElementTarget* target_of(AgentAction& action) { return target_in(action); }

const ElementTarget* target_of(const AgentAction& action) { return target_in(action); }

// --- JSON readers -----------------------------------------------------------------------------

namespace {

// Pairs the lower-case JSON words with the enumerators. The debug texts use capitalised names for
// the same directions, so the two sets are not interchangeable.
const json_read::Reader<ScrollDirection>& scroll_direction_reader() {
    static const json_read::Reader<ScrollDirection> reader = json_read::words<ScrollDirection>({
        {"up", ScrollDirection::Up},
        {"down", ScrollDirection::Down},
        {"left", ScrollDirection::Left},
        {"right", ScrollDirection::Right},
    });
    return reader;
}

// Each variant joins a tag value to the record that fills that alternative. The tags and field
// names are string literals, apart from the C++ names: renaming a member leaves the accepted JSON
// as it is, while changing a string changes it.
json_read::TaggedUnion<ElementTarget> make_element_target_reader() {
    using json_read::Record;
    using namespace target;
    return json_read::TaggedUnion<ElementTarget>("internally tagged enum ElementTarget")
        .variant("by_name", Record<ByName>("struct variant ElementTarget::ByName").required("name", &ByName::name))
        .variant("by_automation_id", Record<ByAutomationId>("struct variant ElementTarget::ByAutomationId")
                                         .required("automation_id", &ByAutomationId::automation_id))
        .variant("by_coordinates", Record<ByCoordinates>("struct variant ElementTarget::ByCoordinates")
                                       .required("x", &ByCoordinates::x)
                                       .required("y", &ByCoordinates::y))
        .variant("by_description", Record<ByDescription>("struct variant ElementTarget::ByDescription")
                                       .required("description", &ByDescription::description))
        .variant("by_index", Record<ByIndex>("struct variant ElementTarget::ByIndex")
                                 .required("control_type", &ByIndex::control_type)
                                 .required("index", &ByIndex::index));
}

// Builds the table for actions in the same way, passing a reader of its own for fields that are
// not plain values: the target, and the direction of a scroll.
json_read::TaggedUnion<AgentAction> make_action_reader() {
    using json_read::Record;
    using namespace action;
    // Refers to a function-local static, so it outlives this call. It is complete before the
    // action reader is, and is therefore destroyed after it at program exit.
    const auto& target = element_target_reader();
    // The executable and arguments of launch_app are the only optional fields; the other fields in
    // this table are required.
    return json_read::TaggedUnion<AgentAction>("internally tagged enum AgentAction")
        .variant("click", Record<Click>("struct variant AgentAction::Click").required("target", &Click::target, target))
        .variant("double_click", Record<DoubleClick>("struct variant AgentAction::DoubleClick")
                                     .required("target", &DoubleClick::target, target))
        .variant("right_click", Record<RightClick>("struct variant AgentAction::RightClick")
                                    .required("target", &RightClick::target, target))
        .variant("type", Record<Type>("struct variant AgentAction::Type")
                             .required("target", &Type::target, target)
                             .required("text", &Type::text)
                             .required("clear_first", &Type::clear_first))
        .variant("key_combo", Record<KeyCombo>("struct variant AgentAction::KeyCombo").required("keys", &KeyCombo::keys))
        .variant("scroll", Record<Scroll>("struct variant AgentAction::Scroll")
                               .required("target", &Scroll::target, target)
                               .required("direction", &Scroll::direction, scroll_direction_reader())
                               .required("amount", &Scroll::amount))
        .variant("wait", Record<Wait>("struct variant AgentAction::Wait").required("milliseconds", &Wait::milliseconds))
        .variant("launch_app", Record<LaunchApp>("struct variant AgentAction::LaunchApp")
                                   .required("app_name", &LaunchApp::app_name)
                                   .optional("executable", &LaunchApp::executable)
                                   .optional("arguments", &LaunchApp::arguments))
        .variant("focus_window", Record<FocusWindow>("struct variant AgentAction::FocusWindow")
                                     .required("window_title_contains", &FocusWindow::window_title_contains))
        .variant("done", Record<Done>("struct variant AgentAction::Done").required("result", &Done::result))
        .variant("error", Record<Error>("struct variant AgentAction::Error")
                              .required("message", &Error::message)
                              .required("recoverable", &Error::recoverable))
        .variant("ask_user", Record<AskUser>("struct variant AgentAction::AskUser").required("question", &AskUser::question));
}

}  // namespace

// Built on the first call, and only once even if several threads call it together. This also lets
// static initialisers elsewhere call it without depending on the order in which source files are
// initialised.
const json_read::TaggedUnion<ElementTarget>& element_target_reader() {
    static const json_read::TaggedUnion<ElementTarget> reader = make_element_target_reader();
    return reader;
}

// The first call also builds the element target reader, if nothing has asked for it yet. That one
// does not call back into this function, so the two initialisations cannot wait on each other.
const json_read::TaggedUnion<AgentAction>& action_reader() {
    static const json_read::TaggedUnion<AgentAction> reader = make_action_reader();
    return reader;
}

// --- debug texts ------------------------------------------------------------------------------

namespace {

// All string fields in the debug texts go through here, directly or by way of optional_text, so
// they are quoted in one way.
std::string quote(std::string_view text) { return support::debug_quote(text); }

// Keeps a missing value apart from an empty one: no value gives None, while an empty string still
// gives Some with the quoted text inside.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", quote(*text)) : std::string("None");
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view flag(bool value) { return value ? "true" : "false"; }

// Needs an overload for every alternative of ElementTarget, or std::visit does not compile.
// Doubled braces in the format strings print as single ones: x 10 and y 20 give "ByCoordinates {
// x: 10, y: 20 }".
struct TargetText {
    std::string operator()(const target::ByName& t) const { return fmt::format("ByName {{ name: {} }}", quote(t.name)); }
    std::string operator()(const target::ByAutomationId& t) const {
        return fmt::format("ByAutomationId {{ automation_id: {} }}", quote(t.automation_id));
    }
    std::string operator()(const target::ByCoordinates& t) const {
        return fmt::format("ByCoordinates {{ x: {}, y: {} }}", t.x, t.y);
    }
    std::string operator()(const target::ByDescription& t) const {
        return fmt::format("ByDescription {{ description: {} }}", quote(t.description));
    }
    std::string operator()(const target::ByIndex& t) const {
        return fmt::format("ByIndex {{ control_type: {}, index: {} }}", quote(t.control_type), t.index);
    }
};

// Writes nested values through the debug_text overloads, so a click on the target above reads
// "Click { target: ByCoordinates { x: 10, y: 20 } }".
struct ActionText {
    std::string operator()(const action::Click& a) const { return fmt::format("Click {{ target: {} }}", debug_text(a.target)); }
    std::string operator()(const action::DoubleClick& a) const {
        return fmt::format("DoubleClick {{ target: {} }}", debug_text(a.target));
    }
    std::string operator()(const action::RightClick& a) const {
        return fmt::format("RightClick {{ target: {} }}", debug_text(a.target));
    }
    std::string operator()(const action::Type& a) const {
        return fmt::format("Type {{ target: {}, text: {}, clear_first: {} }}", debug_text(a.target), quote(a.text),
                           flag(a.clear_first));
    }
    std::string operator()(const action::KeyCombo& a) const { return fmt::format("KeyCombo {{ keys: {} }}", quote(a.keys)); }
    // The direction appears as its enumerator name, such as "Down", where the JSON reader expects
    // "down". These texts are meant for reading, and action_reader does not take them back.
    std::string operator()(const action::Scroll& a) const {
        return fmt::format("Scroll {{ target: {}, direction: {}, amount: {} }}", debug_text(a.target),
                           debug_text(a.direction), a.amount);
    }
    std::string operator()(const action::Wait& a) const { return fmt::format("Wait {{ milliseconds: {} }}", a.milliseconds); }
    std::string operator()(const action::LaunchApp& a) const {
        return fmt::format("LaunchApp {{ app_name: {}, executable: {}, arguments: {} }}", quote(a.app_name),
                           optional_text(a.executable), optional_text(a.arguments));
    }
    std::string operator()(const action::FocusWindow& a) const {
        return fmt::format("FocusWindow {{ window_title_contains: {} }}", quote(a.window_title_contains));
    }
    std::string operator()(const action::Done& a) const { return fmt::format("Done {{ result: {} }}", quote(a.result)); }
    std::string operator()(const action::Error& a) const {
        return fmt::format("Error {{ message: {}, recoverable: {} }}", quote(a.message), flag(a.recoverable));
    }
    std::string operator()(const action::AskUser& a) const {
        return fmt::format("AskUser {{ question: {} }}", quote(a.question));
    }
};

}  // namespace

std::string_view debug_text(ScrollDirection direction) {
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // case.
    switch (direction) {
        case ScrollDirection::Up: return "Up";
        case ScrollDirection::Down: return "Down";
        case ScrollDirection::Left: return "Left";
        case ScrollDirection::Right: return "Right";
    }
    // Reached only by a value outside the four enumerators, for example one made by a cast.
    return "Down";
}

std::string debug_text(const ElementTarget& target) { return std::visit(TargetText{}, target); }

// The visitor keeps no state, so a temporary one is enough for each call. As with any std::visit,
// a variant left without a value by an exception makes this throw std::bad_variant_access.
std::string debug_text(const AgentAction& action) { return std::visit(ActionText{}, action); }

}  // namespace kelo::agent
