/*
 * Reads the treatment notes of an appointment and writes a new one, through the connector client.
 * Both functions trim the appointment id, refuse a blank one and record the call before their
 * request starts. They part at the request: the read goes through with_retry and may run again,
 * the write goes through write_once. The registered bodies decode the arguments and turn the
 * result into JSON.
 */
#include "commands/kelo_connect/pms_treatment_notes.hpp"

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "framework/log_text.hpp"
#include "kelo_connect/audit.hpp"
#include "kelo_connect/note_write.hpp"
#include "support/text.hpp"

namespace kelo::commands::kelo_connect::pms_treatment_notes {
namespace {

constexpr std::string_view kAppointmentIdRequired = "appointmentId is required";

}  // namespace

runtime::Task<support::Result<kc::treatment_notes::TreatmentNotePage, std::string>> get_appointment_treatment_notes(
    kc::KeloConnectClient client, std::string appointment_id, std::optional<std::int32_t> limit) {
    std::string id(support::trim_unicode_whitespace(appointment_id));
    if (id.empty()) co_return support::err(std::string(kAppointmentIdRequired));
    // A missing limit counts as 50 and passes the test below; 0 and 101 are refused with the
    // Validation error's text, before anything is audited.
    const std::int32_t effective_limit = limit.value_or(kNotesDefaultLimit);
    if (effective_limit < 1 || effective_limit > kNotesMaxLimit) {
        co_return support::err(
            kc::KeloConnectError::validation(fmt::format("limit must be between 1 and {}", kNotesMaxLimit)).display());
    }
    kc::audit::record("getAppointmentTreatmentNotes",
                      kc::audit::group({kc::audit::text(framework::cut_for_log(id)), kc::audit::number(effective_limit)}));
    // Holds copies of the id and the effective limit, so a repeated attempt asks for the same
    // page.
    auto attempt = [id, effective_limit](const kc::KeloConnectSnapshot& snapshot) {
        return kc::KeloConnectClient::get_appointment_treatment_notes(snapshot, id, effective_limit);
    };
    auto page = co_await client.with_retry(std::move(attempt));
    if (!page) co_return support::err(page.error().display());
    co_return std::move(page).value();
}

runtime::Task<support::Result<kc::treatment_notes::TreatmentNoteWriteResult, std::string>>
write_appointment_treatment_note(kc::KeloConnectClient client, std::string appointment_id,
                                 kc::treatment_notes::WritePmsTreatmentNoteRequest request) {
    std::string id(support::trim_unicode_whitespace(appointment_id));
    if (id.empty()) co_return support::err(std::string(kAppointmentIdRequired));
    // The record must precede the call below, which moves id away. It is also there when the write
    // then fails, so it shows an attempt, not a success.
    kc::audit::record("writeAppointmentTreatmentNote", kc::audit::text(framework::cut_for_log(id)));
    // Not with_retry here: repeating a write could store the note twice.
    auto written = co_await kc::note_write::write_once(std::move(client), std::move(id), std::move(request));
    if (!written) co_return support::err(written.error().display());
    co_return std::move(written).value();
}

// Each reads the client state first, then its arguments in order.
void register_treatment_note_commands(Registry& registry) {
    registry.add("kelo_connect_get_appointment_treatment_notes",
                 RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(appointment_id, args.text("appointmentId"));
        KELO_CO_TRY(limit, args.optional_i32("limit"));
        KELO_CO_TRY(page, co_await get_appointment_treatment_notes(std::move(client), std::move(appointment_id), limit));
        co_return page.to_json();
    }));
    registry.add("kelo_connect_write_appointment_treatment_note",
                 RuntimeBody([](framework::App app, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(client, connector(app, args));
        KELO_CO_TRY(appointment_id, args.text("appointmentId"));
        // The reader function turns the JSON under the key into the typed request. A failure there
        // ends the command before the id is tested for blankness or audited.
        KELO_CO_TRY(request, args.record<kc::treatment_notes::WritePmsTreatmentNoteRequest>(
            "request", &kc::treatment_notes::read_write_request));
        KELO_CO_TRY(written, co_await write_appointment_treatment_note(std::move(client), std::move(appointment_id),
                                                                       std::move(request)));
        co_return written.to_json();
    }));
}

}  // namespace kelo::commands::kelo_connect::pms_treatment_notes
