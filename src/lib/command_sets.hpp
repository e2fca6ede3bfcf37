// Each command family registers its bodies, with the decoding of their arguments, into the
// registry. registry() calls every one of these once.
#pragma once

namespace kelo::lib {

class Registry;

void register_shell_commands(Registry& registry);
void register_window_commands(Registry& registry);
void register_exact_commands(Registry& registry);
void register_voice_stt_commands(Registry& registry);
void register_kelo_connect_commands(Registry& registry);
void register_workflow_commands(Registry& registry);
void register_workflow_run_commands(Registry& registry);
void register_workflow_exec_commands(Registry& registry);
void register_workflow_match_commands(Registry& registry);
void register_agent_commands(Registry& registry);

}  // namespace kelo::lib
