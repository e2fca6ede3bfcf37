// The body of "execute_task": where the gate lets it through, the model names the application a
// task needs, the run launches it or brings its window forward, and then drives that window in
// the step loop (step_loop.hpp), reporting progress as "agent_thought" events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/vision/client.hpp"
#include "commands/agent/session.hpp"
#include "commands/agent/step_loop.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands::agent {

inline constexpr std::string_view kTaskDisabled =
    "execute_task is disabled (requires debug build and KELO_ALLOW_AGENT=1)";
inline constexpr std::string_view kTaskAlreadyRunning = "An agent task is already running";
// How long a new run waits for a run that a stop has ended, and that is still winding down,
// before it is refused with kTaskAlreadyRunning.
inline constexpr auto kStoppedRunEndWait = std::chrono::seconds(5);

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

}  // namespace kelo::commands::agent
