/*
 * Builds the workflow's node tree and fills in the definition around it; no perio work is done
 * here. The tree first runs the formatting action, which leaves "perio_has_measurements" and
 * "formatted_chart" in the run's context, and a condition on the first variable then picks one of
 * two sequences. One shows the summary, types the chart, saves it and confirms the save; the other
 * shows the text and sets a fixed result. Nodes name their actions and variables by plain strings,
 * so a name changed on one side only breaks the link.
 */
#include "workflow/perio/definition.hpp"

#include "runtime/clock.hpp"

namespace kelo::workflow::perio {
namespace {

WorkflowNode entry_branch() {
    WorkflowStep review;
    review.description = "Reviewing generated summary...";
    review.action = StepAction::wait(500);
    review.delay_ms = 0;

    std::vector<WorkflowNode> children;
    children.push_back(WorkflowNode::custom_action("perio-prepare", "prepare_perio_screen", "Opening Add Perio Chart"));
    children.push_back(WorkflowNode::message("perio-summary-msg", "{{formatted_chart}}"));
    children.push_back(ActionNode{std::move(review)});
    children.push_back(
        WorkflowNode::custom_action("perio-enter-data", "enter_perio_data", "Entering perio measurements into dialog"));
    // The OK that makes Exact save: from its click on, the run's outcome is the save's.
    WorkflowNode save = WorkflowNode::action("perio-save", kSaveButtonName, kSaveButtonType, "Clicking OK to save perio chart");
    // The node keeps the button's name and type, but the click is handed to the named action. The
    // pointer is used unchecked, which relies on WorkflowNode::action having built an ActionNode.
    save.get<ActionNode>()->performed_by = std::string(kSaveChartAction);
    children.push_back(std::move(save));
    // Sets "_result" to "Perio chart saved successfully." once Exact has closed the dialog: a
    // save that Exact refuses (its message in front of the dialog) fails the run instead.
    children.push_back(WorkflowNode::custom_action("perio-result", "confirm_perio_saved", "Setting success message"));
    return WorkflowNode::sequence("perio-do-entry", "Entering perio data", std::move(children));
}

// Shows the same variable as the entry branch; here it holds the fixed no-measurements text that
// format_perio_data stores.
WorkflowNode no_measurements_branch() {
    std::vector<WorkflowNode> children;
    children.push_back(WorkflowNode::message("perio-no-meas-msg", "{{formatted_chart}}"));
    children.push_back(WorkflowNode::set_variable("perio-no-meas-result", "_result",
                                                  "No perio measurements detected in this appointment.",
                                                  "Setting no-measurements result"));
    return WorkflowNode::sequence("perio-no-measurements", "No perio measurements in transcript", std::move(children));
}

}  // namespace

WorkflowDefinition build_perio_charting_workflow() {
    WorkflowNode entry = entry_branch();
    WorkflowNode nothing = no_measurements_branch();
    WorkflowNode format = WorkflowNode::custom_action("perio-format", "format_perio_data", "Formatting measurements for review");
    WorkflowNode has_measurements =
        WorkflowNode::condition("perio-has-meas", "Checking if any measurements were extracted",
                                ConditionKind::equals("perio_has_measurements", "yes"), std::move(entry), std::move(nothing));
    // Formatting has to come first, because the condition reads the variable it sets.
    std::vector<WorkflowNode> root;
    root.push_back(std::move(format));
    root.push_back(std::move(has_measurements));

    WorkflowDefinition d;
    d.id = std::string(kPerioWorkflowId);
    d.name = std::string(kPerioWorkflowName);
    d.description = "Periodontal charting \u2014 type measurements and auto-fill into EXACT";
    d.trigger_patterns = {"perio charting", "perio chart", "pocket charting", "periodontal charting", "perio"};
    d.root = WorkflowNode::sequence("perio-root", "Perio charting workflow", std::move(root));
    d.requires_note_template = true;
    // The clock is read once and copied, so both times are equal in a new definition.
    d.created = runtime::clock().system_now();
    d.updated = d.created;
    return d;
}

}  // namespace kelo::workflow::perio
