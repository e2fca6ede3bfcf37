/*
 * Joins the four connector modules into one registration call and gives their bodies the shared
 * client lookup.
 */
#include "commands/kelo_connect/commands.hpp"

#include "commands/command_table.hpp"
#include "commands/kelo_connect/appointments.hpp"
#include "commands/kelo_connect/patients.hpp"
#include "commands/kelo_connect/pms_treatment_notes.hpp"
#include "commands/kelo_connect/system.hpp"

namespace kelo::commands::kelo_connect {

void register_kelo_connect_commands(Registry& registry) {
    system::register_system_commands(registry);
    patients::register_patient_commands(registry);
    appointments::register_appointment_commands(registry);
    pms_treatment_notes::register_treatment_note_commands(registry);
}

support::Result<kelo::kelo_connect::KeloConnectClient, std::string> connector(const framework::App& app,
                                                                              const Args& args) {
    KELO_TRY(client, managed_state<kelo::kelo_connect::KeloConnectClient>(app, args));
    // Copies the client out of the shared pointer, so the body owns its handle for the whole of
    // its task. When the state is absent, KELO_TRY has already returned the error naming the
    // command.
    return *client;
}

}  // namespace kelo::commands::kelo_connect
