// Writing one treatment note: the POST goes out once, and an answer that leaves open whether
// the note was stored is followed by a look at the appointment's notes, which the call reports.
//
// No answer to the POST but 200 says whether the note was stored, and none says that it was
// not: a gateway answers 504 when it stopped waiting and 502 when its connection to the
// connector broke off, and the connector, itself a gateway to the practice system, may answer
// 502 or 503 while its own call there stores the note seconds later. A request that went out
// and got no answer (a time-out, a reset connection, an HTTP/2 stream reset) may have been acted
// on too. A second POST could store a second note, so none is ever sent, and:
//
//   1. the appointment's notes are read just before the POST;
//   2. after a 5xx or a 3xx, or a failure once any byte of the request had gone out, the call
//      waits the retry pause and reads them once more. One new note (by id) that holds what the
//      request sent (below; the chartItemId only where the connector lists one) is the written
//      note: the call succeeds with it as `item` and a warning naming what was answered. A
//      redirect is never followed (a 303 says that the POST was acted on; a gateway's 301 or 302
//      to https or another path, that it likely was not): the notes tell;
//   3. after a 500, 502 or 503 whose read lists every note (no next cursor in any form, fewer
//      items than asked and than the page's own limit) and shows none new or changed, the error
//      keeps the answer's status and says that the note was probably not saved, and that the
//      connector may still store it;
//   4. anything else (a 504, a 3xx, another 5xx or a failure with nothing seen, a new note
//      that holds other than what was sent, more than one that holds it, a changed note, a
//      read that cannot list every note or failed, no time left for it) is the error saying
//      that the note may have been saved. Either error says to look at the appointment's
//      treatment notes before writing it again;
//   5. a failure before the request went out is the Network error saying the note was not sent;
//      a 200 whose body is not a write result keeps its Validation error, worded so that it says
//      the note was saved; any other 2xx says that it may have been saved;
//   6. the whole write (the two reads, the pause and the POST) ends within
//      kWriteBoundInRequestTimeouts request time-outs: the read before the POST has only what
//      leaves the POST a whole time-out, each request after it what is left, a read's own retry
//      goes only when there is time for it, and what has no time left ends as in 4.
//
// 400, 401, 403, 404, 408, 409, 429 (each says that the request was not applied) and every
// other status are the command's usual errors, at once, and the notes are not read again.
//
// A note holds what was sent unless a member it gives differs from one the request sent (a
// member not sent, or that the note leaves out or gives as null, a boolean, an array or an
// object, is no difference; an id, a providerId or a chartItemId given as a JSON number is its
// decimal text, so 1042 is "1042"), or unless a text was sent and the note has none, in this
// sense (stored_note.hpp):
//   - the texts, each in the form every practice system's is brought to: a leading byte order
//     mark dropped, and a <p> at the text's start and a </p> at its end; &nbsp; and &#160;
//     decoded; line ends as LF (CRLF, a lone CR, U+2028, U+2029, <br>, <br/>, <br /> and
//     </p><p>); each run of blanks (space, tab, no-break space) one space, and no white space
//     at a line's start or end; no line feeds at the end of the text; in NFC. The same text so
//     is no difference. Smart quotes, letter case and dropped characters are other text;
//   - a stored text that is a start of the text sent keeping at least kLeastCutLength code
//     points (a field of the practice system cut it, inside a surrogate pair too, whose half a
//     peer's JSON is read with as U+FFFD), or that is the text sent or such a start
//     of it once its HTML character references are decoded (the numeric ones, &#233; and
//     &#xE9;, and the named ones an escaper writes: &amp; &lt; &gt; &quot; &apos; &nbsp;), is
//     still the note's text, with a warning. A shorter start (another writer's "Scaling
//     done.", one letter, a blank text) is another text: chance gives it;
//   - service codes equal but for white space around them and ASCII letter case are the same;
//   - two dates differ only where both begin with a calendar date (YYYY-MM-DD) and those
//     differ: "2026-03-04T09:00:00Z" is "2026-03-04", and "04/03/2026" differs from nothing;
//   - providerId and chartItemId as they are.
// The written note (the 200's item, or the note the read found) is reported as the connector
// gave it, with a warning after the connector's own for each member it holds otherwise: "the
// connector stored the note with other text than was sent (30 of 45 characters)" (the Unicode
// code points of the stored text and of the text sent, in the compared form where the stored
// text is a start of the text sent) for a text that is not the same, and after a 200 "the
// connector stored the note with another provider than was sent", "... service code ...",
// "... date ..." for a member that differs. After a 200 the item is the connector's own answer
// about this request: a short start, or no text, is the written note all the same.
// Two workstations' identical notes (the same text, provider, service and date) may be taken
// for each other; either way the note is sent once.
#pragma once

#include <cstddef>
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

// The fewest code points a stored text that is a start of the text sent keeps to be the note's
// own, cut at a field's length (practice systems cut at 255, 500, 1,000 and more), after an
// answer that leaves open whether it was stored: a shorter start could be another writer's.
inline constexpr std::size_t kLeastCutLength = 100;

// The whole write ends within this many of the connector's request time-outs, the waits for
// connections included: one for the POST, one for the reads around it.
inline constexpr std::int64_t kWriteBoundInRequestTimeouts = 2;

// The error's message when the call cannot tell whether the note landed; what was answered
// follows it.
inline constexpr std::string_view kMayHaveBeenSaved =
    "the note may have been saved: look at the appointment's treatment notes before writing it again";
// After a 500, 502 or 503 when the notes show nothing new: the words after what was answered
// ("the connector answered 503 to the write and the appointment's notes show no new note, so ").
inline constexpr std::string_view kProbablyNotSaved =
    "the note was probably not saved; the connector may still store it: look at the appointment's treatment notes "
    "before writing it again";
// The warning of a written note whose text is not the text sent; the counts of characters
// follow it.
inline constexpr std::string_view kStoredWithOtherText = "the connector stored the note with other text than was sent";
// The Network error's message before the transport's when the request never went out.
inline constexpr std::string_view kNotSent = "the note was not sent";
// The Validation error's message before the reader's when a 200 could not be read.
inline constexpr std::string_view kSavedButUnreadable =
    "the connector answered 200, so the note was saved, but its reply could not be read";

// The bound of one write with this request time-out (the longest there is, should it not fit).
runtime::Duration write_bound(runtime::Duration request_timeout);

// One write, the reads above around it; every request on one snapshot. The id is trimmed and
// not empty.
runtime::Task<ConnectResult<treatment_notes::TreatmentNoteWriteResult>> write_once(
    KeloConnectClient client, std::string appointment_id, treatment_notes::WritePmsTreatmentNoteRequest request);

// The same on a snapshot the caller took (its `within` is the write's own to set).
runtime::Task<ConnectResult<treatment_notes::TreatmentNoteWriteResult>> write_on(
    KeloConnectSnapshot snapshot, std::string appointment_id, treatment_notes::WritePmsTreatmentNoteRequest request);

}  // namespace kelo::kelo_connect::note_write
