// with_retry against scripted replies: one more attempt 250 ms later, only after a 5xx.

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/http_server.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"

namespace kelo::kelo_connect {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using testing::block_on;
using testing::config_for;
using namespace std::chrono_literals;

constexpr const char* kAppointmentPath = "/api/v1/appointments/A7";

// A 502 after which the server closes, so the next attempt comes on a fresh connection.
HttpReply closing_502() {
    HttpReply reply = HttpReply::status_only(502);
    reply.framing = HttpReply::Framing::CloseDelimited;
    return reply;
}

std::string show(const ConnectResult<appointments::Appointment>& r) { return r ? "ok" : r.error().display(); }

TEST(ConnectRetry, RetriesOnceAfterAServerErrorOnly) {
    struct Case {
        const char* name;
        std::vector<HttpReply> script;
        const char* outcome;
        std::size_t requests;
    };
    const Case cases[] = {
        {"503_twice", {HttpReply::status_only(503), HttpReply::status_only(503)}, "server error (503): ", 2},
        {"503_then_200", {HttpReply::status_only(503), HttpReply::json(200, R"({"id":"A7"})")}, "ok", 2},
        {"500_then_404", {HttpReply::text(500, "db down"), HttpReply::status_only(404)}, "not found", 2},
        {"599_three_times", {HttpReply::status_only(599)}, "server error (599): ", 2},
        {"502_then_closed", {closing_502(), HttpReply::abrupt_close()}, "network error", 2},
        {"404", {HttpReply::status_only(404)}, "not found", 1},
        {"400", {HttpReply::json(400, R"({"message":"bad id"})")}, "validation error: bad id", 1},
        {"499", {HttpReply::status_only(499)}, "server error (499): request failed", 1},
        {"closed", {HttpReply::abrupt_close()}, "network error", 1},
        {"bad_json", {HttpReply::json(200, "[")}, "validation error: invalid appointment JSON", 1},
    };
    for (const Case& c : cases) {
        testing::ScopedVirtualClock clock;
        runtime::Runtime rt;
        FakeHttpServer server;
        server.route("GET", kAppointmentPath, c.script);
        const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
        const auto started = clock->now();
        auto result = block_on(rt, [client] {
            auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
            return client.with_retry(std::move(attempt));
        });
        EXPECT_TRUE(show(result).starts_with(c.outcome)) << c.name << ": " << show(result);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        if (c.requests == 2) {
            EXPECT_EQ(requests[1].arrival - requests[0].arrival, 250ms) << c.name;
        } else {
            EXPECT_EQ(clock->now(), started) << c.name << ": no pause";
        }
    }
}

// A connector that drops its kept-alive connections without replying: however many connections
// earlier writes left open, a call puts at most its two attempts on the wire.
TEST(ConnectRetry, ACallSendsAtMostTwoRequestsWhateverThePoolHolds) {
    struct Case {
        const char* name;
        int writes_before;  // each on a connection of its own, left open afterwards
        std::vector<HttpReply> script;
        std::size_t reads;
    };
    const Case cases[] = {
        {"pooled_connection_dropped", 5, {HttpReply::json(200, R"({"id":"A7"})")}, 1},
        {"retry_on_the_dropped_connection", 0, {HttpReply::status_only(503), HttpReply::json(200, R"({"id":"A7"})")}, 2},
    };
    for (const Case& c : cases) {
        testing::ScopedVirtualClock clock;
        runtime::Runtime rt;
        FakeHttpServer server;
        server.route("GET", kAppointmentPath, c.script);
        server.route("POST", "/api/v1/appointments/A7/treatment-notes",
                     HttpReply::json(200, R"({"item":{"id":"N1"},"changedFields":["note"]})"));
        server.drop_reused_connections(true);
        const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
        treatment_notes::WritePmsTreatmentNoteRequest note;
        note.note = "Checked.";
        for (int i = 0; i < c.writes_before; ++i) {
            auto written = block_on(rt, [client, note] {
                auto attempt = [note](const KeloConnectSnapshot& s) {
                    return KeloConnectClient::write_appointment_treatment_note(s, "A7", note);
                };
                return client.with_retry(std::move(attempt));
            });
            ASSERT_TRUE(written) << c.name << ": " << written.error().display();
        }
        auto result = block_on(rt, [client] {
            auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
            return client.with_retry(std::move(attempt));
        });
        EXPECT_TRUE(show(result).starts_with("network error: ")) << c.name << ": " << show(result);
        const auto seen = server.requests();
        const auto reads = std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "GET"; });
        EXPECT_EQ(static_cast<std::size_t>(reads), c.reads) << c.name;
    }
}

TEST(ConnectRetry, TheWriteSendsTheSameBodyTwiceAfterA5xx) {
    testing::ScopedVirtualClock clock;
    runtime::Runtime rt;
    FakeHttpServer server;
    server.route("POST", "/api/v1/appointments/A7/treatment-notes",
                 {HttpReply::status_only(500), HttpReply::json(200, R"({"item":{"id":"N1"},"changedFields":["note"]})")});
    const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
    treatment_notes::WritePmsTreatmentNoteRequest request;
    request.note = "Scaled and polished.";
    auto written = block_on(rt, [client, request] {
        auto attempt = [request](const KeloConnectSnapshot& s) {
            return KeloConnectClient::write_appointment_treatment_note(s, "A7", request);
        };
        return client.with_retry(std::move(attempt));
    });
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->changed_fields, std::vector<std::string>{"note"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_NE(requests[0].body.find("Scaled and polished."), std::string::npos);
}

TEST(ConnectRetry, TheSecondAttemptKeepsTheAddressOfItsSnapshot) {
    testing::ScopedVirtualClock clock(/*auto_advance=*/false);
    testing::ScopedSettingsFolder folder;
    runtime::Runtime rt;
    FakeHttpServer first;
    FakeHttpServer second;
    first.route("GET", kAppointmentPath, {HttpReply::status_only(503), HttpReply::json(200, R"({"id":"old"})")});
    second.route("GET", kAppointmentPath, HttpReply::json(200, R"({"id":"new"})"));
    const auto client = KeloConnectClient::from_config(config_for(first.base_url()));

    auto pending = boost::asio::co_spawn(
        boost::asio::make_strand(rt.executor()),
        [client]() -> runtime::Task<std::optional<ConnectResult<appointments::Appointment>>> {
            auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
            co_return co_await client.with_retry(std::move(attempt));
        },
        boost::asio::use_future);
    clock->wait_for_sleepers(1);  // the first attempt failed; the call waits out its pause
    auto changed = block_on(rt, [client, url = second.base_url()] { return client.set_base_url(url); });
    ASSERT_TRUE(changed) << changed.error();
    clock->advance(250ms);
    auto result = *pending.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(first.request_count(), 2u);
    EXPECT_EQ(second.request_count(), 0u);

    // A call that starts after the change goes to the new address.
    auto later = block_on(rt, [client] {
        auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
        return client.with_retry(std::move(attempt));
    });
    ASSERT_TRUE(later);
    EXPECT_EQ(second.request_count(), 1u);
}

}  // namespace
}  // namespace kelo::kelo_connect

namespace kelo::kelo_connect {
namespace {

// A connector or proxy that echoes the request into its error body must not hand the key back
// to the web interface, as it stands or as a JSON string carries it.
TEST(ConnectRetry, ErrorTextsNeverCarryTheKey) {
    const std::string key = "k3y/with+slash";
    struct Case {
        const char* name;
        HttpReply reply;
        const char* outcome;
    };
    const Case cases[] = {
        {"500 echo", HttpReply::text(500, "GET /api/v1/appointments/A7\r\nx-api-key: " + key),
         "server error (500): GET /api/v1/appointments/A7\r\nx-api-key: [redacted]"},
        {"418 echo", HttpReply::text(418, "you sent " + key + " twice: " + key),
         "server error (418): you sent [redacted] twice: [redacted]"},
        {"400 JSON echo", HttpReply::json(400, R"({"message":"bad key k3y\/with+slash"})"),
         "validation error: bad key [redacted]"},
    };
    for (const Case& c : cases) {
        testing::ScopedVirtualClock clock;
        runtime::Runtime rt;
        FakeHttpServer server;
        server.route("GET", kAppointmentPath, c.reply);
        const auto client = KeloConnectClient::from_config(config_for(server.base_url(), key));
        auto result = block_on(rt, [client] {
            auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
            return client.with_retry(std::move(attempt));
        });
        EXPECT_EQ(show(result), c.outcome) << c.name;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect
