// What the agent tells its model: three fixed system texts (one per kind of call) and the user
// texts built for each call. The replies these texts ask for are read in agent/vision/replies.
//
//   request.system = AGENT_SYSTEM_PROMPT;
//   request.user = build_screen_message(tree_text, build_step_prompt(task, std::nullopt, {}));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::agent::vision {

// The system text of every step of a task run: 266 lines, 8886 bytes.
extern const std::string_view AGENT_SYSTEM_PROMPT;
// The system text of the task analysis at the start of a run: 35 lines, 1242 bytes.
extern const std::string_view TASK_ANALYSIS_PROMPT;
// The system text of the visual element locator: 52 lines, 1662 bytes. It asks for the
// element's top-left corner and size, which is how the locator reads the reply.
extern const std::string_view ELEMENT_LOCATOR_PROMPT;

// How much of each text of a recent action (its kind with any error, its target, the model's
// reasoning) a step text repeats, in bytes; the rest is cut off.
inline constexpr std::size_t kRecentActionTextMax = 300;

// Text of the model's or of an application's, as the prompts carry it: escaped as an element
// name is quoted in the tree text (line breaks and other control characters, quotes and
// backslashes), without the quotes, so that it never begins a line of a prompt.
std::string escaped_inline(std::string_view text);

// One earlier step as the step text reports it back to the model. `action` and `target` are the
// run's own descriptions, in which any text of the model's or the desktop's stands quoted;
// `reasoning` is the model's text as it gave it (escaped here).
struct RecentAction {
    std::string action;
    std::string target;
    std::string reasoning;
    bool success = false;
};

// The user text of the task analysis: the task and the open windows, numbered from 1.
std::string build_task_analysis_prompt(std::string_view task, const std::vector<std::string>& window_titles);

// The part of a step's user text that says what to do: the task, the current step when there is
// one (escaped), the recent actions (with a warning against repeating what did not work; each of their
// texts cut to kRecentActionTextMax) and the closing instruction.
std::string build_step_prompt(std::string_view task, std::optional<std::string_view> current_step,
                              const std::vector<RecentAction>& recent_actions);

// The whole user text of a step: the window's tree text in a fence, then the step text. The tree
// text is taken as the tree reader wrote it, ending in a line feed.
std::string build_screen_message(std::string_view tree_text, std::string_view step_text);

// The user text of the visual element locator, the model's description escaped.
std::string build_locator_message(std::string_view description);

}  // namespace kelo::agent::vision
