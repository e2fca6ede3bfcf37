// The step executor: carries out one workflow step against a top-level window of another
// application through UI Automation, preferring an automation pattern (Invoke, Value,
// ExpandCollapse, SelectionItem) and falling back to a mouse click at the element's centre
// and typed keys.
//
//   auto reader = uia::tree::UiaTreeReader::create();        // on a blocking worker thread
//   auto patterns = uia::patterns::UiaPatterns::create();
//   auto clicked = workflow::executor::click_element({.name = "OK", .control_type = "button"},
//                                                    hwnd, *reader, *patterns);
//
// Everything here is synchronous and runs on one blocking thread; the reader, the patterns and
// every live element stay on that thread. Waits go through runtime::clock().
#pragma once

#include <map>
#include <optional>
#include <string>

#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "support/result.hpp"
#include "system/window.hpp"
#include "uia/element_selector.hpp"
#include "uia/patterns.hpp"
#include "uia/tree.hpp"
#include "workflow/types.hpp"

namespace kelo::workflow::executor {

using StepOutcome = support::Result<void, error::AgentError>;
// Variable name to text, for the substitution of a step's value.
using TextVariables = std::map<std::string, std::string>;

// `name="OK", type="button"`: each set field (present, even when empty) as label="text" in the
// order name, id, class, type, parent, joined by ", "; "empty selector" when none is set. The
// index is never shown.
std::string describe_selector(const uia::ElementSelector& selector);

// A copy of the step whose Variable value ("{{patient}}" or "patient") is replaced by the
// variable's text when the map holds that exact name. Nothing else of the step is substituted.
WorkflowStep substitute_step_variables(const WorkflowStep& step, const TextVariables& variables);

// The first element the relaxed selector search finds in a fresh snapshot of the window's
// tree (its active popup's when it has one), retried every 100 ms until 5 whole seconds have
// passed. A selector without name, automation id and class name fails with "Invalid selector";
// no match fails with the selector's description (ElementNotFound either way).
support::Result<uia::tree::UiaNode, error::AgentError> find_element(const uia::ElementSelector& selector,
                                                                    platform::Hwnd hwnd,
                                                                    uia::tree::UiaTreeReader& reader);

// The live element for a snapshot node: FindFirst on its name, automation id and class name,
// else the element at the node's centre.
support::Result<uia::tree::LiveElement, error::AgentError> find_element_raw(const uia::tree::UiaNode& node,
                                                                            platform::Hwnd hwnd,
                                                                            uia::tree::UiaTreeReader& reader);

// Finds the element, invokes it through its Invoke pattern (the mouse does not move), and when
// that cannot be done clicks the left button at its centre. A click (here and in every step)
// is sent only when the window under the point is `hwnd` or one it owns; otherwise it fails
// with "Another window ({title}) covers the target window at ({x}, {y})" (InputSimulation), and
// `covered`, when given, receives that window.
StepOutcome click_element(const uia::ElementSelector& selector, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                          const uia::patterns::UiaPatterns& patterns,
                          std::optional<system::window::CoveringWindow>* covered = nullptr);

// Carries out the step's action; its variables must already be substituted. The step's
// delay_ms is the caller's to apply.
StepOutcome perform_action(const WorkflowStep& step, platform::Hwnd hwnd, uia::tree::UiaTreeReader& reader,
                           const uia::patterns::UiaPatterns& patterns);

}  // namespace kelo::workflow::executor
