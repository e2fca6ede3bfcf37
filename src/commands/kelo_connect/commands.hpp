// The connector command family. Each of its modules holds the decoding of its commands'
// arguments, their registration and their thin bodies: the client's own commands (system.hpp),
// the patient reads (patients.hpp), the appointment reads (appointments.hpp) and the treatment
// notes (pms_treatment_notes.hpp). The connector itself lives in kelo_connect/.
#pragma once

#include <string>

#include "commands/args.hpp"
#include "framework/app.hpp"
#include "kelo_connect/client.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::kelo_connect {

// Registers every connector command.
void register_kelo_connect_commands(Registry& registry);

// The managed connector client, a cheap handle the body takes by value. It is registered at
// start-up; a build without it answers instead of crashing.
support::Result<kelo::kelo_connect::KeloConnectClient, std::string> connector(const framework::App& app,
                                                                              const Args& args);

}  // namespace kelo::commands::kelo_connect
