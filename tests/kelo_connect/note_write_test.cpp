// The note write behind Debian's nginx in front of a connector that keeps its notes, and the
// one bound of the whole write. Each row checks the reply and the notes the connector holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"
#include "fakes/nginx.hpp"
#include "fakes/note_connector.hpp"
#include "kelo_connect/connector_fixture.hpp"
#include "kelo_connect/note_write.hpp"

namespace kelo::kelo_connect {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::NginxProxy;
using fakes::NoteConnector;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNoteWritePath = "/api/v1/appointments/A7/treatment-notes";
constexpr const char* kNoteText = "Scale and polish, patient anxious";
constexpr const char* kMayHaveBeenSaved =
    "the note may have been saved: look at the appointment's treatment notes before writing it again";

// A snapshot of the connector at `base_url`, with this request time-out, trusting `ca_file`.
KeloConnectSnapshot snapshot_of(const std::string& base_url, std::chrono::seconds timeout, std::string ca_file = {}) {
    http::ClientOptions options;
    options.timeout = timeout;
    if (!ca_file.empty()) options.extra_ca_file = ca_file;
    auto client = http::Client::create(std::move(options));
    EXPECT_TRUE(client);
    return KeloConnectSnapshot(base_url, client ? *client : nullptr);
}

// The reply's words: the result as the command writes it, or the error's display text.
std::string write_note(runtime::Runtime& rt, const KeloConnectSnapshot& snapshot) {
    treatment_notes::WritePmsTreatmentNoteRequest request;
    request.note = kNoteText;
    auto written = testing::block_on(rt, [snapshot, request] { return note_write::write_on(snapshot, "A7", request); });
    return written ? written->to_json().dump() : written.error().display();
}

std::string written_json(const std::string& id, const std::string& warning) {
    nlohmann::ordered_json note = {{"id", id}, {"text", kNoteText}, {"date", nullptr}, {"providerId", nullptr},
                                   {"serviceCode", nullptr}};
    return nlohmann::ordered_json{{"item", note}, {"changedFields", json::array()}, {"warnings", {warning}}}.dump();
}

// A stored note the connector answers late: nginx has answered 504 by then.
HttpReply answered_after(std::chrono::milliseconds delay) {
    HttpReply reply = HttpReply::status_only(200);
    reply.delay = delay;
    return reply;
}

// Its answer broken off after a few bytes of the body: nginx, which has sent the head over
// HTTP/2, resets the stream.
HttpReply broken_off() {
    HttpReply reply = HttpReply::status_only(200);
    reply.truncate_body_at = 5;
    return reply;
}

TEST(NoteWriteBehindNginx, WhatTheGatewayAnsweredAndWhatTheConnectorStored) {
    struct Row {
        const char* name;
        NoteConnector::Post post;
        std::string expected;  // the reply begins with it
        std::vector<std::string> held;
    };
    // The gateway's page, its line breaks shown as escapes.
    const std::string gateway_504 = "server error (504): " + std::string(kMayHaveBeenSaved) +
                                    R"(; the connector answered: <html>\r\n<head><title>504 Gateway Time-out</title>)";
    const Row rows[] = {
        {"trimmed_then_504",
         {.stores = true, .reply = answered_after(3000ms), .rewrite = [](const std::string& t) { return t.substr(0, 11); }},
         gateway_504, {"Scale and p"}},
        {"late_store_after_504", {.stores = true, .reply = answered_after(3000ms), .stores_late = true}, gateway_504,
         {kNoteText}},
        {"stored_then_reset_502", {true, HttpReply::reset()},
         written_json("n1", "the connector answered 502 to the write, but the note was saved"), {kNoteText}},
        {"stored_then_http2_stream_reset", {true, broken_off()},
         written_json("n1", "the write's connection failed before its answer came whole (error reading response body: "
                            "Stream error in the HTTP/2 framing layer), but the note was saved"),
         {kNoteText}},
    };
    for (const Row& row : rows) {
        testing::ScopedVirtualClock clock;
        runtime::Runtime rt;
        FakeHttpServer backend;
        auto connector = NoteConnector::install(backend, kNoteWritePath, {.posts = {row.post}});
        NginxProxy proxy({.backend = backend.base_url(), .read_timeout = 1000ms});
        if (!proxy.running()) GTEST_SKIP() << proxy.why_not();
        const std::string reply = write_note(rt, snapshot_of(proxy.base_url(), 5s, proxy.ca_file()));
        EXPECT_EQ(reply.substr(0, row.expected.size()), row.expected) << row.name << ": " << reply;
        EXPECT_EQ(connector->texts(), row.held) << row.name;
        EXPECT_EQ(connector->posted(), 1u) << row.name;
    }
}

// Every answer slow, with a request time-out of 1 s: each request has what is left of the
// write's 2 s, the read after the 502 is cut short, and nothing is sent again. Real time, since
// the time-outs are the transport's; what was sent, read and held shows the bound (a write
// without it would post twice and read once more).
TEST(NoteWriteBound, EveryAnswerSlow) {
    struct Row {
        const char* name;
        NoteConnector::Script script;
        std::string expected;  // the reply begins with it
        std::vector<std::string> held;
        std::size_t reads;
    };
    HttpReply slow_502 = HttpReply::status_only(502);
    slow_502.delay = 600ms;
    const Row rows[] = {
        {"answers_at_600ms", {.posts = {{false, slow_502}}, .read_delay = 600ms},
         "server error (502): " + std::string(kMayHaveBeenSaved), {}, 2},
        {"nothing_answered", {.posts = {{true, HttpReply::stalled()}}, .read_delay = 5000ms},
         // The POST has what the read before it left of the 2 s.
         "network error: " + std::string(kMayHaveBeenSaved) + "; the write got no answer within ", {kNoteText}, 1},
    };
    for (const Row& row : rows) {
        runtime::Runtime rt;
        FakeHttpServer server;
        auto connector = NoteConnector::install(server, kNoteWritePath, row.script);
        const std::string reply = write_note(rt, snapshot_of(server.base_url(), 1s));
        EXPECT_EQ(reply.substr(0, row.expected.size()), row.expected) << row.name << ": " << reply;
        EXPECT_EQ(connector->posted(), 1u) << row.name;
        EXPECT_EQ(connector->reads(), row.reads) << row.name;
        EXPECT_EQ(connector->texts(), row.held) << row.name;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect
