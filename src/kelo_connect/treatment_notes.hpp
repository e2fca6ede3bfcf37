// The treatment notes of an appointment as the connector reports them, the write request the
// web interface hands over, and the connector's reply to a write.
//
// None of the members means anything to the program: replies are read leniently (a member of
// another type is absent, never an error), the request passes through unchanged, and every
// record is written with all its keys, an absent member as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_connect/error.hpp"
#include "kelo_connect/list_reply.hpp"
#include "support/result.hpp"

namespace kelo::kelo_connect::treatment_notes {

struct TreatmentNote {
    std::optional<std::string> id;
    std::optional<std::string> text;
    std::optional<std::string> date;  // as the connector wrote it
    std::optional<std::string> provider_id;
    std::optional<std::string> service_code;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const TreatmentNote&, const TreatmentNote&) = default;
};

// What a comparison of notes reads of an item beside its record, which leaves a number out: the
// "id", "providerId" and "chartItemId" a connector may give as JSON numbers ("id": 1043), a
// string as it is and a number as its JSON text (an integer as its decimal digits, so that "1042"
// and 1042 are one provider); any other value is absent.
struct NoteKeys {
    std::optional<std::string> id = {};
    std::optional<std::string> provider_id = {};
    std::optional<std::string> chart_item_id = {};

    friend bool operator==(const NoteKeys&, const NoteKeys&) = default;
};

// Those members of one item; a value that is not an object has none.
NoteKeys read_note_keys(const nlohmann::json& value);

struct TreatmentNotePage {
    std::vector<TreatmentNote> items;
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> next_cursor;
    std::vector<std::string> warnings;

    nlohmann::ordered_json to_json() const;
};

struct TreatmentNoteWriteResult {
    std::optional<TreatmentNote> item;
    std::vector<std::string> changed_fields;
    std::vector<std::string> warnings;

    nlohmann::ordered_json to_json() const;
};

struct WritePmsTreatmentNoteRequest {
    std::optional<std::string> note;
    std::optional<bool> replace;
    std::optional<std::string> chart_item_id;
    std::optional<std::string> provider_id;
    std::optional<std::string> service_code;
    std::optional<std::string> date;
    std::optional<bool> allow_all_treatment_note_services;

    // The POST body: all seven keys in member order, null for an absent member.
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const WritePmsTreatmentNoteRequest&, const WritePmsTreatmentNoteRequest&) = default;
};

// One note; a value that is not an object gives a note with every member absent.
TreatmentNote read_treatment_note(const nlohmann::json& value);

// The body of the notes read: "invalid PMS treatment notes JSON: {}" when it is not JSON,
// "PMS treatment notes response must be an object" when it is not an object, and "PMS treatment
// notes response must hold at most 2000 items" (or values in its items, or warnings) past a
// bound of list_reply. The notes are read one at a time.
support::Result<TreatmentNotePage, KeloConnectError> parse_treatment_notes_response(std::string_view body);
// A page with what its record does not keep of the reply.
struct TreatmentNotePageRead {
    TreatmentNotePage page;
    // "nextCursor" holds a value other than null, whatever next_cursor kept of it: there may be
    // more notes than the page lists.
    bool next_cursor_given = false;
};
// The same read, handing `also` every element of the items too (and every restart of them), for
// a caller that reads more of each than the note record keeps.
support::Result<TreatmentNotePageRead, KeloConnectError> parse_treatment_notes_response_with(
    std::string_view body, const list_reply::ItemSink& also);

// The body of the write reply: "invalid PMS treatment note write JSON: {}" or
// "PMS treatment note write response must be an object".
support::Result<TreatmentNoteWriteResult, KeloConnectError> parse_treatment_note_write_response(std::string_view body);
// The same read, with the keys of the reply's item where it has one.
struct TreatmentNoteWriteRead {
    TreatmentNoteWriteResult result;
    NoteKeys item_keys;
};
support::Result<TreatmentNoteWriteRead, KeloConnectError> parse_treatment_note_write_response_with_keys(std::string_view body);

// The write request from the command argument, read strictly: an object whose seven members
// may be missing or null and otherwise have their own JSON type (other keys are ignored), or
// an array of exactly the seven values in member order. The error is the JSON reader's message.
support::Result<WritePmsTreatmentNoteRequest, std::string> read_write_request(const nlohmann::json& value);

}  // namespace kelo::kelo_connect::treatment_notes
