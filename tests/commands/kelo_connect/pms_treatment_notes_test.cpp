// The treatment-note read and write commands end to end: registry, client, fake connector.
#include <gtest/gtest.h>

#include <string>

#include "commands/kelo_connect/data_command_fixture.hpp"

namespace kelo::kelo_connect::testing {
namespace {

using fakes::HttpReply;

// Runs the read command and the write command by name through the fixture's call() and compares
// complete answer texts with the HTTP requests that the fake server recorded. A test routes
// replies for the one notes path first, then makes its calls, then looks at the requests and, in
// some tests, at the audit events. Write tests start with a GET route in place, because a write
// reads the notes before it posts. Recorded requests pile up during a test, so the loops compare
// counts taken before and after a call.
constexpr const char* kRead = "kelo_connect_get_appointment_treatment_notes";
constexpr const char* kWrite = "kelo_connect_write_appointment_treatment_note";
constexpr const char* kNotesPath = "/api/v1/appointments/A7/treatment-notes";

using TreatmentNotesCommand = DataCommandTest;

// The appointment has no notes: the reads around a write find an empty list.
class WriteTreatmentNoteCommand : public DataCommandTest {
protected:
    // This route stays in force for the whole test, so the read before a POST and the read after a
    // 5xx both find nothing. That is what leads to the "show no new note" wording in the 502 and
    // 503 cases.
    WriteTreatmentNoteCommand() { server_.route("GET", kNotesPath, HttpReply::json(200, R"({"items":[]})")); }

    // Filters by method so that the GETs a write makes around its POST do not disturb the count.
    // The order of arrival is kept.
    std::vector<fakes::RecordedRequest> posts() const {
        std::vector<fakes::RecordedRequest> out;
        for (auto& r : server_.requests()) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }
};

// The key "ignored" is unknown to the command and must be absent from kSentBody: the request is
// rebuilt from known fields, not passed through.
const json kRequest = {{"note", "Scale and polish, patient anxious"}, {"replace", false}, {"ignored", "x"}};
// The body is compared as text, so key order counts, and the five options that kRequest leaves out
// must be sent as explicit nulls.
constexpr const char* kSentBody =
    R"({"note":"Scale and polish, patient anxious","replace":false,"chartItemId":null,"providerId":null,)"
    R"("serviceCode":null,"date":null,"allowAllTreatmentNoteServices":null})";

TEST_F(TreatmentNotesCommand, LimitsAndTheirOrder) {
    // The number in "text" is deliberate: a field of the wrong type reads as null, like an absent
    // one, and does not fail the page.
    server_.route("GET", kNotesPath, HttpReply::json(200, R"({"items": [{"id": "n1", "text": 5}], "limit": 50})"));
    struct Case {
        json args;
        const char* expected;
        const char* query;  // nullptr: nothing sent
    };
    // The limit here comes from the server's reply, not from the argument: the call with limit 1
    // sends limit=1 and still answers 50.
    const char* kPage =
        R"({"items":[{"id":"n1","text":null,"date":null,"providerId":null,"serviceCode":null}],"limit":50,"nextCursor":null,"warnings":[]})";
    // Both ends of the range, 1 and 100, pass, and their neighbours 0 and 101 are refused. With no
    // limit given, 50 is sent. The last case is wrong in both arguments and answers about the id,
    // which fixes the order of the two checks.
    const Case cases[] = {
        {{{"appointmentId", " A7 "}}, kPage, "limit=50"},
        {{{"appointmentId", "A7"}, {"limit", 1}}, kPage, "limit=1"},
        {{{"appointmentId", "A7"}, {"limit", 100}}, kPage, "limit=100"},
        {{{"appointmentId", "A7"}, {"limit", 0}}, "error: validation error: limit must be between 1 and 100", nullptr},
        {{{"appointmentId", "A7"}, {"limit", -5}}, "error: validation error: limit must be between 1 and 100", nullptr},
        {{{"appointmentId", "A7"}, {"limit", 101}}, "error: validation error: limit must be between 1 and 100", nullptr},
        {{{"appointmentId", "  "}, {"limit", 0}}, "error: appointmentId is required", nullptr},
    };
    for (const Case& c : cases) {
        const std::size_t before = server_.request_count();
        EXPECT_EQ(call(kRead, c.args), c.expected) << c.args.dump();
        const auto requests = server_.requests();
        if (c.query == nullptr) {
            // A refused argument must stop the command before it reaches the network.
            EXPECT_EQ(requests.size(), before) << c.args.dump();
        } else {
            // A fatal check, because back() on the next line needs at least one request.
            ASSERT_EQ(requests.size(), before + 1) << c.args.dump();
            EXPECT_EQ(requests.back().query(), c.query);
        }
    }
    const auto audited = audits();
    // Seven calls were made and three passed the argument checks, so a refused call leaves no
    // audit event. The first one shows the trimmed id and the limit of 50 that was filled in.
    ASSERT_EQ(audited.size(), 3u);
    EXPECT_EQ(audited[0].field("op"), "getAppointmentTreatmentNotes");
    EXPECT_EQ(audited[0].field("params"), R"(("A7", 50))");
}

TEST_F(TreatmentNotesCommand, RepliesBecomePagesOrErrorTexts) {
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;
        const char* expected;
    };
    // Valid JSON of the wrong shape is a validation error, while a bad status keeps its number.
    // With an empty body, a 403 gets the text "request failed" but a 502 ends right after the
    // colon.
    const Case cases[] = {
        {"array_reply", {HttpReply::json(200, "[]")}, "error: validation error: PMS treatment notes response must be an object"},
        {"bad_request", {HttpReply::text(400, "nope")}, "error: server error (400): nope"},
        {"forbidden_empty", {HttpReply::status_only(403)}, "error: server error (403): request failed"},
        {"server_error_twice", {HttpReply::status_only(502)}, "error: server error (502): "},
    };
    for (const Case& c : cases) {
        // Routed anew for each case, so that the call is answered by the case's own reply.
        server_.route("GET", kNotesPath, c.replies);
        EXPECT_EQ(call(kRead, {{"appointmentId", "A7"}}), c.expected) << c.name;
    }
}

TEST_F(WriteTreatmentNoteCommand, PostsAllSevenKeysAndNeverLogsTheNote) {
    // The reply carries just "id", "text" and "changedFields"; the answer below still has the full
    // set of keys, with null for the absent item fields and an empty warnings list.
    server_.route("POST", kNotesPath,
                  HttpReply::json(200, R"({"item": {"id": "n9", "text": "Scale and polish, patient anxious"}, "changedFields": ["text"]})"));
    EXPECT_EQ(call(kWrite, {{"appointmentId", " A7 "}, {"request", kRequest}}),
              R"({"item":{"id":"n9","text":"Scale and polish, patient anxious","date":null,"providerId":null,)"
              R"("serviceCode":null},"changedFields":["text"],"warnings":[]})");
    // The notes are read first, so that a 5xx to the write can be checked against them.
    const auto requests = server_.requests();
    // Two requests and no third: after a 200 the notes are not read again. The check is fatal
    // because the lines below index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // The write's own read asks for 100 notes, the largest limit the read command accepts, not its
    // usual 50.
    EXPECT_EQ(requests[0].query(), "limit=100");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, kSentBody);
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Accept"), "application/json");

    const auto audited = audits();
    // One event for two requests: the read inside a write is not audited separately. The params
    // hold the id alone, which keeps the note's text out of the audit.
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0].field("op"), "writeAppointmentTreatmentNote");
    EXPECT_EQ(audited[0].field("params"), R"("A7")");
    // "anxious" is a word from the note. The search covers all captured events, not just the
    // audit.
    for (const auto& e : log_->events()) EXPECT_EQ(e.all_text().find("anxious"), std::string::npos) << e.all_text();
}

TEST_F(WriteTreatmentNoteCommand, ArgumentsAreReadBeforeTheIdIsChecked) {
    // Both arguments are wrong here, a blank id and a string for "replace". The answer names the
    // request, so it is parsed before the id is looked at.
    const std::string bad_request = call(kWrite, {{"appointmentId", " "}, {"request", {{"note", "n"}, {"replace", "true"}}}});
    EXPECT_EQ(bad_request,
              "error: invalid args `request` for command `kelo_connect_write_appointment_treatment_note`: "
              "invalid type: string \"true\", expected a boolean");
    const std::string no_request = call(kWrite, {{"appointmentId", "A7"}});
    // rfind with position 0 tests for a prefix, which leaves the end of the message open.
    EXPECT_EQ(no_request.rfind("error: invalid args `request` for command `kelo_connect_write_appointment_treatment_note`: ", 0), 0u)
        << no_request;
    EXPECT_EQ(call(kWrite, {{"appointmentId", " "}, {"request", kRequest}}), "error: appointmentId is required");
    // None of the three calls sent anything, not even the GET that comes before a POST.
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(audits().empty());
}

TEST_F(WriteTreatmentNoteCommand, StatusesFollowTheWriteRules) {
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;
        const char* expected;
        std::size_t posts;
    };
    // A 403 hides the connector's message and a 400 passes it on, or says "Invalid request" when
    // there is none. A 201 is not taken as success: the note may exist, so the answer warns
    // against writing again. After a 5xx the answer rests on the second read. A 200 with an
    // unreadable body still says that the note was saved, and a null item under 200 is a success
    // with null fields.
    const Case cases[] = {
        {"forbidden", {HttpReply::json(403, R"({"message": "ignored"})")},
         "error: validation error: PMS write operation is disabled or forbidden", 1},
        {"bad_request_message", {HttpReply::json(400, R"({"message": "service does not take notes"})")},
         "error: validation error: service does not take notes", 1},
        {"bad_request_empty", {HttpReply::status_only(400)}, "error: validation error: Invalid request", 1},
        {"conflict_empty", {HttpReply::status_only(409)}, "error: server error (409): request failed", 1},
        {"created_may_be_saved", {HttpReply::json(201, R"({"item": null})")},
         "error: server error (201): the note may have been saved: look at the appointment's treatment notes before "
         R"(writing it again; the connector answered: {"item": null})", 1},
        {"bad_gateway", {HttpReply::status_only(502)},
         "error: server error (502): the connector answered 502 to the write and the appointment's notes show no new "
         "note, so the note was probably not saved; the connector may still store it: look at the appointment's "
         "treatment notes before writing it again", 1},
        {"busy", {HttpReply::text(503, "first"), HttpReply::text(503, "second")},
         "error: server error (503): the connector answered 503 to the write and the appointment's notes show no new "
         "note, so the note was probably not saved; the connector may still store it: look at the appointment's "
         "treatment notes before writing it again; the connector answered: first", 1},
        {"not_an_object", {HttpReply::json(200, "[]")},
         "error: validation error: the connector answered 200, so the note was saved, but its reply could not be read: "
         "PMS treatment note write response must be an object", 1},
        {"null_item", {HttpReply::json(200, R"({"item": null})")},
         R"({"item":{"id":null,"text":null,"date":null,"providerId":null,"serviceCode":null},"changedFields":[],"warnings":[]})", 1},
    };
    for (const Case& c : cases) {
        server_.route("POST", kNotesPath, c.replies);
        const std::size_t before = posts().size();
        EXPECT_EQ(call(kWrite, {{"appointmentId", "A7"}, {"request", kRequest}}), c.expected) << c.name;
        // The difference is used because posts from earlier cases are still recorded. In "busy" a
        // repeated POST would make it 2.
        EXPECT_EQ(posts().size() - before, c.posts) << c.name;
    }
}

// A server error is not sent again: the notes are read 250 ms after it.
TEST_F(WriteTreatmentNoteCommand, AServerErrorIsFollowedByAReadNotASecondPost) {
    // The second reply is a success left waiting: a repeated POST would take it, and the answer
    // would no longer begin with the 503 error.
    server_.route("POST", kNotesPath, {HttpReply::status_only(503), HttpReply::json(200, R"({"changedFields": ["text"]})")});
    EXPECT_EQ(call(kWrite, {{"appointmentId", "A7"}, {"request", kRequest}}).rfind("error: server error (503): ", 0), 0u);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, kSentBody);
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(gap(requests[1], requests[2]), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace kelo::kelo_connect::testing
