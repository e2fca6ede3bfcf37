#include "kelo_connect/note_write.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.hpp"

namespace kelo::kelo_connect::note_write {
namespace {

using treatment_notes::TreatmentNote;
using treatment_notes::TreatmentNoteWriteResult;
using treatment_notes::WritePmsTreatmentNoteRequest;

// The notes of the appointment as one read found them.
struct NotesSeen {
    std::vector<TreatmentNote> notes;
    bool whole = false;  // the page holds every note: not full, no next cursor
};

runtime::Task<std::optional<NotesSeen>> read_notes(const KeloConnectSnapshot& snapshot, const std::string& appointment_id) {
    auto attempt = [appointment_id](const KeloConnectSnapshot& s) {
        return KeloConnectClient::get_appointment_treatment_notes(s, appointment_id, kNotesCheckedLimit);
    };
    auto page = co_await KeloConnectClient::retried(snapshot, std::move(attempt));
    if (!page) co_return std::nullopt;
    const std::size_t count = page->items.size();
    // A connector that pages by less than was asked says so in its own limit.
    auto below = [count](std::int32_t limit) { return limit > 0 && count < static_cast<std::size_t>(limit); };
    NotesSeen seen;
    seen.whole = !page->next_cursor && below(kNotesCheckedLimit) && (!page->limit || below(*page->limit));
    seen.notes = std::move(page->items);
    co_return seen;
}

enum class Landed { Yes, No, Unknown };

struct Finding {
    Landed landed = Landed::Unknown;
    TreatmentNote note;  // the new note, when it landed
};

// Whether a note with the request's text is in `after` that was not in `before`. Notes are told
// apart by id; each note before accounts for one note after with the same id (notes without
// one among them), so that a text written before is no proof of this write.
Finding find_written(const std::optional<NotesSeen>& before, const NotesSeen& after,
                     const std::optional<std::string>& text) {
    std::vector<const TreatmentNote*> unaccounted;
    if (before) {
        for (const TreatmentNote& note : before->notes) {
            if (note.text == text) unaccounted.push_back(&note);
        }
    }
    std::vector<const TreatmentNote*> candidates;
    for (const TreatmentNote& note : after.notes) {
        if (note.text != text) continue;
        auto seen = std::find_if(unaccounted.begin(), unaccounted.end(),
                                 [&](const TreatmentNote* old) { return old->id == note.id; });
        if (seen != unaccounted.end()) {
            unaccounted.erase(seen);
        } else {
            candidates.push_back(&note);
        }
    }
    if (candidates.empty()) return {after.whole ? Landed::No : Landed::Unknown, {}};
    // Without the list from before, a note with this text may be an older one.
    if (!before) return {Landed::Unknown, {}};
    return {Landed::Yes, *candidates.front()};
}

TreatmentNoteWriteResult written_despite(std::uint16_t status, TreatmentNote note) {
    TreatmentNoteWriteResult result;
    result.item = std::move(note);
    result.warnings.push_back(fmt::format("the connector answered {} to the write, but the note was saved", status));
    return result;
}

KeloConnectError may_have_been_saved(const KeloConnectError& answer) {
    std::string message(kMayHaveBeenSaved);
    if (!answer.text().empty()) message += fmt::format("; the connector answered: {}", answer.text());
    return KeloConnectError::server(answer.status(), std::move(message));
}

}  // namespace

runtime::Task<ConnectResult<TreatmentNoteWriteResult>> write_once(KeloConnectClient client, std::string appointment_id,
                                                                   WritePmsTreatmentNoteRequest request) {
    const KeloConnectSnapshot taken = co_await client.snapshot();
    std::optional<NotesSeen> before = co_await read_notes(taken, appointment_id);
    auto post = [&] { return KeloConnectClient::write_appointment_treatment_note(taken, appointment_id, request); };
    ConnectResult<TreatmentNoteWriteResult> outcome = co_await post();
    for (int posts = 1; !outcome && outcome.error().is_server_5xx(); ++posts) {
        co_await runtime::clock().sleep(client::kRetryDelay);
        std::optional<NotesSeen> after = co_await read_notes(taken, appointment_id);
        if (!after) {
            outcome = support::err(may_have_been_saved(outcome.error()));
            break;
        }
        Finding found = find_written(before, *after, request.note);
        if (found.landed == Landed::Yes) {
            outcome = written_despite(outcome.error().status(), std::move(found.note));
            break;
        }
        if (found.landed == Landed::Unknown) {
            outcome = support::err(may_have_been_saved(outcome.error()));
            break;
        }
        if (posts == 2) break;
        before = std::move(after);
        outcome = co_await post();
    }
    co_return KeloConnectClient::without_secret(taken, std::move(outcome));
}

}  // namespace kelo::kelo_connect::note_write
