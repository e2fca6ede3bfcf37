// The connector commands: argument decoding and registration. The bodies live in
// commands/kelo_connect/.
#include <memory>
#include <utility>

#include "commands/kelo_connect/appointments.hpp"
#include "commands/kelo_connect/patients.hpp"
#include "commands/kelo_connect/pms_treatment_notes.hpp"
#include "commands/kelo_connect/system.hpp"
#include "kelo_connect/client.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {
namespace {

using kelo::kelo_connect::KeloConnectClient;

// The client is registered at start-up; a build without it answers instead of crashing.
support::Result<KeloConnectClient, std::string> connector(const framework::App& app, const Args& args) {
    // Returns the client by value, not the pointer held by the application state, so each body
    // owns an object that it can move into the call.
    if (auto client = app.state<KeloConnectClient>()) return *client;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

// --- Client, address, ping and health ---------------------------------------------------------

void register_client_commands(Registry& registry) {
    namespace cmd = commands::kelo_connect::system;

    // A MainBody is a plain function and not a coroutine, so KELO_CO_TRY does not fit here and
    // errors are passed on by hand.
    registry.add("kelo_connect_get_config", MainBody([](const framework::App& app, const Args& args) -> Outcome {
        auto client = connector(app, args);
        if (!client) return support::err(std::move(client).error());
        return cmd::get_config(*client).to_json();
    }));
    // The client is not involved, so this command also works when none is registered. The null
    // reply tells nothing about how the write went.
    registry.add("kelo_connect_write_debug_snapshot", MainBody([](const framework::App&, const Args& args) -> Outcome {
        auto file_name = args.optional_text("fileName");
        // Two levels are in play: the Result says whether decoding worked, and the optional inside
        // it whether a name was given. No name is accepted and passed on as an empty optional.
        if (!file_name) return support::err(std::move(file_name).error());
        // The payload may be any JSON value, null included, but its key must be present.
        auto payload = args.any("payload");
        if (!payload) return support::err(std::move(payload).error());
        cmd::write_debug_snapshot(std::move(*file_name), std::move(*payload));
        return nlohmann::ordered_json(nullptr);
    }));
    // The address is decoded before the client is fetched, so with both absent the caller hears
    // about baseUrl. The data commands below do it the other way round.
    registry.add("kelo_connect_set_base_url", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(base_url, args.text("baseUrl"));
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(view, co_await cmd::set_base_url(std::move(client), std::move(base_url)));
        co_return view.to_json();
    }));
    registry.add("kelo_connect_ping", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        // A failed ping ends the command with an error, so a JSON reply means that the call
        // succeeded.
        KELO_CO_TRY(pinged, co_await cmd::ping(std::move(client)));
        co_return pinged.to_json();
    }));
    registry.add("kelo_connect_health", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        // Unlike ping, health yields a plain record with no error to unwrap; once the client is
        // found, the caller gets that record.
        auto record = co_await cmd::health(std::move(client));
        co_return record.to_json();
    }));
}

// --- Data commands ------------------------------------------------------------------------------

// Each reads its arguments in order, the client state first; the body then checks them, writes
// the audit record and calls the connector.

ArgResult<commands::kelo_connect::patients::PatientAppointmentsArgs> patient_appointments_args(const Args& args) {
    // Only patientId is required. Reading stops at the first bad argument, so the order of these
    // lines decides which error is reported: with patientId absent and limit given as a text, the
    // error names patientId.
    commands::kelo_connect::patients::PatientAppointmentsArgs out;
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

// All keys are optional, so an empty object decodes to an empty search. Only JSON types and the
// i32 range are checked here: a limit of 500 passes although it is above kSearchMaxLimit, while
// 3000000000 is refused because it exceeds 2147483647.
ArgResult<kelo_connect::validation::AppointmentSearchArgs> search_args(const Args& args) {
    kelo_connect::validation::AppointmentSearchArgs out;
    KELO_TRY(date, args.optional_text("date"));
    KELO_TRY(from, args.optional_text("from"));
    KELO_TRY(to, args.optional_text("to"));
    KELO_TRY(time, args.optional_text("time"));
    KELO_TRY(provider, args.optional_text("provider"));
    KELO_TRY(status, args.optional_i32("status"));
    KELO_TRY(limit, args.optional_i32("limit"));
    // The fields are filled by name, since date, from, to, time and provider share one type and a
    // mix-up in a positional initializer would still compile.
    out.date = std::move(date);
    out.from = std::move(from);
    out.to = std::move(to);
    out.time = std::move(time);
    out.provider = std::move(provider);
    out.status = status;
    out.limit = limit;
    return out;
}

void register_data_commands(Registry& registry) {
    namespace patients = commands::kelo_connect::patients;
    namespace appointments = commands::kelo_connect::appointments;
    namespace notes = commands::kelo_connect::pms_treatment_notes;

    // As in the other data commands, the client is fetched first, so a build without one answers
    // with the state error whatever the arguments are. Client and id are then moved into the call,
    // and neither may be used after it.
    registry.add("kelo_connect_get_patient_detail", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(patient_id, args.text("patientId"));
        KELO_CO_TRY(detail, co_await patients::get_patient_detail(std::move(client), std::move(patient_id)));
        co_return detail.to_json();
    }));
    registry.add("kelo_connect_get_patient_appointments", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        // The helper's error already names the key and the command, so it is passed on unchanged.
        KELO_CO_TRY(call, patient_appointments_args(args));
        KELO_CO_TRY(page, co_await patients::get_patient_appointments(std::move(client), std::move(call)));
        co_return page.to_json();
    }));
    registry.add("kelo_connect_search_appointments", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        // The query is still unchecked when it is handed over: a malformed date such as
        // "2026-02-30" is a valid text and gets past the decoding.
        KELO_CO_TRY(query, search_args(args));
        KELO_CO_TRY(page, co_await appointments::search_appointments(std::move(client), std::move(query)));
        co_return page.to_json();
    }));
    registry.add("kelo_connect_get_appointment", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(appointment_id, args.text("appointmentId"));
        KELO_CO_TRY(appointment, co_await appointments::get_appointment(std::move(client), std::move(appointment_id)));
        co_return appointment.to_json();
    }));
    registry.add("kelo_connect_get_appointment_treatment_notes",
                 RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(appointment_id, args.text("appointmentId"));
        // An absent or null limit stays an empty optional and is passed on as such; no default is
        // filled in here.
        KELO_CO_TRY(limit, args.optional_i32("limit"));
        KELO_CO_TRY(page, co_await notes::get_appointment_treatment_notes(std::move(client), std::move(appointment_id), limit));
        co_return page.to_json();
    }));
    registry.add("kelo_connect_write_appointment_treatment_note",
                 RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(appointment_id, args.text("appointmentId"));
        // The nested object is decoded by read_write_request, passed as a function pointer. The
        // decoding precedes the call below, so a malformed request ends the command before
        // anything is written.
        KELO_CO_TRY(request, args.record<kelo_connect::treatment_notes::WritePmsTreatmentNoteRequest>(
            "request", &kelo_connect::treatment_notes::read_write_request));
        // Both the id and the request are moved, so anything needed from them afterwards has to
        // come from the returned record.
        KELO_CO_TRY(written, co_await notes::write_appointment_treatment_note(std::move(client), std::move(appointment_id),
                                                                              std::move(request)));
        co_return written.to_json();
    }));
}

}  // namespace

// Both halves fill the same registry. A new connector command belongs in one of them and needs no
// further call here.
void register_kelo_connect_commands(Registry& registry) {
    register_client_commands(registry);
    register_data_commands(registry);
}

}  // namespace kelo::lib
