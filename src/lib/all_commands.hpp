// The command registry of this build: every command family of src/commands/ registers its
// bodies into it once, and the framework's IPC handler dispatches through it.
#pragma once

#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"

namespace kelo::lib {

// The registry with every body this build has.
const commands::Registry& registry();

// The framework's IPC handler.
bool invoke_handler(const framework::App& app, framework::Invocation&& invocation);

}  // namespace kelo::lib
