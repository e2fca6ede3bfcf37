#include "kelo_connect/treatment_notes.hpp"

#include <fmt/format.h>

#include "kelo_connect/list_reply.hpp"
#include "kelo_connect/reply_json.hpp"
#include "support/json_reader.hpp"

namespace kelo::kelo_connect::treatment_notes {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (requires { value->to_json(); }) {
        return value->to_json();
    } else {
        return *value;
    }
}

const support::json_read::Record<WritePmsTreatmentNoteRequest>& write_request_reader() {
    using R = WritePmsTreatmentNoteRequest;
    static const auto reader = support::json_read::Record<R>("struct WritePmsTreatmentNoteRequest")
                                   .optional("note", &R::note)
                                   .optional("replace", &R::replace)
                                   .optional("chartItemId", &R::chart_item_id)
                                   .optional("providerId", &R::provider_id)
                                   .optional("serviceCode", &R::service_code)
                                   .optional("date", &R::date)
                                   .optional("allowAllTreatmentNoteServices", &R::allow_all_treatment_note_services);
    return reader;
}

}  // namespace

ordered_json TreatmentNote::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = or_null(id);
    out["text"] = or_null(text);
    out["date"] = or_null(date);
    out["providerId"] = or_null(provider_id);
    out["serviceCode"] = or_null(service_code);
    return out;
}

ordered_json TreatmentNotePage::to_json() const {
    ordered_json out = ordered_json::object();
    ordered_json list = ordered_json::array();
    for (const TreatmentNote& note : items) list.push_back(note.to_json());
    out["items"] = std::move(list);
    out["limit"] = or_null(limit);
    out["nextCursor"] = or_null(next_cursor);
    out["warnings"] = warnings;
    return out;
}

ordered_json TreatmentNoteWriteResult::to_json() const {
    ordered_json out = ordered_json::object();
    out["item"] = or_null(item);
    out["changedFields"] = changed_fields;
    out["warnings"] = warnings;
    return out;
}

ordered_json WritePmsTreatmentNoteRequest::to_json() const {
    ordered_json out = ordered_json::object();
    out["note"] = or_null(note);
    out["replace"] = or_null(replace);
    out["chartItemId"] = or_null(chart_item_id);
    out["providerId"] = or_null(provider_id);
    out["serviceCode"] = or_null(service_code);
    out["date"] = or_null(date);
    out["allowAllTreatmentNoteServices"] = or_null(allow_all_treatment_note_services);
    return out;
}

TreatmentNote read_treatment_note(const json& value) {
    return TreatmentNote{reply_json::string_member(value, "id"), reply_json::string_member(value, "text"),
                         reply_json::string_member(value, "date"), reply_json::string_member(value, "providerId"),
                         reply_json::string_member(value, "serviceCode")};
}

support::Result<TreatmentNotePage, KeloConnectError> parse_treatment_notes_response(std::string_view body) {
    TreatmentNotePage page;
    const list_reply::ItemSink sink{[&](const json& element) { page.items.push_back(read_treatment_note(element)); },
                                    [&] { page.items = {}; }};
    auto members = list_reply::read(body, "PMS treatment notes response", sink);
    if (!members) {
        if (!members.error().not_json) return support::err(KeloConnectError::validation(std::move(members.error().text)));
        return support::err(
            KeloConnectError::validation(fmt::format("invalid PMS treatment notes JSON: {}", members.error().text)));
    }
    if (!members->is_object) return support::err(KeloConnectError::validation("PMS treatment notes response must be an object"));
    if (members->limit) page.limit = reply_json::integer_i32(*members->limit);
    if (members->next_cursor) page.next_cursor = reply_json::integer_i32(*members->next_cursor);
    page.warnings = std::move(members->warnings);
    return page;
}

support::Result<TreatmentNoteWriteResult, KeloConnectError> parse_treatment_note_write_response(std::string_view body) {
    auto parsed = reply_json::parse(body);
    if (!parsed) {
        return support::err(
            KeloConnectError::validation(fmt::format("invalid PMS treatment note write JSON: {}", parsed.error())));
    }
    const json& reply = *parsed;
    if (!reply.is_object()) {
        return support::err(KeloConnectError::validation("PMS treatment note write response must be an object"));
    }
    TreatmentNoteWriteResult result;
    // A present item is read whatever its type, so null gives a note with every member absent.
    if (const json* item = reply_json::member(reply, "item")) result.item = read_treatment_note(*item);
    result.changed_fields = reply_json::string_elements(reply, "changedFields");
    result.warnings = reply_json::string_elements(reply, "warnings");
    return result;
}

support::Result<WritePmsTreatmentNoteRequest, std::string> read_write_request(const json& value) {
    auto request = support::json_read::read_value(value, write_request_reader());
    if (!request) return support::err(std::move(request).error().message);
    return std::move(request).value();
}

}  // namespace kelo::kelo_connect::treatment_notes
