// The body of "execute_task": where the gate lets it through, the model names the application a
// task needs, the run launches it or brings its window forward, and then drives that window in
// at most 20 steps of screenshot and element tree, one model-chosen action, and its execution,
// reporting progress as "agent_thought" events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/vision/client.hpp"
#include "commands/agent/session.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/result.hpp"

namespace kelo::commands::agent {

inline constexpr std::string_view kTaskDisabled =
    "execute_task is disabled (requires debug build and KELO_ALLOW_AGENT=1)";
inline constexpr std::string_view kTaskAlreadyRunning = "An agent task is already running";
inline constexpr std::string_view kTaskStopped = "Task stopped by user";
inline constexpr std::string_view kMaxIterationsExceeded = "Max iterations exceeded";
inline constexpr std::uint32_t kMaxSteps = 20;
// The element tree a step shows the model once the target window has closed (a dialog's OK or
// Cancel, say, may have been the task): the model can say the task is done, or what it needs.
inline constexpr std::string_view kTargetWindowClosed = "The target window has closed.";
// How long a new run waits for a run that a stop has ended, and that is still winding down,
// before it is refused with kTaskAlreadyRunning.
inline constexpr auto kStoppedRunEndWait = std::chrono::seconds(5);
// How many of the run's latest actions each step's prompt recalls.
inline constexpr std::size_t kRecentActionsInPrompt = 5;

// The gate: a development build, and KELO_ALLOW_AGENT exactly "1".
bool task_run_allowed(bool development_build, std::optional<std::string_view> allow_agent);
// The gate of this build and this process's environment.
bool task_run_allowed();

// Makes the run's model client (VisionClient::create in the program).
using ClientFactory = std::function<kelo::agent::vision::VisionResult<kelo::agent::vision::VisionClient>()>;

// The command's side at its dispatch: the task's ticket where the gate lets it through (taken
// now, so that it stands among the controls in the order the requests came), none where it
// does not.
std::optional<TaskTicket> task_arrives(AgentManager& manager);

// The command: the gate's answer, then one run at a time ("An agent task is already running"),
// then the run. Replies the model's result text, or one error text.
runtime::Task<support::Result<std::string, std::string>> execute_task(framework::App app,
                                                                      std::shared_ptr<AgentManager> manager,
                                                                      std::string task,
                                                                      std::optional<TaskTicket> ticket);

// The run behind the gate, with the client made by `make_client`.
runtime::Task<support::Result<std::string, std::string>> run_task(framework::App app,
                                                                  std::shared_ptr<AgentManager> manager,
                                                                  std::string task, ClientFactory make_client,
                                                                  TaskTicket ticket);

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
