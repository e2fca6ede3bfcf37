/*
 * Reads one patient's detail or a page of that patient's appointments through the connector
 * client. The appointment arguments pass from the registered body through trimming and checking
 * into a normalised query, which feeds both the audit record and the request; the detail read
 * needs just the trimmed id. Each request is a lambda given to with_retry, and an error is turned
 * into its display text for the reply. Nothing is audited or sent once a check has failed.
 */
#include "commands/kelo_connect/patients.hpp"

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "framework/log_text.hpp"
#include "kelo_connect/audit.hpp"
#include "support/text.hpp"

namespace kelo::commands::kelo_connect::patients {
namespace {

constexpr std::string_view kPatientIdRequired = "patientId is required";

// Makes a blank text the same as a missing one: "  " gives nullopt and " date " gives "date". The
// trimmed view points into value, hence the copy into a new string.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = support::trim_unicode_whitespace(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// Fails on the id or the limit alone; the sort settings and active_only never cause an error.
support::Result<PatientAppointmentsQuery, std::string> check_patient_appointments(const PatientAppointmentsArgs& args) {
    PatientAppointmentsQuery query;
    query.patient_id = std::string(support::trim_unicode_whitespace(args.patient_id));
    if (query.patient_id.empty()) return support::err(std::string(kPatientIdRequired));
    // A missing limit becomes 5, which passes the range test; an explicit 0 or 51 is refused, not
    // clamped.
    query.limit = args.limit.value_or(kPatientAppointmentsDefaultLimit);
    if (query.limit < 1 || query.limit > kPatientAppointmentsMaxLimit) {
        return support::err(
            kc::KeloConnectError::validation(fmt::format("limit must be between 1 and {}", kPatientAppointmentsMaxLimit))
                .display());
    }
    query.sort_by = trimmed_or_absent(args.sort_by);
    if (args.sort_direction) {
        // Trimming and lower-casing come before the comparison, so " DESC " is kept as "desc",
        // while "down" leaves sort_direction empty and the request goes out without one.
        std::string direction = support::to_lower_full(support::trim_unicode_whitespace(*args.sort_direction));
        if (direction == "asc" || direction == "desc") query.sort_direction = std::move(direction);
    }
    // Passed on as received, so absent stays distinct from false.
    query.active_only = args.active_only;
    return query;
}

// Takes the checked query, so a call without a limit is recorded with 5. The active_only filter is
// not among the values.
std::string audit_params(const PatientAppointmentsQuery& query) {
    return kc::audit::group({kc::audit::text(framework::cut_for_log(query.patient_id)), kc::audit::number(query.limit),
                             kc::audit::optional_text(framework::cut_optional_for_log(query.sort_by)),
                             kc::audit::optional_text(framework::cut_optional_for_log(query.sort_direction))});
}

runtime::Task<support::Result<kc::patients::PatientDetail, std::string>> get_patient_detail(kc::KeloConnectClient client,
                                                                                           std::string patient_id) {
    std::string id(support::trim_unicode_whitespace(patient_id));
    if (id.empty()) co_return support::err(std::string(kPatientIdRequired));
    kc::audit::record("getPatientDetail", kc::audit::text(framework::cut_for_log(id)));
    // The id is copied into the lambda, which with_retry may call a second time; both attempts
    // then ask for the same patient.
    auto attempt = [id](const kc::KeloConnectSnapshot& snapshot) {
        return kc::KeloConnectClient::get_patient_detail(snapshot, id);
    };
    auto detail = co_await client.with_retry(std::move(attempt));
    if (!detail) co_return support::err(detail.error().display());
    co_return std::move(detail).value();
}

runtime::Task<support::Result<kc::patients::PatientAppointmentPage, std::string>> get_patient_appointments(
    kc::KeloConnectClient client, PatientAppointmentsArgs args) {
    KELO_CO_TRY(query, check_patient_appointments(args));
    kc::audit::record("getPatientAppointments", audit_params(query));
    auto attempt = [query](const kc::KeloConnectSnapshot& snapshot) {
        return kc::KeloConnectClient::get_patient_appointments(snapshot, query.patient_id, query.limit, query.sort_by,
                                                               query.sort_direction, query.active_only);
    };
    auto page = co_await client.with_retry(std::move(attempt));
    if (!page) co_return support::err(page.error().display());
    co_return std::move(page).value();
}

namespace {

// In the order the web interface's keys are read; the body checks them afterwards.
ArgResult<PatientAppointmentsArgs> patient_appointments_args(const Args& args) {
    // Decoding stops at the first bad key. A value of the wrong type is reported here; a blank id
    // or a limit out of range gets through and is refused later by check_patient_appointments.
    PatientAppointmentsArgs out;
    KELO_TRY(patient_id, args.text("patientId"));
    KELO_TRY(limit, args.optional_i32("limit"));
    KELO_TRY(sort_by, args.optional_text("sortBy"));
    KELO_TRY(sort_direction, args.optional_text("sortDirection"));
    KELO_TRY(active_only, args.optional_bool("activeOnly"));
    out.patient_id = std::move(patient_id);
    out.limit = limit;
    out.sort_by = std::move(sort_by);
    out.sort_direction = std::move(sort_direction);
    out.active_only = active_only;
    return out;
}

}  // namespace

// Each reads the client state first, then its arguments in order.
void register_patient_commands(Registry& registry) {
    registry.add("kelo_connect_get_patient_detail", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(patient_id, args.text("patientId"));
        KELO_CO_TRY(detail, co_await get_patient_detail(std::move(client), std::move(patient_id)));
        co_return detail.to_json();
    }));
    registry.add("kelo_connect_get_patient_appointments", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(call, patient_appointments_args(args));
        KELO_CO_TRY(page, co_await get_patient_appointments(std::move(client), std::move(call)));
        co_return page.to_json();
    }));
}

}  // namespace kelo::commands::kelo_connect::patients
