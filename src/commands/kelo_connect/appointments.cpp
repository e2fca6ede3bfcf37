#include "commands/kelo_connect/appointments.hpp"

#include "kelo_connect/audit.hpp"
#include "support/text.hpp"

namespace kelo::commands::kelo_connect::appointments {

std::string search_audit_params(const kc::validation::AppointmentSearchArgs& args, std::int32_t limit) {
    return kc::audit::group({kc::audit::optional_text(args.date), kc::audit::optional_text(args.from),
                                kc::audit::optional_text(args.to), kc::audit::optional_text(args.time),
                                kc::audit::optional_text(args.provider), kc::audit::number(limit)});
}

runtime::Task<support::Result<kc::appointments::AppointmentPage, std::string>> search_appointments(
    kc::KeloConnectClient client, kc::validation::AppointmentSearchArgs args) {
    auto checked = kc::validation::check_search(args);
    if (!checked) co_return support::err(checked.error().display());
    const kc::validation::AppointmentSearchQuery query = std::move(checked).value();
    kc::audit::record("searchAppointments", search_audit_params(args, query.limit));
    auto attempt = [query](const kc::KeloConnectSnapshot& snapshot) {
        return kc::KeloConnectClient::search_appointments(snapshot, query);
    };
    auto page = co_await client.with_retry(std::move(attempt));
    if (!page) co_return support::err(page.error().display());
    co_return std::move(page).value();
}

runtime::Task<support::Result<kc::appointments::Appointment, std::string>> get_appointment(kc::KeloConnectClient client,
                                                                                          std::string appointment_id) {
    std::string id(support::trim_unicode_whitespace(appointment_id));
    if (id.empty()) co_return support::err(std::string("appointmentId is required"));
    kc::audit::record("getAppointment", kc::audit::text(id));
    auto attempt = [id](const kc::KeloConnectSnapshot& snapshot) {
        return kc::KeloConnectClient::get_appointment(snapshot, id);
    };
    auto appointment = co_await client.with_retry(std::move(attempt));
    if (!appointment) co_return support::err(appointment.error().display());
    co_return std::move(appointment).value();
}

}  // namespace kelo::commands::kelo_connect::appointments
