// The task run's step loop over its target window: at most 20 steps, each a screenshot and the
// window's element tree shown to the model, the one action it chooses, and that action carried
// out, with progress told as "agent_thought" events. The loop ends when the model says the task
// is done (or that it cannot be done, or asks the operator), on a stop, on a failure that is not
// the action's own, and at the step limit; once the target window has closed, the model has one
// step more to say so before the run ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/vision/client.hpp"
#include "commands/agent/session.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands::agent {

inline constexpr std::string_view kTaskStopped = "Task stopped by user";
inline constexpr std::string_view kMaxIterationsExceeded = "Max iterations exceeded";
inline constexpr std::uint32_t kMaxSteps = 20;
// The element tree a step shows the model once the target window has closed (a dialog's OK or
// Cancel, say, may have been the task): the model can say the task is done, or what it needs.
inline constexpr std::string_view kTargetWindowClosed = "The target window has closed.";
// How a run ends when the model, shown kTargetWindowClosed, chooses another action than done,
// error or ask_user: with the window gone every action would be refused.
inline constexpr std::string_view kTargetWindowClosedEnding = "Task ended: the target window has closed";
// How many of the run's latest actions each step's prompt recalls.
inline constexpr std::size_t kRecentActionsInPrompt = 5;

// How the step loop ended: the model's result, or an error text (a stop is told apart so the
// run leaves the Idle status that "stop_agent" set).
struct LoopEnding {
    support::Result<std::string, std::string> outcome;
    bool stopped = false;
};

// The step loop over the target window.
runtime::Task<LoopEnding> run_agent_loop(framework::App app, std::shared_ptr<AgentManager> manager,
                                         kelo::agent::vision::VisionClient client, std::string task,
                                         std::vector<std::string> initial_steps, RunScope run,
                                         std::int64_t target_window);

}  // namespace kelo::commands::agent
