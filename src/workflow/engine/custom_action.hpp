// The program's named actions that CustomAction nodes run: a table from action name to action.
// The engine knows no action by name. The catalogue registers the built-in workflows' actions
// into the table (catalogue/builtin_actions.hpp), start-up hands the table to the application as
// managed state, and a CustomAction node runs the action of exactly its name; a name the table
// lacks fails the node with "Unknown custom action: {}".
//
//   auto actions = std::make_shared<engine::CustomActionTable>();
//   registry::register_builtin_actions(*actions);
//   builder.manage(std::move(actions));
//
// The table is filled before the application runs and only read after, so it takes no lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "workflow/context.hpp"
#include "workflow/engine/engine.hpp"

namespace kelo::workflow::engine {

// Runs with the run's context; its outcome is the node's (the node sends its own start,
// thinking and completion events around it).
using CustomAction = std::function<runtime::Task<NodeResult>(WorkflowContext&)>;

class CustomActionTable {
public:
    // Registers the action under its exact name, in place of an earlier action of that name.
    void add(std::string name, CustomAction action);
    // The action of exactly that name (letter case counts), or nullptr.
    const CustomAction* find(std::string_view name) const;

private:
    std::map<std::string, CustomAction, std::less<>> actions_;
};

// Runs the table's action of exactly that name with the run's context, without node events of
// its own; a name the table lacks fails with "Unknown custom action: {}".
runtime::Task<NodeResult> run_named_action(std::string_view name, WorkflowContext& ctx);

}  // namespace kelo::workflow::engine
