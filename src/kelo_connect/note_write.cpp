#include "kelo_connect/note_write.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/client.hpp"
#include "kelo_connect/stored_note.hpp"
#include "runtime/clock.hpp"
#include "support/numeric.hpp"

namespace kelo::kelo_connect::note_write {
namespace {

using runtime::Duration;
using treatment_notes::NoteKeys;
using treatment_notes::TreatmentNote;
using treatment_notes::TreatmentNoteWriteResult;
using treatment_notes::WritePmsTreatmentNoteRequest;

// The notes of the appointment as one read found them.
struct NotesSeen {
    std::vector<TreatmentNote> notes;
    std::vector<NoteKeys> keys;  // beside each note
    bool whole = false;  // the page holds every note: not full, no next cursor

    const NoteKeys& keys_of(std::size_t i) const {
        static const NoteKeys none;
        return i < keys.size() ? keys[i] : none;
    }
    // The note's id, a number's as its decimal text.
    const std::optional<std::string>& id(std::size_t i) const { return keys_of(i).id; }
    bool same_note(std::size_t i, const NotesSeen& other, std::size_t j) const {
        return notes[i] == other.notes[j] && keys_of(i) == other.keys_of(j);
    }
};

// The time the write has left, on the runtime clock.
class Budget {
public:
    Budget(Duration timeout, runtime::SteadyTime deadline) : timeout_(timeout), deadline_(deadline) {}

    Duration timeout() const { return timeout_; }

    Duration left() const {
        const auto now = runtime::clock().now();
        return now >= deadline_ ? Duration::zero() : std::chrono::duration_cast<Duration>(deadline_ - now);
    }
    // What a request may take while `kept` stays for what comes after it: its time-out, or less.
    Duration for_request(Duration kept = Duration::zero()) const { return std::min(timeout_, left() - kept); }
    // Whether the retry pause fits, with some time for a request after it, while `kept` stays.
    bool pause_fits(Duration kept = Duration::zero()) const { return left() - kept > client::kRetryDelay; }

private:
    Duration timeout_;
    runtime::SteadyTime deadline_;
};

runtime::Task<ConnectResult<ListedNotes>> read_within(KeloConnectSnapshot snapshot, std::string appointment_id,
                                                      Duration limit) {
    snapshot.within = limit;
    co_return co_await KeloConnectClient::get_listed_treatment_notes(std::move(snapshot), std::move(appointment_id),
                                                                    kNotesCheckedLimit);
}

// The notes, read once and, after a 5xx, once more after the pause when there is time for it
// while `kept` stays for what comes after; nothing when no read gave them.
runtime::Task<std::optional<NotesSeen>> read_notes(const KeloConnectSnapshot& taken, const std::string& appointment_id,
                                                   const Budget& budget, Duration kept) {
    if (budget.for_request(kept) <= Duration::zero()) co_return std::nullopt;
    auto listed = co_await read_within(taken, appointment_id, budget.for_request(kept));
    if (!listed && listed.error().is_server_5xx() && budget.pause_fits(kept)) {
        co_await runtime::clock().sleep(client::kRetryDelay);
        listed = co_await read_within(taken, appointment_id, budget.for_request(kept));
    }
    if (!listed) co_return std::nullopt;
    treatment_notes::TreatmentNotePage& page = listed->page;
    const std::size_t count = page.items.size();
    // A connector that pages by less than was asked says so in its own limit.
    auto below = [count](std::int32_t limit) { return limit > 0 && count < static_cast<std::size_t>(limit); };
    NotesSeen seen;
    // Any next cursor, one the page record cannot keep included, says there may be more.
    seen.whole = !listed->next_cursor_given && below(kNotesCheckedLimit) && (!page.limit || below(*page.limit));
    seen.notes = std::move(page.items);
    seen.keys = std::move(listed->keys);
    co_return seen;
}

// What `after` holds that `before` did not: notes with an id not seen before, and any other
// change (a note whose members changed, as a connector that appends a note to an existing one
// does, or a note without an id that was not there in the same form). Every note before
// accounts for one note after that is the same in every member, so that an older note with the
// same text is no proof of this write. Without a list from before, no note can be told new.
struct Difference {
    std::vector<std::size_t> new_notes;  // indexes into after.notes
    bool other_change = false;

    bool any() const { return !new_notes.empty() || other_change; }
};

Difference difference(const std::optional<NotesSeen>& before, const NotesSeen& after) {
    Difference found;
    if (!before) {
        found.other_change = !after.notes.empty();
        return found;
    }
    std::vector<bool> accounted(before->notes.size(), false);
    for (std::size_t i = 0; i < after.notes.size(); ++i) {
        const std::optional<std::string>& id = after.id(i);
        bool same = false;
        bool id_seen = false;
        for (std::size_t j = 0; j < before->notes.size() && !same; ++j) {
            if (id && before->id(j) == id) id_seen = true;
            if (!accounted[j] && after.same_note(i, *before, j)) {
                accounted[j] = true;
                same = true;
            }
        }
        if (same) continue;
        if (id && !id_seen) {
            found.new_notes.push_back(i);
        } else {
            found.other_change = true;
        }
    }
    return found;
}

// The written note as the connector reports it, with a warning after its own for each member
// it holds otherwise than the request sent it (stored_note.hpp). The note is kept as it came.
TreatmentNoteWriteResult with_what_was_stored_otherwise(TreatmentNoteWriteResult result, const NoteKeys& keys,
                                                        const WritePmsTreatmentNoteRequest& request) {
    if (!result.item) return result;
    for (std::string& warning : stored_note::warnings(stored_note::compare(request, *result.item, keys))) {
        result.warnings.push_back(std::move(warning));
    }
    return result;
}

// An answer to the POST that leaves open whether the note was stored.
struct Unsettled {
    NotePostAnswer answer;
    std::string what;  // what was answered: "the connector answered 504 to the write", ...
};

Unsettled by_status(NotePostAnswer answer) {
    std::string what = fmt::format("the connector answered {} to the write", answer.status);
    return {std::move(answer), std::move(what)};
}

Unsettled by_transport(NotePostAnswer answer, Duration limit) {
    const http::Error& failure = *answer.transport;
    std::string what = failure.kind == http::ErrorKind::Timeout
                           ? fmt::format("the write got no answer within {}", http::describe(limit))
                           : fmt::format("the write's connection failed before its answer came whole ({})", failure.message);
    return {std::move(answer), std::move(what)};
}

// The Server error of an answer by status: the message, then what the connector answered.
KeloConnectError answered(const Unsettled& unsettled, std::string message) {
    if (!unsettled.answer.body.empty()) message += fmt::format("; the connector answered: {}", unsettled.answer.body);
    return KeloConnectError::server(unsettled.answer.status, std::move(message));
}

KeloConnectError may_have_been_saved(const Unsettled& unsettled) {
    if (unsettled.answer.transport) return KeloConnectError::network(fmt::format("{}; {}", kMayHaveBeenSaved, unsettled.what));
    return answered(unsettled, std::string(kMayHaveBeenSaved));
}

bool connector_done_with_it(const Unsettled& unsettled) {
    const std::uint16_t status = unsettled.answer.status;
    return !unsettled.answer.transport && (status == 500 || status == 502 || status == 503);
}

// A 500, 502 or 503 and notes that show nothing new: the connector (or the gateway's connection
// to it) is done with the request, but the connector may still store what it handed on.
KeloConnectError probably_not_saved(const Unsettled& unsettled) {
    return answered(unsettled,
                    fmt::format("{} and the appointment's notes show no new note, so {}", unsettled.what, kProbablyNotSaved));
}

// What the notes read after an unsettled answer tell: the one new note that holds what was
// sent is the written one; nothing new after an answer of a connector done with the request
// makes it probably not saved; anything else leaves the question open.
ConnectResult<TreatmentNoteWriteResult> conclude(const std::optional<NotesSeen>& before,
                                                 const std::optional<NotesSeen>& after,
                                                 const WritePmsTreatmentNoteRequest& request, const Unsettled& unsettled) {
    if (!after) return support::err(may_have_been_saved(unsettled));
    const Difference found = difference(before, *after);
    std::vector<std::size_t> matching;
    for (const std::size_t i : found.new_notes) {
        if (stored_note::compare(request, after->notes[i], after->keys_of(i)).holds_what_was_sent()) matching.push_back(i);
    }
    if (matching.size() == 1) {
        TreatmentNoteWriteResult result;
        result.item = after->notes[matching.front()];
        result.warnings.push_back(fmt::format("{}, but the note was saved", unsettled.what));
        return with_what_was_stored_otherwise(std::move(result), after->keys_of(matching.front()), request);
    }
    if (connector_done_with_it(unsettled) && after->whole && !found.any()) return support::err(probably_not_saved(unsettled));
    return support::err(may_have_been_saved(unsettled));
}

runtime::Task<NotePostAnswer> post_within(KeloConnectSnapshot snapshot, std::string appointment_id,
                                          WritePmsTreatmentNoteRequest request, Duration limit) {
    snapshot.within = limit;
    co_return co_await KeloConnectClient::post_treatment_note(std::move(snapshot), std::move(appointment_id),
                                                             std::move(request));
}

runtime::Task<ConnectResult<TreatmentNoteWriteResult>> write_steps(const KeloConnectSnapshot& taken,
                                                                    const std::string& appointment_id,
                                                                    const WritePmsTreatmentNoteRequest& request) {
    const Duration timeout = taken.http->timeout();
    const Budget budget(timeout, support::saturating_add(runtime::clock().now(), write_bound(timeout)));
    // The POST keeps a whole time-out.
    const std::optional<NotesSeen> before =
        co_await read_notes(taken, appointment_id, budget, std::min(timeout, budget.left() / 2));
    const Duration limit = budget.for_request();
    NotePostAnswer answer = co_await post_within(taken, appointment_id, request, limit);
    if (answer.outcome) {
        co_return with_what_was_stored_otherwise(std::move(answer.outcome).value(), answer.item_keys, request);
    }
    std::optional<Unsettled> unsettled;
    if (answer.transport) {
        if (!answer.transport->sent) {
            co_return support::err(KeloConnectError::network(fmt::format("{}: {}", kNotSent, answer.transport->message)));
        }
        unsettled = by_transport(std::move(answer), limit);
    } else if (answer.status == 200) {
        co_return support::err(
            KeloConnectError::validation(fmt::format("{}: {}", kSavedButUnreadable, answer.outcome.error().text())));
    } else if (answer.status > 200 && answer.status <= 299) {
        co_return support::err(may_have_been_saved(by_status(std::move(answer))));
    } else if ((answer.status >= 500 && answer.status <= 599) || (answer.status >= 300 && answer.status <= 399)) {
        // A redirect is never followed (that would turn the POST into a GET, or send it again),
        // and a 303 says that the request was acted on.
        unsettled = by_status(std::move(answer));
    } else {
        co_return std::move(answer.outcome);
    }

    // Whatever the notes show, the POST is not sent again: the connector may store it yet.
    if (!budget.pause_fits()) co_return support::err(may_have_been_saved(*unsettled));
    co_await runtime::clock().sleep(client::kRetryDelay);
    const std::optional<NotesSeen> after = co_await read_notes(taken, appointment_id, budget, Duration::zero());
    co_return conclude(before, after, request, *unsettled);
}

}  // namespace

Duration write_bound(Duration request_timeout) {
    if (request_timeout > Duration::max() / kWriteBoundInRequestTimeouts) return Duration::max();
    return request_timeout * kWriteBoundInRequestTimeouts;
}

runtime::Task<ConnectResult<TreatmentNoteWriteResult>> write_once(KeloConnectClient client, std::string appointment_id,
                                                                   WritePmsTreatmentNoteRequest request) {
    KeloConnectSnapshot taken = co_await client.snapshot();
    co_return co_await write_on(std::move(taken), std::move(appointment_id), std::move(request));
}

runtime::Task<ConnectResult<TreatmentNoteWriteResult>> write_on(KeloConnectSnapshot snapshot, std::string appointment_id,
                                                                 WritePmsTreatmentNoteRequest request) {
    snapshot.within.reset();
    co_return co_await write_steps(snapshot, appointment_id, request);
}

}  // namespace kelo::kelo_connect::note_write
