// The two patient commands end to end: registry, client, fake connector.
#include <gtest/gtest.h>

#include <string>

#include "commands/kelo_connect/data_command_fixture.hpp"

namespace kelo::kelo_connect::testing {
namespace {

using fakes::HttpReply;

// The exact text of both names matters: the argument-error tests spell the detail command's name
// out again inside their expected messages, so a rename has to change those literals too.
constexpr const char* kDetail = "kelo_connect_get_patient_detail";
constexpr const char* kAppointments = "kelo_connect_get_patient_appointments";

using PatientDetailCommand = DataCommandTest;
using PatientAppointmentsCommand = DataCommandTest;

// Follows one id through every stage. The padded `  P/17<tab>` is trimmed to `P/17`, and its slash
// is then percent-encoded as `%2F`, so it stays inside one path segment instead of splitting the
// route in two.
TEST_F(PatientDetailCommand, TrimsTheIdAuditsItAndWritesTheRecord) {
    server_.route("GET", "/api/v1/patients/P%2F17/detail",
                  HttpReply::json(200, R"({"summary": {"id": 17, "firstName": "Ann", "secret": 1}, "recalls": [{"z": 1, "a": 2}]})"));
    // The reply is reshaped, not passed through: the numeric id 17 becomes an object holding the
    // string "17", `secret` is dropped, and the keys of the recall come out sorted, `a` before
    // `z`.
    EXPECT_EQ(call(kDetail, {{"patientId", "  P/17\t"}}),
              R"({"summary":{"id":{"persisted":"17"},"firstName":"Ann"},"recalls":[{"a":2,"z":1}]})");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    const auto audited = audits();
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0].level, log::Level::Info);
    EXPECT_EQ(audited[0].message, "");
    // Pinning the count makes an additional audit field fail here, not just a wrong value in the
    // two checked below.
    ASSERT_EQ(audited[0].fields.size(), 2u);
    EXPECT_EQ(audited[0].field("op"), "getPatientDetail");
    // The audit holds the trimmed id, in quotes but not percent-encoded. With a single parameter
    // there are no surrounding parentheses, unlike the appointments command.
    EXPECT_EQ(audited[0].field("params"), R"("P/17")");
}

TEST_F(PatientDetailCommand, RefusedCallsSendAndAuditNothing) {
    EXPECT_EQ(call(kDetail, {{"patientId", "   "}}), "error: patientId is required");
    const std::string missing = call(kDetail);
    // `rfind(prefix, 0) == 0` is a starts-with test. Whatever follows the last colon is left open,
    // so a missing id and a numeric id can share one expected prefix.
    EXPECT_EQ(missing.rfind("error: invalid args `patientId` for command `kelo_connect_get_patient_detail`: ", 0), 0u) << missing;
    const std::string number = call(kDetail, {{"patientId", 17}});
    EXPECT_EQ(number.rfind("error: invalid args `patientId` for command `kelo_connect_get_patient_detail`: ", 0), 0u) << number;
    // This id is not blank, so it passes the required check and is refused later, when the address
    // is built. As a path segment, `..` would climb out of `/patients/`.
    EXPECT_EQ(call(kDetail, {{"patientId", ".."}}), "error: validation error: id must not be \".\" or \"..\"");
    EXPECT_EQ(server_.request_count(), 0u);
    // Only the call that passed its checks is audited, even though its address was refused.
    EXPECT_EQ(audits().size(), 1u);
}

TEST_F(PatientDetailCommand, RepliesBecomeRecordsOrErrorTexts) {
    struct Case {
        const char* name;
        // Handed out one per request. A single reply serves repeated requests, which is how
        // `503_empty_twice` gets two answers from one entry.
        std::vector<HttpReply> replies;
        std::string expected;
        std::size_t requests;
    };
    // The 500 and 503 replies are tried once more, and the second answer decides the result:
    // `two_503` reports "still busy", not "busy". The 4xx replies and the 204 are final after one
    // request. An empty 403 or 204 gets the text "request failed", while a 503 that stays empty
    // leaves nothing after the colon. A reply that is valid JSON but not an object gives an empty
    // record.
    const Case cases[] = {
        {"server_error_then_detail", {HttpReply::status_only(500), HttpReply::json(200, R"({"gdp": {}})")}, R"({"gdp":{}})", 2},
        {"two_503", {HttpReply::text(503, "busy"), HttpReply::text(503, "still busy")}, "error: server error (503): still busy", 2},
        {"503_empty_twice", {HttpReply::status_only(503)}, "error: server error (503): ", 2},
        {"not_found", {HttpReply::status_only(404)}, "error: not found", 1},
        {"unauthorized", {HttpReply::status_only(401)}, "error: unauthorized", 1},
        {"forbidden", {HttpReply::status_only(403)}, "error: server error (403): request failed", 1},
        {"bad_request_body", {HttpReply::json(400, R"({"message": "bad"})")}, R"(error: server error (400): {"message": "bad"})", 1},
        {"no_content", {HttpReply::status_only(204)}, "error: server error (204): request failed", 1},
        {"array_reply", {HttpReply::json(200, "[1]")}, "{}", 1},
    };
    for (const Case& c : cases) {
        server_.route("GET", "/api/v1/patients/P1/detail", c.replies);
        // The request log keeps growing across the loop, so each case is measured by the
        // difference.
        const std::size_t before = server_.request_count();
        EXPECT_EQ(call(kDetail, {{"patientId", "P1"}}), c.expected) << c.name;
        EXPECT_EQ(server_.request_count() - before, c.requests) << c.name;
    }
    // Entries 0 and 1 are the two attempts of the first case. That case must remain one that
    // retries, or this would measure the gap between two unrelated calls.
    const auto requests = server_.requests();
    EXPECT_EQ(gap(requests[0], requests[1]), std::chrono::milliseconds(250));

    // A 200 with JSON cut off mid-object must surface as a validation error, not as an empty
    // record like the array reply above.
    server_.route("GET", "/api/v1/patients/P1/detail", HttpReply::json(200, "{\"summary\": "));
    const std::string malformed = call(kDetail, {{"patientId", "P1"}});
    EXPECT_EQ(malformed.rfind("error: validation error: invalid patient detail JSON: ", 0), 0u) << malformed;
}

TEST_F(PatientDetailCommand, ConnectorNotRunningIsANetworkErrorWithoutRetry) {
    // Points the client at a port where nothing listens, so the connection itself fails and no
    // status ever arrives.
    manage(config_for("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port())));
    const auto before = clock_->now();
    const std::string out = call(kDetail, {{"patientId", "P1"}});
    EXPECT_EQ(out.rfind("error: network error: ", 0), 0u) << out;
    EXPECT_EQ(clock_->now(), before);  // no retry pause was slept
}

TEST_F(PatientAppointmentsCommand, NormalisesTheQuery) {
    server_.route("GET", "/api/v1/patients/P1/appointments", HttpReply::json(200, R"({"items": []})"));
    struct Case {
        const char* name;
        json args;
        const char* query;
        const char* params;
    };
    // An absent or null limit becomes 5. A blank sort field, or a direction other than asc or desc
    // after trimming and lower-casing, is dropped without an error. `activeOnly` reaches the
    // query, even when false, but not the audit tuple, which holds id, limit, sort field and
    // direction. A space is sent as `+` but audited as a space.
    const Case cases[] = {
        {"defaults", {{"patientId", " P1 "}}, "limit=5", R"(("P1", 5, None, None))"},
        {"null_optionals", {{"patientId", "P1"}, {"limit", nullptr}, {"sortBy", nullptr}, {"activeOnly", nullptr}}, "limit=5",
         R"(("P1", 5, None, None))"},
        {"limits_1_and_50", {{"patientId", "P1"}, {"limit", 50}}, "limit=50", R"(("P1", 50, None, None))"},
        {"direction_lower_cased", {{"patientId", "P1"}, {"limit", 1}, {"sortDirection", " DESC "}}, "limit=1&sortDirection=desc",
         R"(("P1", 1, None, Some("desc")))"},
        {"unknown_direction_dropped", {{"patientId", "P1"}, {"sortDirection", "down"}}, "limit=5", R"(("P1", 5, None, None))"},
        {"blank_direction_dropped", {{"patientId", "P1"}, {"sortDirection", " "}}, "limit=5", R"(("P1", 5, None, None))"},
        {"blank_sort_by_dropped", {{"patientId", "P1"}, {"sortBy", "   "}}, "limit=5", R"(("P1", 5, None, None))"},
        {"sort_by_trimmed_and_encoded", {{"patientId", "P1"}, {"sortBy", " start date "}, {"sortDirection", "Asc"}},
         "limit=5&sortBy=start+date&sortDirection=asc", R"(("P1", 5, Some("start date"), Some("asc")))"},
        {"active_only_false", {{"patientId", "P1"}, {"activeOnly", false}}, "limit=5&activeOnly=false", R"(("P1", 5, None, None))"},
        {"everything_in_order",
         {{"activeOnly", true}, {"sortDirection", "asc"}, {"sortBy", "date"}, {"limit", 7}, {"patientId", "P1"}},
         "limit=7&sortBy=date&sortDirection=asc&activeOnly=true", R"(("P1", 7, Some("date"), Some("asc")))"},
    };
    for (const Case& c : cases) {
        const std::size_t before = server_.request_count();
        EXPECT_EQ(call(kAppointments, c.args), R"({"items":[]})") << c.name;
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        // Compared as one whole string, so the parameter order is fixed too: limit, sortBy,
        // sortDirection, activeOnly.
        EXPECT_EQ(requests.back().query(), c.query) << c.name;
        EXPECT_EQ(audits().back().field("params"), c.params) << c.name;
    }
}

TEST_F(PatientAppointmentsCommand, RefusesBeforeSending) {
    struct Case {
        json args;
        const char* expected;
    };
    // The first case breaks two rules at once and shows that the id is checked before the limit. 0
    // and 51 sit just outside the accepted range.
    const Case cases[] = {
        {{{"patientId", " "}, {"limit", 0}}, "error: patientId is required"},
        {{{"patientId", "P1"}, {"limit", 0}}, "error: validation error: limit must be between 1 and 50"},
        {{{"patientId", "P1"}, {"limit", -3}}, "error: validation error: limit must be between 1 and 50"},
        {{{"patientId", "P1"}, {"limit", 51}}, "error: validation error: limit must be between 1 and 50"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(kAppointments, c.args), c.expected) << c.args.dump();
    // These fail while the arguments are being read, before any range check: 3000000000 does not
    // fit a 32-bit int, so it is reported as an invalid argument and not as a limit outside 1 to
    // 50. The prefix stops before the argument name because that differs between cases.
    for (const json& args : {json{{"patientId", "P1"}, {"limit", 2.5}}, json{{"patientId", "P1"}, {"limit", 3000000000LL}},
                             json{{"patientId", "P1"}, {"sortBy", 3}}, json{{"patientId", "P1"}, {"activeOnly", "yes"}}}) {
        const std::string out = call(kAppointments, args);
        EXPECT_EQ(out.rfind("error: invalid args `", 0), 0u) << out;
    }
    EXPECT_EQ(server_.request_count(), 0u);
    // Unlike the `..` id of the detail command, none of these calls gets as far as the audit.
    EXPECT_TRUE(audits().empty());
}

TEST_F(PatientAppointmentsCommand, StatusesFollowTheReadRules) {
    // One reply for each call below. If a 400 were retried, the first call would use up the 404
    // and report "not found".
    server_.route("GET", "/api/v1/patients/P1/appointments", {HttpReply::text(400, "bad sort"), HttpReply::status_only(404)});
    EXPECT_EQ(call(kAppointments, {{"patientId", "P1"}}), "error: server error (400): bad sort");
    EXPECT_EQ(call(kAppointments, {{"patientId", "P1"}}), "error: not found");

    server_.route("GET", "/api/v1/patients/P1/appointments",
                  {HttpReply::status_only(500), HttpReply::json(200, R"({"items": [{"id": 77, "time": "9:00"}, 5]})")});
    // The two calls above are already in the log, so the retried pair is found from this offset,
    // at entries 2 and 3.
    const std::size_t before = server_.request_count();
    // An appointment id turns into a plain string, not the object used for a patient summary, and
    // the list entry `5`, which is not an object, is left out.
    EXPECT_EQ(call(kAppointments, {{"patientId", "P1"}}), R"({"items":[{"id":"77","time":"9:00"}]})");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(gap(requests[before], requests[before + 1]), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace kelo::kelo_connect::testing
