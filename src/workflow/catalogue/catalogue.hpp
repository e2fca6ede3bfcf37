// The workflows the program knows: one list built into the program, built once on first use and
// never changed, and the catalogue seam every lookup goes through.
//
// Production reads the built-in list. A test installs a list of its own for a while (linear
// steps, loops, prompts, sub-workflows the built-in list does not have):
//
//   workflow::registry::ScopedCatalogue catalogue({greeting_workflow(), loop_workflow()});
//   auto def = workflow::registry::find_workflow("test-greeting");   // a copy, or nullopt
//
// The catalogue's namespace is workflow::registry, the name its users know it by, though it lives
// in catalogue/.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "workflow/types.hpp"

namespace kelo::workflow::registry {

using WorkflowList = std::vector<WorkflowDefinition>;

// The content of the built-in list: exactly one entry, the perio charting workflow. Called once
// per process, by the first user of builtin_workflows().
WorkflowList system_workflows();

// The built-in list (BUILTIN_WORKFLOWS), built on first use; concurrent first users wait for the
// one that builds it. Read-only afterwards.
const WorkflowList& builtin_workflows();

// The list that lookups, listings and start-up read: the built-in list, or the list a test
// installed. The snapshot stays valid while held, even if the catalogue changes.
std::shared_ptr<const WorkflowList> catalogue();

// A deep copy of the workflow whose id is exactly `id` (case-sensitive), first match in list
// order; nullopt when there is none.
std::optional<WorkflowDefinition> find_workflow(std::string_view id);

// Installs `workflows` as the catalogue for its lifetime and puts the previous one back after.
class ScopedCatalogue {
public:
    explicit ScopedCatalogue(WorkflowList workflows);
    ~ScopedCatalogue();
    ScopedCatalogue(const ScopedCatalogue&) = delete;
    ScopedCatalogue& operator=(const ScopedCatalogue&) = delete;

private:
    std::shared_ptr<const WorkflowList> previous_;
};

}  // namespace kelo::workflow::registry
