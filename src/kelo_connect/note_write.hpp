// Writing one treatment note so that it is never stored twice, and a note the connector stored
// is never reported as failed.
//
// An answer to the POST other than 200 does not always say whether the note was stored: a
// gateway answers 504 when it stopped waiting while the connector may still be storing, and a
// request that went out and got no answer (a time-out, a reset connection, an HTTP/2 stream
// reset) may have been acted on. A list read a moment later cannot prove that it was not: the
// connector may store it later still. So:
//
//   1. the appointment's notes are read just before the POST;
//   2. after a 500, 502 or 503 (the connector, or the gateway's connection to it, is done with
//      the request) the call waits the retry pause and reads them again; when that read lists
//      every note and none is new or changed (by id), the POST did not land and goes out once
//      more (after a second such answer, that answer is the call's error);
//   3. after a 504 or another 5xx, after a failure once the request had gone out, and after a
//      500, 502 or 503 when the read shows any new or changed note (or cannot show them all),
//      nothing more is sent. The notes read after it (once the pause) tell what is known: one
//      new note whose every member the request sent matches (the text, providerId, serviceCode
//      and date, and the chartItemId where the connector lists one) is the written note, and
//      the call succeeds with it as `item` and a warning naming what was answered; anything
//      else (a new note that differs, as when the connector trimmed or escaped the text, more
//      than one that matches, none, a failed read) is the error saying that the note may have
//      been saved and to look at the appointment's notes before writing it again;
//   4. a failure before the request went out is the Network error saying the note was not sent;
//      a 200 whose body is not a write result keeps its Validation error, worded so that it says
//      the note was saved; any other 2xx says that it may have been saved;
//   5. the whole write (the reads, the pauses and the POSTs) ends within
//      kWriteBoundInRequestTimeouts request time-outs: each request has what is left, the
//      read before the first POST only what leaves that POST a whole time-out; a read's own
//      retry goes only when there is time for it, and what has no time left ends as in 3.
//
// 400, 401, 403, 404 and every other status are the Part's errors, at once and never re-read.
// Two workstations' identical notes (the same text, provider, service and date) may be taken
// for each other; either way the note is stored once.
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

// The whole write ends within this many of the connector's request time-outs, the waits for
// connections included.
inline constexpr std::int64_t kWriteBoundInRequestTimeouts = 2;

// The error's message when the call cannot tell whether the note landed; what was answered
// follows it.
inline constexpr std::string_view kMayHaveBeenSaved =
    "the note may have been saved: look at the appointment's treatment notes before writing it again";
// The Network error's message before the transport's when the request never went out.
inline constexpr std::string_view kNotSent = "the note was not sent";
// The Validation error's message before the reader's when a 200 could not be read.
inline constexpr std::string_view kSavedButUnreadable =
    "the connector answered 200, so the note was saved, but its reply could not be read";

// The bound of one write with this request time-out (the longest there is, should it not fit).
runtime::Duration write_bound(runtime::Duration request_timeout);

// One write, the checks above around it; every request on one snapshot. The id is trimmed and
// not empty.
runtime::Task<ConnectResult<treatment_notes::TreatmentNoteWriteResult>> write_once(
    KeloConnectClient client, std::string appointment_id, treatment_notes::WritePmsTreatmentNoteRequest request);

// The same on a snapshot the caller took (its `within` is the write's own to set).
runtime::Task<ConnectResult<treatment_notes::TreatmentNoteWriteResult>> write_on(
    KeloConnectSnapshot snapshot, std::string appointment_id, treatment_notes::WritePmsTreatmentNoteRequest request);

}  // namespace kelo::kelo_connect::note_write
