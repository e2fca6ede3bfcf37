// The appointment search and single read end to end: registry, client, fake connector.
#include <gtest/gtest.h>

#include <string>

#include "commands/kelo_connect/data_command_fixture.hpp"

namespace kelo::kelo_connect::testing {
namespace {

using fakes::HttpReply;

// Sends the appointment search and the single read through the command registry and a real client
// to a fake HTTP server. Each test sets the server's answers with route, runs the command through
// call, which returns JSON text or "error: " and a message, and then looks at what the server
// received and what was logged. Requests and audit events pile up during a test, so tables of
// cases compare counts from before and after a call.
constexpr const char* kSearch = "kelo_connect_search_appointments";
constexpr const char* kGet = "kelo_connect_get_appointment";

using SearchCommand = DataCommandTest;
using GetAppointmentCommand = DataCommandTest;

TEST_F(SearchCommand, SendsTheTextsAsReceived) {
    server_.route("GET", "/api/v1/appointments", HttpReply::json(200, R"({"items": [], "limit": 50})"));
    struct Case {
        const char* name;
        json args;
        // The query as sent: a missing from or to is filled with the date, a missing limit becomes
        // 50, and a null argument is left out.
        const char* query;
        // The audited tuple holds date, from, to, time, provider and limit as they were given,
        // with the default limit but without the dates filled in. Status does not appear in it.
        const char* params;
    };
    // In the fourth row from is given and to is not, so from stays 2026-05-01 and to becomes the
    // date, 2026-05-28. The row with a blank shows that a value which passes validation is still
    // sent untrimmed, the blank encoded as a plus sign.
    const Case cases[] = {
        {"no_arguments", json::object(), "limit=50", "(None, None, None, None, None, 50)"},
        {"only_a_date", {{"date", "2026-05-28"}}, "date=2026-05-28&from=2026-05-28&to=2026-05-28&limit=50",
         R"((Some("2026-05-28"), None, None, None, None, 50))"},
        {"date_with_a_blank", {{"date", " 2026-05-28"}}, "date=+2026-05-28&from=+2026-05-28&to=+2026-05-28&limit=50",
         R"((Some(" 2026-05-28"), None, None, None, None, 50))"},
        {"from_only_takes_the_date_as_to", {{"from", "2026-05-01"}, {"date", "2026-05-28"}, {"status", 2}},
         "date=2026-05-28&from=2026-05-01&to=2026-05-28&status=2&limit=50",
         R"((Some("2026-05-28"), Some("2026-05-01"), None, None, None, 50))"},
        {"all_filters_in_wire_order",
         {{"limit", 200}, {"status", -1}, {"provider", "DR-1.a_2"}, {"time", "09:15:00"}, {"to", "2026-05-31"},
          {"from", "2026-05-01"}, {"date", nullptr}},
         "time=09%3A15%3A00&from=2026-05-01&to=2026-05-31&provider=DR-1.a_2&status=-1&limit=200",
         R"((None, Some("2026-05-01"), Some("2026-05-31"), Some("09:15:00"), Some("DR-1.a_2"), 200))"},
    };
    for (const Case& c : cases) {
        // Each row adds one request and one audit event, so one count serves as the baseline for
        // both.
        const std::size_t before = server_.request_count();
        EXPECT_EQ(call(kSearch, c.args), R"({"items":[],"limit":50})") << c.name;
        const auto requests = server_.requests();
        // Stops the test if nothing was sent, because back() would then give an earlier row's
        // request or read an empty list.
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        EXPECT_EQ(requests.back().query(), c.query) << c.name;
        const auto audited = audits();
        ASSERT_EQ(audited.size(), before + 1) << c.name;
        EXPECT_EQ(audited.back().field("op"), "searchAppointments");
        EXPECT_EQ(audited.back().field("params"), c.params) << c.name;
    }
}

TEST_F(SearchCommand, RefusedQueriesSendAndAuditNothing) {
    struct Case {
        json args;
        const char* expected;
    };
    // The first row is wrong twice and shows that the limit is checked before the date. Ranges are
    // checked after the date has filled a missing end: date 2026-05-28 with from 2026-04-18 spans
    // 40 days, and date 2026-05-28 with to 2026-05-01 runs backwards. From 2026-05-01 to
    // 2026-06-01 is 31 days, one too many.
    const Case cases[] = {
        {{{"limit", 201}, {"date", "bad"}}, "error: validation error: limit must be between 1 and 200"},
        {{{"date", "2026-02-30"}}, "error: validation error: 'date' must be YYYY-MM-DD (e.g. 2026-05-28)"},
        {{{"time", "09:15"}}, "error: validation error: 'time' must be HH:mm:ss (e.g. 09:15:00)"},
        {{{"from", ""}}, "error: validation error: 'from' must be YYYY-MM-DD (e.g. 2026-05-28)"},
        {{{"from", "2026-05-02"}, {"to", "2026-05-01"}}, "error: validation error: 'to' must be on or after 'from'"},
        {{{"from", "2026-05-01"}, {"to", "2026-06-01"}}, "error: validation error: date range must not exceed 30 days"},
        {{{"date", "2026-05-28"}, {"to", "2026-05-01"}}, "error: validation error: 'to' must be on or after 'from'"},
        {{{"date", "2026-05-28"}, {"from", "2026-04-18"}}, "error: validation error: date range must not exceed 30 days"},
        {{{"provider", " DR1"}}, "error: validation error: provider code must be 1-32 alphanumeric characters (._- allowed)"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(kSearch, c.args), c.expected) << c.args.dump();
    // Values of the wrong JSON type fail in decoding, before the validation above. Only the common
    // start is compared, as the rest depends on the argument.
    for (const json& args : {json{{"status", 1.5}}, json{{"date", 20260528}}, json{{"limit", "50"}}}) {
        const std::string out = call(kSearch, args);
        EXPECT_EQ(out.rfind("error: invalid args `", 0), 0u) << out;
    }
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(audits().empty());
}

TEST_F(SearchCommand, BadRequestIsAServerErrorWithTheWholeBody) {
    const std::string body = R"({"title": "Bad", "message": "no such provider"})";
    server_.route("GET", "/api/v1/appointments", HttpReply::json(400, body));
    // The search passes on the status and the raw body, where the single read would pick out the
    // message. The count below shows that a 400 is not retried.
    EXPECT_EQ(call(kSearch), "error: server error (400): " + body);
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(SearchCommand, MalformedPageWarnsWithoutTheBody) {
    // The list and the outer object are never closed, so parsing fails after the patient's name
    // has been received.
    server_.route("GET", "/api/v1/appointments", HttpReply::json(200, R"({"items": [{"patient": "Ann Secret"})"));
    const std::string out = call(kSearch);
    // The parser's own description follows this prefix and is left out of the comparison.
    EXPECT_EQ(out.rfind("error: validation error: invalid response JSON: ", 0), 0u) << out;
    const auto warnings = log_->with_target("kelo_lib::kelo_connect::debug_log");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("file"), "kelo-connect-appointments-last.json");
    // Looks through all captured events, not just the warning, since patient data must not reach
    // the log by another way.
    for (const auto& e : log_->events()) EXPECT_EQ(e.all_text().find("Ann Secret"), std::string::npos) << e.all_text();
}

TEST_F(GetAppointmentCommand, TrimsTheIdAndNormalisesTheReply) {
    // The route exists for the trimmed id alone, so a request that kept the blanks would not match
    // it.
    server_.route("GET", "/api/v1/appointments/A7",
                  HttpReply::json(200, R"({"id": 7, "date": "2026-05-28", "time": {"Hours": 9, "Minutes": 5}, "length": "30"})"));
    // The numeric id becomes a "persisted" text, 9 hours and 5 minutes are joined to the date as
    // T09:05:00, and the length "30" becomes a number.
    EXPECT_EQ(call(kGet, {{"appointmentId", "  A7 "}}),
              R"({"id":{"persisted":"7"},"date":"2026-05-28T09:05:00","time":{"Hours":9,"Minutes":5},"length":30})");
    const auto audited = audits();
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0].field("op"), "getAppointment");
    EXPECT_EQ(audited[0].field("params"), R"("A7")");
}

TEST_F(GetAppointmentCommand, RepliesBecomeRecordsOrErrorTexts) {
    struct Case {
        const char* name;
        // Served in order, one for each request, so a second entry is reached only if the client
        // tries again.
        std::vector<HttpReply> replies;
        const char* expected;
        std::size_t requests;
    };
    // For a 400 the text comes from the body's message, from a bare JSON string, or from a fixed
    // phrase when the body is empty. The 404 row has a good answer waiting that a retry would have
    // fetched, while the 503 is tried once more and succeeds.
    const Case cases[] = {
        {"bad_request_message", {HttpReply::json(400, R"({"title": "Bad", "message": "no such appointment"})")},
         "error: validation error: no such appointment", 1},
        {"bad_request_json_string", {HttpReply::json(400, R"("gone")")}, "error: validation error: gone", 1},
        {"bad_request_empty", {HttpReply::status_only(400)}, "error: validation error: Invalid request", 1},
        {"not_found_is_not_retried", {HttpReply::status_only(404), HttpReply::json(200, "{}")}, "error: not found", 1},
        {"server_error_then_appointment", {HttpReply::text(503, "busy"), HttpReply::json(200, R"({"status": 2})")},
         R"({"status":2})", 2},
        {"not_an_object", {HttpReply::json(200, "[]")}, "error: validation error: appointment response must be an object", 1},
    };
    for (const Case& c : cases) {
        server_.route("GET", "/api/v1/appointments/A7", c.replies);
        const std::size_t before = server_.request_count();
        EXPECT_EQ(call(kGet, {{"appointmentId", "A7"}}), c.expected) << c.name;
        // The difference is needed because the server keeps counting across the rows.
        EXPECT_EQ(server_.request_count() - before, c.requests) << c.name;
    }
}

TEST_F(GetAppointmentCommand, RefusedIdsSendNothing) {
    // U+3000 is the ideographic space: trimming covers it as well as the ASCII blanks, so nothing
    // is left of this id.
    EXPECT_EQ(call(kGet, {{"appointmentId", " \u3000 "}}), "error: appointmentId is required");
    // Trimmed to a single dot, which as a path segment means the current directory, so the URL
    // could end up naming another resource.
    EXPECT_EQ(call(kGet, {{"appointmentId", " . "}}), "error: validation error: id must not be \".\" or \"..\"");
    // A null id fails in decoding, unlike the search's optional date, where null counts as absent.
    const std::string null_id = call(kGet, {{"appointmentId", nullptr}});
    EXPECT_EQ(null_id.rfind("error: invalid args `appointmentId` for command `kelo_connect_get_appointment`: ", 0), 0u)
        << null_id;
    EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace kelo::kelo_connect::testing
