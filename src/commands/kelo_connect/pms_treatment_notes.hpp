// The treatment-note commands of the connector: read an appointment's notes, write one note. Each
// checks the appointment id (and the limit), writes one audit event and runs its client
// operation (the write, sent once, with the reads around it that say what became of it). The
// module decodes and registers its commands next to their bodies; commands.hpp registers the
// whole family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelo_connect/client.hpp"
#include "kelo_connect/treatment_notes.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {
class Registry;
}  // namespace kelo::commands

namespace kelo::commands::kelo_connect::pms_treatment_notes {

namespace kc = kelo::kelo_connect;

inline constexpr std::int32_t kNotesDefaultLimit = 50;
inline constexpr std::int32_t kNotesMaxLimit = 100;

// A blank id fails with "appointmentId is required" before the limit is looked at.
runtime::Task<support::Result<kc::treatment_notes::TreatmentNotePage, std::string>> get_appointment_treatment_notes(
    kc::KeloConnectClient client, std::string appointment_id, std::optional<std::int32_t> limit);

// The note itself is never logged. The POST goes out once, whatever it is answered; after an
// answer that leaves its fate open the appointment's notes say what is known (note_write).
runtime::Task<support::Result<kc::treatment_notes::TreatmentNoteWriteResult, std::string>>
write_appointment_treatment_note(kc::KeloConnectClient client, std::string appointment_id,
                                 kc::treatment_notes::WritePmsTreatmentNoteRequest request);

// Registers "kelo_connect_get_appointment_treatment_notes" and
// "kelo_connect_write_appointment_treatment_note".
void register_treatment_note_commands(Registry& registry);

}  // namespace kelo::commands::kelo_connect::pms_treatment_notes
