// The appointment commands of the connector: the search and the single read. Each checks its
// arguments, writes one audit event and runs its one client operation with a single retry after a
// server error; the reply is the connector's record or one error text. The module decodes and
// registers its commands next to their bodies; commands.hpp registers the whole family.
#pragma once

#include <string>

#include "kelo_connect/appointments.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/validation.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::kelo_connect::appointments {

namespace kc = kelo::kelo_connect;

// The audit params of a search: (date, from, to, time, provider, limit), the texts as received.
std::string search_audit_params(const kc::validation::AppointmentSearchArgs& args, std::int32_t limit);

runtime::Task<support::Result<kc::appointments::AppointmentPage, std::string>> search_appointments(
    kc::KeloConnectClient client, kc::validation::AppointmentSearchArgs args);

// A blank id fails with "appointmentId is required".
runtime::Task<support::Result<kc::appointments::Appointment, std::string>> get_appointment(kc::KeloConnectClient client,
                                                                                          std::string appointment_id);

// Registers "kelo_connect_search_appointments" and "kelo_connect_get_appointment".
void register_appointment_commands(Registry& registry);

}  // namespace kelo::commands::kelo_connect::appointments
