// Whether a workflow drives the desktop: clicks, types or navigates another application. Such
// a run holds the desktop lease for its whole length (system/desktop_lock.hpp).
#pragma once

#include "workflow/types.hpp"

namespace kelo::workflow {

// Action and CustomAction nodes drive the desktop (the custom actions navigate Exact and type
// into it); so does a sub-workflow whose own tree does. A workflow of linear steps always does.
bool drives_desktop(const WorkflowDefinition& definition);
bool drives_desktop(const WorkflowNode& node);

}  // namespace kelo::workflow
