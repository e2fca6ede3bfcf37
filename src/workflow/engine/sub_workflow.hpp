// The workflows that SubWorkflow nodes run, found by id. The engine knows no catalogue: start-up
// hands the application a table whose lookup is the catalogue's (catalogue/catalogue.hpp), as it
// hands it the table of custom actions, and a SubWorkflow node runs the workflow the table finds
// for exactly its id; an id the table does not find, or an application without the table, fails
// the node with "Sub-workflow not found: {}".
//
//   builder.manage(std::make_shared<engine::SubWorkflowTable>(&registry::find_workflow));
//
// The table is set before the application runs and only read after, so it takes no lock.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "workflow/types.hpp"

namespace kelo::workflow::engine {

class SubWorkflowTable {
public:
    // A copy of the workflow whose id is exactly `id`, or nullopt.
    using Lookup = std::function<std::optional<WorkflowDefinition>(std::string_view id)>;

    explicit SubWorkflowTable(Lookup lookup);
    std::optional<WorkflowDefinition> find(std::string_view id) const;

private:
    Lookup lookup_;
};

}  // namespace kelo::workflow::engine
