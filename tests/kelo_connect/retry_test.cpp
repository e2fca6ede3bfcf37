// with_retry against scripted replies: one more attempt 250 ms later, only after a 5xx.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/display_characters.hpp"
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

// A connector that drops its kept-alive connections without replying: a read that went out on
// one is sent once more on a fresh connection, so the call is answered; each of its two attempts
// goes on the wire at most twice, whatever connection an earlier read left in the pool.
TEST(ConnectRetry, AReadOnADroppedPooledConnectionIsAnsweredOnAFreshOne) {
    struct Case {
        const char* name;
        bool read_before;  // on a connection of its own, left open afterwards
        std::vector<HttpReply> script;
        std::size_t reads;
    };
    const Case cases[] = {
        {"pooled_connection_dropped", true, {HttpReply::json(200, R"({"id":"A7"})")}, 2},
        {"retry_on_the_dropped_connection", false, {HttpReply::status_only(503), HttpReply::json(200, R"({"id":"A7"})")}, 3},
    };
    for (const Case& c : cases) {
        testing::ScopedVirtualClock clock;
        runtime::Runtime rt;
        FakeHttpServer server;
        server.route("GET", kAppointmentPath, c.script);
        server.route("GET", "/api/v1/appointments/W1", HttpReply::json(200, R"({"id":"W1"})"));
        server.drop_reused_connections(true);
        const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
        if (c.read_before) {
            auto warm = block_on(rt, [client] {
                auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "W1"); };
                return client.with_retry(std::move(attempt));
            });
            ASSERT_TRUE(warm) << c.name << ": " << warm.error().display();
        }
        auto result = block_on(rt, [client] {
            auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
            return client.with_retry(std::move(attempt));
        });
        ASSERT_TRUE(result) << c.name << ": " << show(result);
        const auto seen = server.requests();
        const auto reads = std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path() == kAppointmentPath; });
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

// Appointment "A7" read with retries from a connector that plays `reply`, with this key.
ConnectResult<appointments::Appointment> appointment_from(const HttpReply& reply, const std::string& key) {
    testing::ScopedVirtualClock clock;
    runtime::Runtime rt;
    FakeHttpServer server;
    server.route("GET", kAppointmentPath, reply);
    const auto client = KeloConnectClient::from_config(config_for(server.base_url(), key));
    return block_on(rt, [client] {
        auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
        return client.with_retry(std::move(attempt));
    });
}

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
         R"(server error (500): GET /api/v1/appointments/A7\r\nx-api-key: [redacted])"},
        {"418 echo", HttpReply::text(418, "you sent " + key + " twice: " + key),
         "server error (418): you sent [redacted] twice: [redacted]"},
        {"400 JSON echo", HttpReply::json(400, R"({"message":"bad key k3y\/with+slash"})"),
         "validation error: bad key [redacted]"},
    };
    for (const Case& c : cases) {
        const auto result = appointment_from(c.reply, key);
        EXPECT_EQ(show(result), c.outcome) << c.name;
    }
}

// A proxy's error page quotes the request head percent-encoded in a mail link (as squid's does):
// the x-api-key line's value is taken out by its name, though the key is too short to be held.
TEST(ConnectRetry, AQuotedApiKeyLineLosesItsValueWhateverItsLength) {
    const std::string key = "gk7s2qz";
    const std::string page =
        "<p>The requested URL could not be retrieved</p><a href=\"mailto:root?subject=CacheErrorInfo&amp;body="
        "GET%20%2Fapi%2Fv1%2Fappointments%2FA7%20HTTP%2F1.1%0D%0Ax-api-key%3a%20" + key +
        "%0D%0AAccept%3A%20application%2Fjson%0D%0A%0D%0A\">root</a>";
    const std::string text = show(appointment_from(HttpReply::text(502, page), key));
    EXPECT_NE(text.find("x-api-key%3a%20[redacted]%0D%0AAccept"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
}

// An echoing peer hands the key back in the forms it was seen in; none of them reaches the text.
TEST(ConnectRetry, ErrorTextsCarryTheKeyInNoForm) {
    const std::string key = "kc_Live/9f8e7d6c5b4a3921";
    struct Case {
        const char* name;
        HttpReply reply;
        std::string written;  // the key as the reply writes it
    };
    HttpReply echo = HttpReply::echoing(500);
    const Case cases[] = {
        {"echoed_request", echo, key},
        {"json_escaped_slash", HttpReply::json(500, R"({"key":"kc_Live\/9f8e7d6c5b4a3921"})"), R"(kc_Live\/9f8e7d6c5b4a3921)"},
        {"unicode_escapes", HttpReply::json(502, R"({"key":"kc_Live\u002f9f8e7d6c5b4a\u0033921"})"), R"(kc_Live\u002f9f8e7d6c5b4a\u0033921)"},
        {"percent_encoded", HttpReply::text(503, "GET /x?key=kc_Live%2F9f8e7d6c5b4a3921"), "kc_Live%2F9f8e7d6c5b4a3921"},
        {"base64", HttpReply::text(500, "seen a2NfTGl2ZS85ZjhlN2Q2YzViNGEzOTIx"), "a2NfTGl2ZS85ZjhlN2Q2YzViNGEzOTIx"},
        {"upper_case", HttpReply::text(418, "KC_LIVE/9F8E7D6C5B4A3921"), "KC_LIVE/9F8E7D6C5B4A3921"},
        {"split_by_a_line_break", HttpReply::text(500, "kc_Live/9f8e7d\r\n6c5b4a3921"), "kc_Live/9f8e7d\r\n6c5b4a3921"},
        {"cut_short", HttpReply::json(400, R"({"message":"bad key kc_Live/9f8e7d"})"), "kc_Live/9f8e7d"},
    };
    for (const Case& c : cases) {
        const auto result = appointment_from(c.reply, key);
        const std::string text = show(result);
        EXPECT_NE(text.find("[redacted]"), std::string::npos) << c.name << ": " << text;
        for (std::size_t at = 0; at + 8 <= c.written.size(); ++at) {
            EXPECT_EQ(text.find(c.written.substr(at, 8)), std::string::npos) << c.name << ": " << text;
        }
    }
}

// A connector's or gateway's words, in a body or in the message of a JSON one, show each
// control or format character as an escape, never as the character itself.
TEST(ConnectRetry, ErrorTextsShowThePeersControlAndFormatCharactersEscaped) {
    for (const auto& c : display::characters()) {
        const std::string words = "before" + c.raw + "after";
        const auto in_body = appointment_from(HttpReply::text(418, words), "");
        EXPECT_EQ(show(in_body), "server error (418): before" + c.shown + "after") << c.name;
        const auto in_message = appointment_from(HttpReply::json(400, nlohmann::json{{"message", words}}.dump()), "");
        EXPECT_EQ(show(in_message), "validation error: before" + c.shown + "after") << c.name;
    }
}

// A reply body of hundreds of MiB is read no further than the reply limit, and an error text
// quotes only the first few KiB of a long one.
TEST(ConnectRetry, ReplyBodiesAreBoundedAndQuotedShort) {
    struct Case {
        const char* name;
        HttpReply reply;
        std::string outcome;
    };
    const Case cases[] = {
        {"200_huge", HttpReply::huge(200, 200u << 20),
         "network error: error reading response body: reply too large (over 33554432 bytes)"},
        {"500_huge", HttpReply::huge(500, 300u << 20),
         "network error: error reading response body: reply too large (over 33554432 bytes)"},
        {"500_long", HttpReply::text(500, std::string(100000, 'e')),
         "server error (500): " + std::string(http::kMaxQuotedBodyBytes, 'e') + "… (100000 bytes in all)"},
        {"400_long", HttpReply::text(400, std::string(100000, 'v')),
         "validation error: " + std::string(http::kMaxQuotedBodyBytes, 'v') + "… (100000 bytes in all)"},
    };
    for (const Case& c : cases) {
        const auto result = appointment_from(c.reply, "kc_live_2b7d4f9e1a");
        EXPECT_EQ(show(result), c.outcome) << c.name;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect
