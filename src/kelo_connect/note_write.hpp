// Writing one treatment note so that it is stored at most once.
//
// A 5xx answer to the POST does not say that nothing was stored: a gateway in front of the
// connector answers 502 or 504 when the connector stored the note and then answered late or
// dropped the connection. So the POST goes out a second time only when the appointment's notes
// show that the first did not land:
//
//   1. the notes are read (retried as reads are) just before the POST;
//   2. after a 5xx the call waits the retry pause and reads them again;
//   3. a note that was not there before (by id) with the request's text: the POST landed, and
//      the call succeeds with that note as `item` and a warning naming the status;
//      every note read and none of them new with that text: the POST did not land, and it is
//      sent once more (after the second one the same check runs, and a 5xx that did not land
//      is the call's error);
//      anything else (the read failed, or the page may have left the new note out): nothing
//      more is sent, and the Server error says the note may have been saved.
//
// A note whose first read failed still goes out; only a 5xx after it finds no list to compare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelo_connect/client.hpp"
#include "kelo_connect/treatment_notes.hpp"
#include "runtime/runtime.hpp"

namespace kelo::kelo_connect::note_write {

// The page size of the reads around a write: the largest the notes command asks for. A page
// that comes back full (or with a next cursor) may have left a note out.
inline constexpr std::int32_t kNotesCheckedLimit = 100;

// The Server error's message when the call cannot tell whether the note landed; the reply's
// body follows it.
inline constexpr std::string_view kMayHaveBeenSaved =
    "the note may have been saved: look at the appointment's treatment notes before writing it again";

// One write, the checks above around it; every request on one snapshot. The id is trimmed and
// not empty.
runtime::Task<ConnectResult<treatment_notes::TreatmentNoteWriteResult>> write_once(
    KeloConnectClient client, std::string appointment_id, treatment_notes::WritePmsTreatmentNoteRequest request);

}  // namespace kelo::kelo_connect::note_write
