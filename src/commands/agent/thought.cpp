/*
 * Turns a progress event into its JSON payload and hands it to the app to be broadcast.
 * emit_agent_thought calls to_json, which visits the variant with one lambda per kind; each lambda
 * takes an object from tagged and adds its own fields. Nothing is kept between calls.
 */
#include "commands/agent/thought.hpp"

#include "support/cases.hpp"

namespace kelo::commands::agent {

namespace {

// ordered_json keeps keys in insertion order, so setting "type" before the caller adds its fields
// is what puts it first. A plain nlohmann::json would sort the keys and put "action" ahead of it.
nlohmann::ordered_json tagged(std::string_view type) {
    nlohmann::ordered_json out;
    out["type"] = type;
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const AgentThought& thought) {
    // There is no catch-all lambda, so a kind added to AgentThought does not compile until it has
    // a case here. The tags are written out by hand: renaming a struct leaves the payload
    // unchanged.
    return std::visit(
        support::Cases{
            [](const thought::Thinking& t) {
                auto out = tagged("thinking");
                out["message"] = t.message;
                return out;
            },
            [](const thought::AppIdentified& t) {
                auto out = tagged("app_identified");
                out["app_name"] = t.app_name;
                out["needs_launch"] = t.needs_launch;
                return out;
            },
            [](const thought::LaunchingApp& t) {
                auto out = tagged("launching_app");
                out["app_name"] = t.app_name;
                return out;
            },
            [](const thought::WindowFocused& t) {
                auto out = tagged("window_focused");
                out["title"] = t.title;
                return out;
            },
            [](const thought::Planning& t) {
                auto out = tagged("planning");
                out["summary"] = t.summary;
                return out;
            },
            [](const thought::Executing& t) {
                // For example, Executing{"click", "opens the menu"} becomes
                // {"type":"executing","action":"click","reasoning":"opens the menu"}.
                auto out = tagged("executing");
                out["action"] = t.action;
                out["reasoning"] = t.reasoning;
                return out;
            },
            [](const thought::ActionComplete& t) {
                auto out = tagged("action_complete");
                out["action"] = t.action;
                out["success"] = t.success;
                return out;
            },
            [](const thought::TaskComplete& t) {
                auto out = tagged("task_complete");
                out["result"] = t.result;
                return out;
            },
            [](const thought::Error& t) {
                auto out = tagged("error");
                out["message"] = t.message;
                return out;
            },
            [](const thought::NeedInput& t) {
                auto out = tagged("need_input");
                out["question"] = t.question;
                return out;
            },
        },
        thought);
}

void emit_agent_thought(const framework::App& app, const AgentThought& thought) {
    (void)app.emit(kAgentThoughtEvent, to_json(thought));
}

}  // namespace kelo::commands::agent
