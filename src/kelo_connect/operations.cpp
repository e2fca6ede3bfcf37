// The connector operations: one attempt each, from building the address to reading the reply.
#include "kelo_connect/client.hpp"

#include "kelo_connect/list_reply.hpp"
#include "kelo_connect/replies.hpp"
#include "kelo_connect/reply_json.hpp"
#include "kelo_connect/urls.hpp"
#include "support/json.hpp"

namespace kelo::kelo_connect {

namespace {

// One answer of any status that came back, with its body as text. A failed send yields no
// TextReply, so a status found here was given by the other side.
struct TextReply {
    std::uint16_t status = 0;
    std::string body;  // decoded, read whole before the status is looked at
    support::SecretHold sent_credentials;  // the reply's, kept while texts are worded from the body
};

// Assigns the whole header list with Accept alone. A request with a body adds its Content-Type
// afterwards, as the POST of a note does.
http::Request json_request(std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{"Accept", "application/json"}};
    return request;
}

// Sends the request within the snapshot's bound and reads the body as text.
runtime::Task<support::Result<TextReply, http::Error>> send_for_text(const KeloConnectSnapshot& snapshot,
                                                                     http::Request request) {
    // Each request sent through here takes its time bound from the snapshot, replacing any bound
    // the caller had put on the request itself.
    request.ends_within = snapshot.within;
    auto reply = co_await snapshot.http->send(std::move(request));
    // The transport's error is handed on as it is, not yet worded as a KeloConnectError, because
    // post_treatment_note reports the http::Error itself beside its outcome.
    if (!reply) co_return support::err(std::move(reply).error());
    TextReply text;
    text.status = reply->status;
    text.sent_credentials = reply->sent_credentials;
    const auto content_type = reply->header("Content-Type");
    // The Content-Type guides the decoding. A reply without one is still decoded, with nullopt in
    // its place.
    text.body = client::decode_body(reply->body,
                                    content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
    co_return text;
}

// The same, a failure to send or to read being Network.
runtime::Task<ConnectResult<TextReply>> send_text(const KeloConnectSnapshot& snapshot, http::Request request) {
    // Of the transport's error only the message is kept here. That is enough for the reads, which
    // report a failure and have no use for how far the request got.
    auto reply = co_await send_for_text(snapshot, std::move(request));
    if (!reply) co_return support::err(KeloConnectError::network(reply.error().message));
    co_return std::move(reply).value();
}

// GET of a record address with its query, mapped by the operation's rules, read by `parse`.
template <class T, class Parse>
runtime::Task<ConnectResult<T>> get_record(KeloConnectSnapshot snapshot, ConnectResult<std::string> url,
                                           client::QueryPairs query, client::StatusRules rules, Parse parse) {
    // Callers pass the address as an unchecked result, and a failed one ends the read here with
    // its own error before anything is sent. The snapshot is taken by value because the sending
    // coroutines hold it by reference while they are awaited, so it has to live in this frame.
    KELO_CO_TRY(address, std::move(url));
    // Without pairs the address is used exactly as built, which is the case for a patient's detail
    // and for a single appointment.
    if (!query.empty()) {
        auto with_query = client::with_query(address, query);
        // An address that cannot take the query is reported as a Network error too, although no
        // request was sent.
        if (!with_query) co_return support::err(KeloConnectError::network("error building request: invalid URL"));
        address = std::move(*with_query);
    }
    http::Request request = json_request("GET", std::move(address));
    KELO_CO_TRY(reply, co_await send_text(snapshot, std::move(request)));
    // Only 200 reaches the parser. Another success such as 204 goes through the status rules like
    // a 404 does, so a parser is not given the body of any other status.
    if (reply.status != 200) co_return support::err(client::error_for_status(reply.status, reply.body, rules));
    co_return parse(reply.body);
}

}  // namespace

runtime::Task<ConnectResult<SystemMetadata>> KeloConnectClient::system_metadata(KeloConnectSnapshot snapshot) {
    auto metadata = co_await generated::get_system_metadata(snapshot.http, snapshot.base_url);
    // The generated call has an error type of its own, so its failures are mapped here and not by
    // the status rules that get_record applies.
    if (!metadata) co_return support::err(client::map_generated_error(metadata.error()));
    co_return std::move(metadata).value();
}

runtime::Task<ConnectResult<patients::PatientDetail>> KeloConnectClient::get_patient_detail(KeloConnectSnapshot snapshot,
                                                                                            std::string patient_id) {
    // The address is built in a statement of its own because the next call moves the snapshot.
    // Arguments have no fixed order of evaluation, so reading base_url within that call could find
    // a moved-from string.
    auto url = client::patient_url(snapshot.base_url, patient_id, "detail");
    co_return co_await get_record<patients::PatientDetail>(std::move(snapshot), std::move(url), {}, client::kReadRules,
                                                          &patients::parse_patient_detail);
}

runtime::Task<ConnectResult<patients::PatientAppointmentPage>> KeloConnectClient::get_patient_appointments(
    KeloConnectSnapshot snapshot, std::string patient_id, std::int32_t limit, std::optional<std::string> sort_by,
    std::optional<std::string> sort_direction, std::optional<bool> active_only) {
    auto url = client::patient_url(snapshot.base_url, patient_id, "appointments");
    client::QueryPairs query{{"limit", std::to_string(limit)}};
    // The optional settings are sent only when set, so the connector's own defaults hold
    // otherwise. activeOnly has three states: unset sends nothing, while false sends
    // "activeOnly=false".
    if (sort_by) query.emplace_back("sortBy", *sort_by);
    if (sort_direction) query.emplace_back("sortDirection", *sort_direction);
    if (active_only) query.emplace_back("activeOnly", *active_only ? "true" : "false");
    co_return co_await get_record<patients::PatientAppointmentPage>(
        std::move(snapshot), std::move(url), std::move(query), client::kReadRules,
        &patients::parse_patient_appointment_page);
}

runtime::Task<ConnectResult<appointments::AppointmentPage>> KeloConnectClient::search_appointments(
    KeloConnectSnapshot snapshot, validation::AppointmentSearchQuery query) {
    // The search address is the base text with the path appended as text, not built by segments.
    ConnectResult<std::string> url = snapshot.base_url + "/api/v1/appointments";
    client::QueryPairs pairs;
    // The table points into query, which is this coroutine's own parameter and outlives the loop.
    // Its order is the order of the pairs: a search with a date of 2026-03-04, a status of 2 and a
    // limit of 20 gives date, status, limit.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"date", &query.date}, {"time", &query.time}, {"from", &query.from}, {"to", &query.to}, {"provider", &query.provider}};
    for (const auto& [key, value] : texts) {
        // The test is whether a value is present, not whether it is empty: a present but empty
        // text is still sent as its key with an empty value.
        if (*value) pairs.emplace_back(key, **value);
    }
    if (query.status) pairs.emplace_back("status", std::to_string(*query.status));
    pairs.emplace_back("limit", std::to_string(query.limit));
    co_return co_await get_record<appointments::AppointmentPage>(std::move(snapshot), std::move(url), std::move(pairs),
                                                                client::kReadRules,
                                                                &appointments::parse_appointment_page);
}

runtime::Task<ConnectResult<appointments::Appointment>> KeloConnectClient::get_appointment(KeloConnectSnapshot snapshot,
                                                                                           std::string appointment_id) {
    auto url = client::appointment_url(snapshot.base_url, appointment_id, "");
    // The single appointment is mapped by kAppointmentRules, where the other reads of this kind
    // use kReadRules.
    co_return co_await get_record<appointments::Appointment>(std::move(snapshot), std::move(url), {},
                                                            client::kAppointmentRules,
                                                            &appointments::parse_appointment_response);
}

runtime::Task<ConnectResult<treatment_notes::TreatmentNotePage>> KeloConnectClient::get_appointment_treatment_notes(
    KeloConnectSnapshot snapshot, std::string appointment_id, std::int32_t limit) {
    auto url = client::appointment_url(snapshot.base_url, appointment_id, "treatment-notes");
    client::QueryPairs query{{"limit", std::to_string(limit)}};
    co_return co_await get_record<treatment_notes::TreatmentNotePage>(
        std::move(snapshot), std::move(url), std::move(query), client::kReadRules,
        &treatment_notes::parse_treatment_notes_response);
}

// Sends the same request as get_appointment_treatment_notes, but also collects the keys of each
// listed element in the same pass over the body, for a caller that compares notes.
runtime::Task<ConnectResult<ListedNotes>> KeloConnectClient::get_listed_treatment_notes(KeloConnectSnapshot snapshot,
                                                                                        std::string appointment_id,
                                                                                        std::int32_t limit) {
    auto url = client::appointment_url(snapshot.base_url, appointment_id, "treatment-notes");
    client::QueryPairs query{{"limit", std::to_string(limit)}};
    auto parse = [](std::string_view body) -> ConnectResult<ListedNotes> {
        std::vector<treatment_notes::NoteKeys> keys;
        // The keys are taken from the raw JSON element as the reader hands it over. The second
        // callback empties the list, so that keys gathered before the reader starts the items
        // afresh do not stay behind.
        const list_reply::ItemSink also{[&](const nlohmann::json& item) { keys.push_back(treatment_notes::read_note_keys(item)); },
                                        [&] { keys.clear(); }};
        KELO_TRY(read, treatment_notes::parse_treatment_notes_response_with(body, also));
        // The keys are complete only once the parse has returned, so they are moved out after it.
        // Whether a next cursor was given travels beside the page, since a page drops a cursor it
        // cannot use while the list may still go on.
        return ListedNotes{std::move(read.page), std::move(keys), read.next_cursor_given};
    };
    co_return co_await get_record<ListedNotes>(std::move(snapshot), std::move(url), std::move(query), client::kReadRules,
                                               parse);
}

runtime::Task<ConnectResult<treatment_notes::TreatmentNoteWriteResult>> KeloConnectClient::write_appointment_treatment_note(
    KeloConnectSnapshot snapshot, std::string appointment_id, treatment_notes::WritePmsTreatmentNoteRequest request) {
    // Keeps only the outcome. A caller that must know the status, the body or the transport's
    // error to judge whether the note was stored calls post_treatment_note.
    NotePostAnswer answer = co_await post_treatment_note(std::move(snapshot), std::move(appointment_id), std::move(request));
    co_return std::move(answer.outcome);
}

// Sends the POST once and reports what came of it next to the outcome. A status of 0 means that no
// answer was read: with a transport error the send failed, without one the address could not be
// built and nothing went out.
runtime::Task<NotePostAnswer> KeloConnectClient::post_treatment_note(KeloConnectSnapshot snapshot, std::string appointment_id,
                                                                     treatment_notes::WritePmsTreatmentNoteRequest request) {
    auto url = client::appointment_url(snapshot.base_url, appointment_id, "treatment-notes");
    if (!url) co_return NotePostAnswer{support::err(std::move(url).error()), {}, 0, {}, std::nullopt, {}};
    http::Request post = json_request("POST", std::move(*url));
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = support::dump_compact(request.to_json());
    auto reply = co_await send_for_text(snapshot, std::move(post));
    if (!reply) {
        // The outcome is worded first, since the next statement moves the transport's error into
        // the answer.
        auto outcome = support::err(KeloConnectError::network(reply.error().message));
        co_return NotePostAnswer{std::move(outcome), {}, 0, {}, std::move(reply).error(), {}};
    }
    if (reply->status != 200) {
        // The error text is made from the body before the body is moved into the answer. Any
        // status but 200 ends here, 201 included, and the status is kept so that the caller can
        // tell a refusal from an answer that leaves the write open.
        auto outcome = support::err(client::error_for_status(reply->status, reply->body, client::kWriteRules));
        co_return NotePostAnswer{std::move(outcome), {}, reply->status, std::move(reply->body), std::nullopt,
                                 reply->sent_credentials};
    }
    auto read = treatment_notes::parse_treatment_note_write_response_with_keys(reply->body);
    if (!read) {
        // The outcome is an error although the status stays 200, which lets the caller say that
        // the note was saved and only the reply could not be read.
        co_return NotePostAnswer{support::err(std::move(read).error()), {}, reply->status, std::move(reply->body),
                                 std::nullopt, reply->sent_credentials};
    }
    co_return NotePostAnswer{std::move(read->result), std::move(read->item_keys), reply->status, std::move(reply->body),
                             std::nullopt, reply->sent_credentials};
}

}  // namespace kelo::kelo_connect
