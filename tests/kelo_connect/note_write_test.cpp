// The note write behind Debian's nginx in front of a connector that keeps its notes, and the
// one bound of the whole write. Each row checks the reply, the POSTs the connector received and
// the notes it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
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

// The error after a 500, 502 or 503 whose notes read shows nothing new.
std::string probably_not_saved(int status) {
    return "server error (" + std::to_string(status) + "): the connector answered " + std::to_string(status) +
           " to the write and the appointment's notes show no new note, so the note was probably not saved; the "
           "connector may still store it: look at the appointment's treatment notes before writing it again";
}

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

// The connector, a gateway to the practice system itself, stores the note half a second after
// it answered: its worker handed the insert on and was stopped (nginx answers 502, "upstream
// prematurely closed connection"), or it answered "busy" in front of a queued write.
NoteConnector::Post stores_half_a_second_after(HttpReply reply) {
    return {.stores = true, .reply = std::move(reply), .stores_late = true, .late_by = 500ms};
}

TEST(NoteWriteBehindNginx, WhatTheGatewayAnsweredAndWhatTheConnectorStored) {
    struct Row {
        const char* name;
        NoteConnector::Script script;
        std::string expected;  // the reply begins with it
        std::vector<std::string> held;
    };
    // The gateway's page, its line breaks shown as escapes.
    const std::string gateway_504 = "server error (504): " + std::string(kMayHaveBeenSaved) +
                                    R"(; the connector answered: <html>\r\n<head><title>504 Gateway Time-out</title>)";
    const std::string gateway_502 = R"(; the connector answered: <html>\r\n<head><title>502 Bad Gateway</title>)";
    const std::string busy_503 = "; the connector answered: busy";
    const HttpReply busy = HttpReply::text(503, "busy");
    auto redirect = [](int status) {
        HttpReply reply = HttpReply::text(status, "moved");
        reply.headers.push_back({"Location", kNoteWritePath});
        return reply;
    };
    const HttpReply see_other = redirect(303);
    const HttpReply found = redirect(302);
    const Row rows[] = {
        // A short start of the text sent, which another writer's note could be: no proof.
        {"cut_short_then_504",
         {.posts = {{.stores = true, .reply = answered_after(3000ms), .rewrite = [](const std::string& t) { return t.substr(0, 11); }}}},
         gateway_504, {"Scale and p"}},
        {"other_text_then_504",
         {.posts = {{.stores = true, .reply = answered_after(3000ms), .rewrite = [](const std::string&) { return std::string("Scale, polish"); }}}},
         gateway_504, {"Scale, polish"}},
        {"late_store_after_504", {.posts = {{.stores = true, .reply = answered_after(3000ms), .stores_late = true}}},
         gateway_504, {kNoteText}},
        // Another writer's note, stored while the POST was under way, is not taken for it.
        {"another_writers_start_then_502", {.posts = {{.reply = HttpReply::reset(), .foreign = json{{"text", "Scale and"}}}}},
         "server error (502): " + std::string(kMayHaveBeenSaved) + gateway_502, {"Scale and"}},
        {"another_writers_textless_note_then_504", {.posts = {{.reply = answered_after(3000ms), .foreign = json{{"providerId", "P2"}}}}},
         gateway_504, {""}},
        {"stored_then_reset_502", {.posts = {{true, HttpReply::reset()}}},
         written_json("n1", "the connector answered 502 to the write, but the note was saved"), {kNoteText}},
        {"stored_then_http2_stream_reset", {.posts = {{true, broken_off()}}},
         written_json("n1", "the write's connection failed before its answer came whole (error reading response body: "
                            "Stream error in the HTTP/2 framing layer), but the note was saved"),
         {kNoteText}},
        // Nothing shows when the notes are read, and the POST is not sent again: the note is
        // stored once.
        {"stored_half_a_second_after_502", {.posts = {stores_half_a_second_after(HttpReply::reset())}},
         probably_not_saved(502) + gateway_502, {kNoteText}},
        {"stored_half_a_second_after_503", {.posts = {stores_half_a_second_after(busy)}}, probably_not_saved(503) + busy_503,
         {kNoteText}},
        {"nothing_stored_502", {.posts = {{false, HttpReply::reset()}}}, probably_not_saved(502) + gateway_502, {}},
        {"nothing_stored_503", {.posts = {{false, busy}}}, probably_not_saved(503) + busy_503, {}},
        // The connector's own 407, passed on by nginx: its answer, at once.
        {"stored_then_407", {.posts = {{true, HttpReply::text(407, "sign in first")}}}, "server error (407): sign in first", {kNoteText}},
        // The connector's redirect passes through nginx and is not followed.
        {"stored_then_303", {.posts = {{true, see_other}}},
         written_json("n1", "the connector answered 303 to the write, but the note was saved"), {kNoteText}},
        {"nothing_stored_302", {.posts = {{false, found}}},
         "server error (302): " + std::string(kMayHaveBeenSaved) + "; the connector answered: moved", {}},
        // A next page in a form the page record cannot keep: the read after the 502 may not
        // show every note.
        {"opaque_cursor_after_502", {.posts = {{false, HttpReply::reset()}}, .next_cursors = {{1, "eyJvZmZzZXQiOjIwfQ"}}},
         "server error (502): " + std::string(kMayHaveBeenSaved) + gateway_502, {}},
        {"millisecond_cursor_after_502", {.posts = {{false, HttpReply::reset()}}, .next_cursors = {{1, 1734451200000}}},
         "server error (502): " + std::string(kMayHaveBeenSaved) + gateway_502, {}},
    };
    for (const Row& row : rows) {
        testing::ScopedVirtualClock clock;
        runtime::Runtime rt;
        FakeHttpServer backend;
        auto connector = NoteConnector::install(backend, kNoteWritePath, row.script);
        NginxProxy proxy({.backend = backend.base_url(), .read_timeout = 1000ms});
        if (!proxy.running()) GTEST_SKIP() << proxy.why_not();
        // A time-out well past nginx's own, so that a TLS handshake slowed by a busy sanitizer
        // build is not taken for an answer that never came.
        const std::string reply = write_note(rt, snapshot_of(proxy.base_url(), 30s, proxy.ca_file()));
        EXPECT_EQ(reply.substr(0, row.expected.size()), row.expected) << row.name << ": " << reply;
        EXPECT_TRUE(connector->settle()) << row.name;
        EXPECT_EQ(connector->texts(), row.held) << row.name;
        EXPECT_EQ(connector->posted(), 1u) << row.name;
    }
}

// Every answer slow, with a request time-out of 1 s: each request has what is left of the
// write's 2 s, and the read after the 502 is cut short. Real time, since the time-outs are the
// transport's; what was sent, read and held and the reply show the bound (a write without it
// would read every note 0.6 s later and say that the note was probably not saved).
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
