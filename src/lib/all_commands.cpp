/*
 * Builds the one command registry of the program on first use and routes incoming invocations
 * through it.
 */
#include "lib/all_commands.hpp"

#include "commands/agent/commands.hpp"
#include "commands/exact.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "commands/settings.hpp"
#include "commands/voice_stt.hpp"
#include "commands/window.hpp"
#include "commands/workflow.hpp"
#include "commands/workflow_exec.hpp"
#include "commands/workflow_match.hpp"
#include "commands/workflow_run.hpp"
#include "runtime/runtime.hpp"

namespace kelo::lib {

const commands::Registry& registry() {
    // The first call runs the lambda, and C++ makes concurrent first callers wait for it. The
    // result is const from then on, so a new command family has to be registered inside the
    // lambda.
    static const commands::Registry r = [] {
        commands::Registry reg;
        commands::settings::register_settings_commands(reg);
        commands::window::register_window_commands(reg);
        commands::exact::register_exact_commands(reg);
        commands::kelo_connect::register_kelo_connect_commands(reg);
        commands::voice_stt::register_voice_stt_commands(reg);
        commands::workflow::register_workflow_commands(reg);
        commands::workflow::register_workflow_run_commands(reg);
        commands::workflow::register_workflow_exec_commands(reg);
        commands::workflow::register_workflow_match_commands(reg);
        commands::agent::register_agent_commands(reg);
        return reg;
    }();
    return r;
}

bool invoke_handler(const framework::App& app, framework::Invocation&& invocation) {
    // The invocation is moved on, so the caller must not use it afterwards; the returned bool is
    // the registry's own answer.
    return registry().invoke(app, std::move(invocation), runtime::global());
}

}  // namespace kelo::lib
