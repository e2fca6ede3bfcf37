// The patient commands of the connector: one patient's detail and one patient's appointments. Each
// checks its arguments, writes one audit event and runs its one client operation with a single
// retry after a server error; the reply is the connector's record or one error text. The module
// decodes and registers its commands next to their bodies; commands.hpp registers the whole family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelo_connect/client.hpp"
#include "kelo_connect/patients.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::kelo_connect::patients {

namespace kc = kelo::kelo_connect;

inline constexpr std::int32_t kPatientAppointmentsDefaultLimit = 5;
inline constexpr std::int32_t kPatientAppointmentsMaxLimit = 50;

// The patient appointments' arguments as checked and normalised: the id trimmed, the
// effective limit, sortBy trimmed (blank dropped), sortDirection only as "asc" or "desc".
struct PatientAppointmentsQuery {
    std::string patient_id;
    std::int32_t limit = kPatientAppointmentsDefaultLimit;
    std::optional<std::string> sort_by = std::nullopt;
    std::optional<std::string> sort_direction = std::nullopt;
    std::optional<bool> active_only = std::nullopt;

    friend bool operator==(const PatientAppointmentsQuery&, const PatientAppointmentsQuery&) = default;
};

// The arguments as the web interface sent them.
struct PatientAppointmentsArgs {
    std::string patient_id;
    std::optional<std::int32_t> limit = std::nullopt;
    std::optional<std::string> sort_by = std::nullopt;
    std::optional<std::string> sort_direction = std::nullopt;
    std::optional<bool> active_only = std::nullopt;
};

// A blank id fails with "patientId is required" (tested before the limit); a limit outside
// 1-50 with the display text of its Validation error. An unknown sort direction is dropped.
support::Result<PatientAppointmentsQuery, std::string> check_patient_appointments(const PatientAppointmentsArgs& args);

// The audit params: (id, limit, sortBy, sortDirection) in debug notation.
std::string audit_params(const PatientAppointmentsQuery& query);

runtime::Task<support::Result<kc::patients::PatientDetail, std::string>> get_patient_detail(kc::KeloConnectClient client,
                                                                                           std::string patient_id);

runtime::Task<support::Result<kc::patients::PatientAppointmentPage, std::string>> get_patient_appointments(
    kc::KeloConnectClient client, PatientAppointmentsArgs args);

// Registers "kelo_connect_get_patient_detail" and "kelo_connect_get_patient_appointments".
void register_patient_commands(Registry& registry);

}  // namespace kelo::commands::kelo_connect::patients
