// The note write against a connector that keeps its notes: the POST goes out once, whatever it
// is answered; after an answer that leaves the note's fate open the notes read tell whether it
// was stored, and a note the connector stored is never reported as failed. Each row checks the
// reply, the POSTs the connector received and the notes it holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/kelo_connect/data_command_fixture.hpp"
#include "fakes/note_connector.hpp"

namespace kelo::kelo_connect::testing {
namespace {

using fakes::HttpReply;
using fakes::NoteConnector;
using namespace std::chrono_literals;

constexpr const char* kNoteWrite = "kelo_connect_write_appointment_treatment_note";
constexpr const char* kAppointmentNotes = "/api/v1/appointments/A7/treatment-notes";
constexpr const char* kNoteText = "Scale and polish, patient anxious";
// A text with what connectors change: a line break, a decomposed "é", "<>&", trailing blanks.
constexpr const char* kRichText = "Scale & polish <LL6>\nCafe\xCC\x81 chat  ";

// A gateway's answer after the connector took too long (504) or dropped the connection (502).
HttpReply late_gateway(int status) {
    HttpReply reply = HttpReply::text(status, "<html><body>gateway</body></html>", "text/html");
    reply.delay = 20ms;
    return reply;
}

// The reply as the command writes it: the note with its five keys, then the lists.
std::string write_result(const std::string& id, json changed_fields, json warnings, const json& sent = {{"note", kNoteText}}) {
    auto member = [&](const char* key) { return sent.contains(key) ? sent[key] : json(nullptr); };
    nlohmann::ordered_json note = {{"id", id}, {"text", member("note")}, {"date", member("date")},
                                   {"providerId", member("providerId")}, {"serviceCode", member("serviceCode")}};
    nlohmann::ordered_json result = {{"item", note}, {"changedFields", changed_fields}, {"warnings", warnings}};
    return result.dump();
}

// Reported written from the notes read after the answer.
std::string written_json(const std::string& id, const std::string& warning, const json& sent = {{"note", kNoteText}}) {
    return write_result(id, json::array(), json::array({warning}), sent);
}

std::string saved_despite(int status) {
    return "the connector answered " + std::to_string(status) + " to the write, but the note was saved";
}

// The connector's own 200 reply.
std::string stored_json(const std::string& id) { return write_result(id, json::array({"text"}), json::array()); }

constexpr const char* kMayHaveBeenSaved =
    "the note may have been saved: look at the appointment's treatment notes before writing it again";

std::string may_have_been_saved(int status) {
    return "error: server error (" + std::to_string(status) + "): " + kMayHaveBeenSaved +
           "; the connector answered: <html><body>gateway</body></html>";
}

// After a 500, 502 or 503 whose notes read shows nothing new; the connector's body follows.
std::string probably_not_saved(int status) {
    return "error: server error (" + std::to_string(status) + "): the connector answered " + std::to_string(status) +
           " to the write and the appointment's notes show no new note, so the note was probably not saved; the "
           "connector may still store it: look at the appointment's treatment notes before writing it again";
}
constexpr const char* kGatewayBody = "; the connector answered: <html><body>gateway</body></html>";

class NoteWriteAgainstAConnector : public DataCommandTest {
protected:
    std::shared_ptr<NoteConnector> connector(NoteConnector::Script script) {
        return NoteConnector::install(server_, kAppointmentNotes, std::move(script));
    }

    std::string write_note(const json& request = {{"note", kNoteText}}) {
        return call(kNoteWrite, {{"appointmentId", "A7"}, {"request", request}});
    }
};

struct Row {
    const char* name;
    NoteConnector::Script script;
    std::string expected;
    std::size_t posts;
    std::vector<std::string> held;  // the texts the connector holds afterwards
    json request = {{"note", kNoteText}};
    std::optional<std::size_t> reads = std::nullopt;
};

void check(const Row& row, const std::string& reply, const NoteConnector& connector) {
    EXPECT_EQ(reply, row.expected) << row.name;
    EXPECT_EQ(connector.posted(), row.posts) << row.name;
    EXPECT_EQ(connector.texts(), row.held) << row.name;
    if (row.reads) {
        EXPECT_EQ(connector.reads(), *row.reads) << row.name;
    }
}

TEST_F(NoteWriteAgainstAConnector, TheConnectorsAnswersAndWhatItStored) {
    const std::string note = kNoteText;
    const Row rows[] = {
        {"stored_200", {.posts = {{true, HttpReply::status_only(200)}}}, stored_json("n1"), 1, {note}},
        {"stored_then_504", {.posts = {{true, late_gateway(504)}}}, written_json("n1", saved_despite(504)), 1, {note}},
        {"stored_then_502", {.posts = {{true, late_gateway(502)}}}, written_json("n1", saved_despite(502)), 1, {note}},
        // Nothing stored, and nothing sent again: a second POST would have been stored.
        {"503_unstored", {.posts = {{false, HttpReply::status_only(503)}, {true, HttpReply::status_only(200)}}},
         probably_not_saved(503), 1, {}},
        {"502_unstored", {.posts = {{false, late_gateway(502)}, {true, HttpReply::status_only(200)}}},
         probably_not_saved(502) + kGatewayBody, 1, {}},
        {"500_unstored", {.posts = {{false, HttpReply::text(500, "db down")}}},
         probably_not_saved(500) + "; the connector answered: db down", 1, {}},
        {"502_unstored_then_stored_504", {.posts = {{false, HttpReply::status_only(502)}, {true, late_gateway(504)}}},
         probably_not_saved(502), 1, {}},
        // The connector stores after its own 503, once the notes were read: stored once.
        {"late_store_after_503", {.posts = {{.stores = true, .reply = HttpReply::status_only(503), .stores_late = true}}},
         probably_not_saved(503), 1, {note}},
        // A 504 says only that the gateway stopped waiting, whatever the notes show.
        {"504_unstored", {.posts = {{false, late_gateway(504)}}}, may_have_been_saved(504), 1, {}},
        // The read after the 502 fails, and again 250 ms later.
        {"read_after_fails", {.posts = {{true, late_gateway(502)}}, .failing_reads = {1, 2}}, may_have_been_saved(502), 1,
         {note}, {{"note", kNoteText}}, 3},
        // No list from before: a note written then cannot be told from an older one...
        {"read_before_fails_stored", {.posts = {{true, late_gateway(502)}}, .failing_reads = {0, 1}},
         may_have_been_saved(502), 1, {note}},
        // ...but a list without any note shows that nothing was stored.
        {"read_before_fails_unstored",
         {.posts = {{false, HttpReply::status_only(503)}, {true, HttpReply::status_only(200)}}, .failing_reads = {0, 1}},
         probably_not_saved(503), 1, {}},
        // The connector writes the text in words of its own: the new note is not taken for
        // this one, and nothing more is sent.
        {"trimmed_then_504",
         {.posts = {{.stores = true, .reply = late_gateway(504), .rewrite = [](const std::string& t) { return t.substr(0, t.find_last_not_of(' ') + 1); }}}},
         may_have_been_saved(504), 1, {"Scale & polish <LL6>\nCafe\xCC\x81 chat"}, {{"note", kRichText}}},
        {"crlf_then_504",
         {.posts = {{.stores = true, .reply = late_gateway(504), .rewrite = [](const std::string&) { return std::string("Scale & polish <LL6>\r\nCafe\xCC\x81 chat  "); }}}},
         may_have_been_saved(504), 1, {"Scale & polish <LL6>\r\nCafe\xCC\x81 chat  "}, {{"note", kRichText}}},
        {"nfc_then_504",
         {.posts = {{.stores = true, .reply = late_gateway(504), .rewrite = [](const std::string&) { return std::string("Scale & polish <LL6>\nCaf\xC3\xA9 chat  "); }}}},
         may_have_been_saved(504), 1, {"Scale & polish <LL6>\nCaf\xC3\xA9 chat  "}, {{"note", kRichText}}},
        {"escaped_then_502",
         {.posts = {{.stores = true, .reply = late_gateway(502), .rewrite = [](const std::string&) { return std::string("Scale &amp; polish &lt;LL6&gt;\nCafe\xCC\x81 chat  "); }}}},
         may_have_been_saved(502), 1, {"Scale &amp; polish &lt;LL6&gt;\nCafe\xCC\x81 chat  "}, {{"note", kRichText}}},
        {"cut_then_502",
         {.posts = {{.stores = true, .reply = late_gateway(502), .rewrite = [](const std::string& t) { return t.substr(0, 12); }}}},
         may_have_been_saved(502), 1, {"Scale & poli"}, {{"note", kRichText}}},
        // replace false: the connector appends the text to the note there was; no new note,
        // but a changed one.
        {"appended_then_502",
         {.posts = {{.stores = true, .reply = late_gateway(502), .appends_to = "n1"}}, .notes = {{{"id", "n1"}, {"text", "Earlier"}}}},
         may_have_been_saved(502), 1, {"Earlier\n" + note}, {{"note", kNoteText}, {"replace", false}}},
        // The connector stores the note after the gateway gave up: the read finds nothing.
        {"late_store_after_504", {.posts = {{.stores = true, .reply = late_gateway(504), .stores_late = true}}},
         may_have_been_saved(504), 1, {note}},
        // Another workstation wrote the same text for another provider while this POST failed.
        {"second_workstation_other_provider",
         {.posts = {{.stores = false, .reply = late_gateway(502), .foreign = json{{"text", kNoteText}, {"providerId", "B2"}}}}},
         may_have_been_saved(502), 1, {note}, {{"note", kNoteText}, {"providerId", "P1"}}},
        {"members_match",
         {.posts = {{true, late_gateway(504)}}},
         written_json("n1", saved_despite(504), {{"note", kNoteText}, {"providerId", "P1"}, {"serviceCode", "D1110"}, {"date", "2026-03-02"}}),
         1, {note}, {{"note", kNoteText}, {"providerId", "P1"}, {"serviceCode", "D1110"}, {"date", "2026-03-02"}}},
        {"date_written_otherwise",
         {.posts = {{.stores = true, .reply = late_gateway(504), .changes = {{"date", "2026-03-02T00:00:00"}}}}},
         may_have_been_saved(504), 1, {note}, {{"note", kNoteText}, {"date", "2026-03-02"}}},
        {"chart_item_listed_otherwise",
         {.posts = {{.stores = true, .reply = late_gateway(504), .changes = {{"chartItemId", "C9"}}}}, .lists_chart_item_ids = true},
         may_have_been_saved(504), 1, {note}, {{"note", kNoteText}, {"chartItemId", "C1"}}},
        {"chart_item_listed_the_same",
         {.posts = {{true, late_gateway(504)}}, .lists_chart_item_ids = true},
         written_json("n1", saved_despite(504)), 1, {note}, {{"note", kNoteText}, {"chartItemId", "C1"}}},
        // A 2xx that cannot be read, never re-read.
        {"200_empty", {.posts = {{true, HttpReply::json(200, "")}}},
         "error: validation error: the connector answered 200, so the note was saved, but its reply could not be read: "
         "invalid PMS treatment note write JSON: EOF while parsing a value at line 1 column 0",
         1, {note}, {{"note", kNoteText}}, 1},
        {"200_html", {.posts = {{true, HttpReply::text(200, "<html><body>Saved</body></html>", "text/html")}}},
         "error: validation error: the connector answered 200, so the note was saved, but its reply could not be read: "
         "invalid PMS treatment note write JSON: expected value at line 1 column 1",
         1, {note}, {{"note", kNoteText}}, 1},
        {"201_location_only", {.posts = {{true, [] { auto r = HttpReply::status_only(201); r.headers = {{"Location", "/n1"}}; return r; }()}}},
         std::string("error: server error (201): ") + kMayHaveBeenSaved, 1, {note}, {{"note", kNoteText}}, 1},
        // Refusals are the Part's errors, and the notes are not read again.
        {"400", {.posts = {{false, HttpReply::status_only(400)}}}, "error: validation error: Invalid request", 1, {},
         {{"note", kNoteText}}, 1},
        {"401", {.posts = {{false, HttpReply::status_only(401)}}}, "error: unauthorized", 1, {}, {{"note", kNoteText}}, 1},
        {"403", {.posts = {{false, HttpReply::status_only(403)}}},
         "error: validation error: PMS write operation is disabled or forbidden", 1, {}, {{"note", kNoteText}}, 1},
        {"404", {.posts = {{false, HttpReply::status_only(404)}}}, "error: not found", 1, {}, {{"note", kNoteText}}, 1},
    };
    for (const Row& row : rows) {
        auto notes = connector(row.script);
        const std::string reply = write_note(row.request);
        check(row, reply, *notes);
    }
}

TEST_F(NoteWriteAgainstAConnector, AnEarlierNoteWithTheSameTextIsNoProofOfTheWrite) {
    // One of them without an id.
    const std::vector<json> earlier = {{{"id", "old"}, {"text", kNoteText}}, {{"text", kNoteText}}};
    auto notes = connector({.posts = {{false, HttpReply::status_only(503)}}, .notes = earlier});
    EXPECT_EQ(write_note(), probably_not_saved(503));
    EXPECT_EQ(notes->posted(), 1u);
    EXPECT_EQ(notes->texts(), std::vector<std::string>(2, kNoteText));
}

TEST_F(NoteWriteAgainstAConnector, AnAppointmentWithMoreNotesThanAPage) {
    struct Case {
        const char* name;
        bool newest_first;
        NoteConnector::Post first;
        std::string expected;
    };
    const Case cases[] = {
        // The new note comes first on the page, past the hundred before it.
        {"newest_first_stored", true, {true, late_gateway(504)}, written_json("n151", saved_despite(504))},
        // Past the page either way: the call cannot tell.
        {"oldest_first_stored", false, {true, late_gateway(502)}, may_have_been_saved(502)},
        {"oldest_first_unstored", false, {false, late_gateway(502)}, may_have_been_saved(502)},
    };
    std::vector<json> earlier;
    for (int i = 1; i <= 150; ++i) earlier.push_back({{"id", "n" + std::to_string(i)}, {"text", "older note"}});
    for (const Case& c : cases) {
        auto notes = connector({.posts = {c.first, {true, HttpReply::status_only(200)}}, .notes = earlier, .newest_first = c.newest_first});
        EXPECT_EQ(write_note(), c.expected) << c.name;
        EXPECT_EQ(notes->posted(), 1u) << c.name;
    }
}

// The request went out and no whole answer came back (the request time-out is 1 s here): the
// notes read after it tell whether the connector stored the note. A request that never went out
// says so.
TEST_F(NoteWriteAgainstAConnector, NoAnswerAfterTheRequestWentOut) {
    auto config = config_for(server_.base_url());
    config.request_timeout = Seconds(1);
    manage(config);
    const std::string note = kNoteText;
    const std::string reset = "error sending request: Failure when receiving data from the peer";
    const std::string nothing = "error sending request: Server returned nothing (no headers, no data)";
    auto broke_off = [](const std::string& transport) {
        return "the write's connection failed before its answer came whole (" + transport + ")";
    };
    const Row rows[] = {
        {"stored_then_time_out", {.posts = {{true, HttpReply::stalled()}}},
         written_json("n1", "the write got no answer within 1 s, but the note was saved"), 1, {note}},
        {"stored_then_reset", {.posts = {{true, HttpReply::reset()}}}, written_json("n1", broke_off(reset) + ", but the note was saved"),
         1, {note}},
        {"stored_then_nothing_returned", {.posts = {{true, HttpReply::abrupt_close()}}},
         written_json("n1", broke_off(nothing) + ", but the note was saved"), 1, {note}},
        {"unstored_then_reset", {.posts = {{false, HttpReply::reset()}}},
         std::string("error: network error: ") + kMayHaveBeenSaved + "; " + broke_off(reset), 1, {}},
        {"unstored_then_time_out", {.posts = {{false, HttpReply::stalled()}}},
         std::string("error: network error: ") + kMayHaveBeenSaved + "; the write got no answer within 1 s", 1, {}},
    };
    for (const Row& row : rows) {
        auto notes = connector(row.script);
        check(row, write_note(row.request), *notes);
    }

    manage(config_for("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port())));
    EXPECT_EQ(write_note(),
              "error: network error: the note was not sent: error sending request: Couldn't connect to server (Connection refused)");
}

}  // namespace
}  // namespace kelo::kelo_connect::testing
