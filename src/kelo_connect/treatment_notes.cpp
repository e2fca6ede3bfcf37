/*
 * Converts between the connector's JSON and the note records, with one field table per record
 * behind its conversions, so that the key names of a record stand in one place. A reply body
 * passes through a parse function to a page or a write result. Each of the two replies has a short
 * parse function that calls a longer one and drops what that returns beside the record. The tables
 * and the request reader are function-local statics, built on first use and shared by later calls.
 */
#include "kelo_connect/treatment_notes.hpp"

#include <fmt/format.h>

#include "kelo_connect/fields.hpp"
#include "kelo_connect/list_reply.hpp"
#include "kelo_connect/reply_json.hpp"
#include "support/json_reader.hpp"

namespace kelo::kelo_connect::treatment_notes {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using fields::member;
using fields::text;

// Every key is written, an absent member as null.
const auto& note_fields() {
    using N = TreatmentNote;
    // The same entries serve read_treatment_note and TreatmentNote::to_json, so a key changed here
    // changes what is read and what is written alike.
    static const auto table = fields::table<N>(fields::Absent::Null,  //
                                               member("id", &N::id, text), member("text", &N::text, text),
                                               member("date", &N::date, text),
                                               member("providerId", &N::provider_id, text),
                                               member("serviceCode", &N::service_code, text));
    return table;
}

// The POST body's keys; the request itself is read strictly (write_request_reader).
const auto& write_request_fields() {
    using R = WritePmsTreatmentNoteRequest;
    // The order of the entries matters twice: to_json writes the keys in it, and
    // write_request_reader registers the members in it, which a request given as an array of
    // values relies on.
    static const auto table = fields::table<R>(
        fields::Absent::Null,  //
        member("note", &R::note, text), member("replace", &R::replace, fields::boolean),
        member("chartItemId", &R::chart_item_id, text), member("providerId", &R::provider_id, text),
        member("serviceCode", &R::service_code, text), member("date", &R::date, text),
        member("allowAllTreatmentNoteServices", &R::allow_all_treatment_note_services, fields::boolean));
    return table;
}

// A string as it is, a number as its JSON text.
std::optional<std::string> text_or_number(const json& value) {
    // The number 1042 becomes "1042" and so equals the string "1042" in a comparison; the plain
    // text reader alone would leave it absent.
    if (value.is_number()) return reply_json::compact_text(value);
    return text(value);
}

const support::json_read::Record<WritePmsTreatmentNoteRequest>& write_request_reader() {
    static const auto reader = [] {
        support::json_read::Record<WritePmsTreatmentNoteRequest> record("struct WritePmsTreatmentNoteRequest");
        // The members come from the table of the POST body, so the strict reader and the body
        // cannot come to disagree on a key. Each is registered as optional because a request may
        // leave it out.
        write_request_fields().for_each([&](const auto& entry) { record.optional(entry.key, entry.field); });
        return record;
    }();
    return reader;
}

}  // namespace

ordered_json TreatmentNote::to_json() const { return note_fields().write(*this); }

ordered_json TreatmentNotePage::to_json() const {
    ordered_json out = ordered_json::object();
    // Made an array at once: a page without notes then gives [] where a default value would give
    // null.
    ordered_json list = ordered_json::array();
    for (const TreatmentNote& note : items) list.push_back(note.to_json());
    out["items"] = std::move(list);
    out["limit"] = limit ? ordered_json(*limit) : ordered_json(nullptr);
    out["nextCursor"] = next_cursor ? ordered_json(*next_cursor) : ordered_json(nullptr);
    out["warnings"] = warnings;
    return out;
}

ordered_json TreatmentNoteWriteResult::to_json() const {
    ordered_json out = ordered_json::object();
    // A null here means that the reply had no "item" key. A reply with "item": null gives an
    // object instead, with null for each of its members.
    out["item"] = item ? item->to_json() : ordered_json(nullptr);
    out["changedFields"] = changed_fields;
    out["warnings"] = warnings;
    return out;
}

ordered_json WritePmsTreatmentNoteRequest::to_json() const { return write_request_fields().write(*this); }

// A value that is not an object has no members: every one is absent.
TreatmentNote read_treatment_note(const json& value) { return note_fields().read(value); }

// Needs the element as it was parsed: a TreatmentNote has already lost an id that came as a
// number.
NoteKeys read_note_keys(const json& value) {
    return {reply_json::member_by(value, "id", text_or_number), reply_json::member_by(value, "providerId", text_or_number),
            reply_json::member_by(value, "chartItemId", text_or_number)};
}

support::Result<TreatmentNotePage, KeloConnectError> parse_treatment_notes_response(std::string_view body) {
    KELO_TRY(read, parse_treatment_notes_response_with(body, {}));
    return std::move(read.page);
}

support::Result<TreatmentNotePageRead, KeloConnectError> parse_treatment_notes_response_with(
    std::string_view body, const list_reply::ItemSink& also) {
    TreatmentNotePage page;
    // The page and the caller's sink see the same elements in the same order. A restart takes back
    // all elements handed over so far, so the page empties its list and passes the restart on;
    // without that, the notes read before it would be listed twice or mixed with those that
    // replace them. Either callback of the caller may be empty, hence the tests before the calls.
    const list_reply::ItemSink sink{[&](const json& element) {
                                        page.items.push_back(read_treatment_note(element));
                                        if (also.item) also.item(element);
                                    },
                                    [&] {
                                        page.items = {};
                                        if (also.restart) also.restart();
                                    }};
    auto members = list_reply::read(body, "PMS treatment notes response", sink);
    if (!members) {
        // An error on well-formed JSON, such as too many items, already carries its whole message
        // and goes out unchanged; only a body that is not JSON gets the prefix below.
        if (!members.error().not_json) return support::err(KeloConnectError::validation(std::move(members.error().text)));
        return support::err(
            KeloConnectError::validation(fmt::format("invalid PMS treatment notes JSON: {}", members.error().text)));
    }
    if (!members->is_object) return support::err(KeloConnectError::validation("PMS treatment notes response must be an object"));
    if (members->limit) page.limit = reply_json::integer_i32(*members->limit);
    if (members->next_cursor) page.next_cursor = reply_json::integer_i32(*members->next_cursor);
    page.warnings = std::move(members->warnings);
    // The flag is passed on beside the page because next_cursor alone cannot tell a missing cursor
    // from one that integer_i32 could not keep, and in the second case there may be more notes.
    return TreatmentNotePageRead{std::move(page), members->next_cursor_given};
}

support::Result<TreatmentNoteWriteResult, KeloConnectError> parse_treatment_note_write_response(std::string_view body) {
    KELO_TRY(read, parse_treatment_note_write_response_with_keys(body));
    return std::move(read.result);
}

support::Result<TreatmentNoteWriteRead, KeloConnectError> parse_treatment_note_write_response_with_keys(
    std::string_view body) {
    auto parsed = reply_json::parse(body);
    if (!parsed) {
        return support::err(
            KeloConnectError::validation(fmt::format("invalid PMS treatment note write JSON: {}", parsed.error())));
    }
    const json& reply = *parsed;
    if (!reply.is_object()) {
        return support::err(KeloConnectError::validation("PMS treatment note write response must be an object"));
    }
    TreatmentNoteWriteRead read;
    TreatmentNoteWriteResult& result = read.result;
    // A present item is read whatever its type, so null gives a note with every member absent.
    if (const json* item = reply_json::member(reply, "item")) {
        // Both reads take the same element: for {"id": 1043} the note's id is absent while
        // item_keys.id is "1043".
        result.item = read_treatment_note(*item);
        read.item_keys = read_note_keys(*item);
    }
    result.changed_fields = reply_json::string_elements(reply, "changedFields");
    result.warnings = reply_json::string_elements(reply, "warnings");
    return read;
}

support::Result<WritePmsTreatmentNoteRequest, std::string> read_write_request(const json& value) {
    auto request = support::json_read::read_value(value, write_request_reader());
    if (!request) return support::err(std::move(request).error().message);
    return std::move(request).value();
}

}  // namespace kelo::kelo_connect::treatment_notes
