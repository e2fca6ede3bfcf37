/*
 * Runs the appointment search and the single appointment read against the connector client. A
 * registered body fetches the client and decodes the arguments, then awaits the matching function,
 * which validates, writes the audit record and hands a request lambda to with_retry. A failed step
 * ends the command with its error text, and a success goes back as JSON. Validation comes before
 * the audit record, so a rejected call leaves none.
 */
#include "commands/kelo_connect/appointments.hpp"

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "framework/log_text.hpp"
#include "kelo_connect/audit.hpp"
#include "support/text.hpp"

namespace kelo::commands::kelo_connect::appointments {

// The limit comes separately because args.limit may be absent, while the caller passes the one
// check_search settled on. The status filter is not part of the record.
std::string search_audit_params(const kc::validation::AppointmentSearchArgs& args, std::int32_t limit) {
    auto text = [](const std::optional<std::string>& value) { return kc::audit::optional_text(framework::cut_optional_for_log(value)); };
    return kc::audit::group({text(args.date), text(args.from), text(args.to), text(args.time), text(args.provider),
                             kc::audit::number(limit)});
}

runtime::Task<support::Result<kc::appointments::AppointmentPage, std::string>> search_appointments(
    kc::KeloConnectClient client, kc::validation::AppointmentSearchArgs args) {
    auto checked = kc::validation::check_search(args);
    if (!checked) co_return support::err(checked.error().display());
    const kc::validation::AppointmentSearchQuery query = std::move(checked).value();
    kc::audit::record("searchAppointments", search_audit_params(args, query.limit));
    // The lambda holds its own copy of the query, so a second attempt sends the same search as the
    // first.
    auto attempt = [query](const kc::KeloConnectSnapshot& snapshot) {
        return kc::KeloConnectClient::search_appointments(snapshot, query);
    };
    auto page = co_await client.with_retry(std::move(attempt));
    if (!page) co_return support::err(page.error().display());
    co_return std::move(page).value();
}

runtime::Task<support::Result<kc::appointments::Appointment, std::string>> get_appointment(kc::KeloConnectClient client,
                                                                                          std::string appointment_id) {
    // The trimmed id is what gets tested, audited and sent, so " A1 " is looked up as "A1".
    std::string id(support::trim_unicode_whitespace(appointment_id));
    if (id.empty()) co_return support::err(std::string("appointmentId is required"));
    kc::audit::record("getAppointment", kc::audit::text(framework::cut_for_log(id)));
    auto attempt = [id](const kc::KeloConnectSnapshot& snapshot) {
        return kc::KeloConnectClient::get_appointment(snapshot, id);
    };
    auto appointment = co_await client.with_retry(std::move(attempt));
    if (!appointment) co_return support::err(appointment.error().display());
    co_return std::move(appointment).value();
}

namespace {

// In the order the web interface's keys are read; the body checks them afterwards.
ArgResult<kc::validation::AppointmentSearchArgs> search_args(const Args& args) {
    // The first key that fails to decode ends the function, so with both date and limit malformed
    // the error is about date.
    kc::validation::AppointmentSearchArgs out;
    KELO_TRY(date, args.optional_text("date"));
    KELO_TRY(from, args.optional_text("from"));
    KELO_TRY(to, args.optional_text("to"));
    KELO_TRY(time, args.optional_text("time"));
    KELO_TRY(provider, args.optional_text("provider"));
    KELO_TRY(status, args.optional_i32("status"));
    KELO_TRY(limit, args.optional_i32("limit"));
    out.date = std::move(date);
    out.from = std::move(from);
    out.to = std::move(to);
    out.time = std::move(time);
    out.provider = std::move(provider);
    out.status = status;
    out.limit = limit;
    return out;
}

}  // namespace

// Each reads the client state first, then its arguments in order.
void register_appointment_commands(Registry& registry) {
    // The lambda captures nothing and takes app and args by value, so both live in the coroutine
    // frame across the wait.
    registry.add("kelo_connect_search_appointments", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(query, search_args(args));
        KELO_CO_TRY(page, co_await search_appointments(std::move(client), std::move(query)));
        co_return page.to_json();
    }));
    registry.add("kelo_connect_get_appointment", RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(appointment_id, args.text("appointmentId"));
        KELO_CO_TRY(appointment, co_await get_appointment(std::move(client), std::move(appointment_id)));
        co_return appointment.to_json();
    }));
}

}  // namespace kelo::commands::kelo_connect::appointments
