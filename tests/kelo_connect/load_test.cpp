// The connector client under load and against a connector that drops idle connections: notes
// never wait behind reads the connector holds, a note's time-out is not spent waiting for a
// connection, and a dropped idle connection costs no read or health probe.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/http_server.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"

namespace kelo::kelo_connect {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using testing::config_for;
using namespace std::chrono_literals;

constexpr const char* kNotesPath = "/api/v1/appointments/A7/treatment-notes";

using WriteResult = ConnectResult<treatment_notes::TreatmentNoteWriteResult>;

// A note written through the client's retry rule, as the command does; its future.
std::future<std::optional<WriteResult>> write_note(runtime::Runtime& rt, const KeloConnectClient& client, std::string text) {
    auto write = [client, text = std::move(text)]() -> runtime::Task<std::optional<WriteResult>> {
        treatment_notes::WritePmsTreatmentNoteRequest request;
        request.note = text;
        auto attempt = [request](const KeloConnectSnapshot& s) {
            return KeloConnectClient::write_appointment_treatment_note(s, "A7", request);
        };
        co_return co_await client.with_retry(std::move(attempt));
    };
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(write), boost::asio::use_future);
}

runtime::AbortHandle read_appointment(runtime::Runtime& rt, const KeloConnectClient& client) {
    return runtime::spawn_abortable(rt, [client]() -> runtime::Task<void> {
        auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A1"); };
        auto reply = co_await client.with_retry(std::move(attempt));
    });
}

HttpReply slow_note_reply(std::chrono::milliseconds delay) {
    HttpReply reply = HttpReply::json(200, R"({"item":{"id":"N1"},"changedFields":["note"]})");
    reply.delay = delay;
    return reply;
}

// Each note the connector received is reported written, and any other says it was not sent.
void expect_received_notes_reported_written(const FakeHttpServer& server, std::vector<std::future<std::optional<WriteResult>>>& notes) {
    std::size_t written = 0;
    for (auto& note : notes) {
        const auto result = note.get();
        ASSERT_TRUE(result);
        if (*result) {
            ++written;
            continue;
        }
        EXPECT_NE(result->error().display().find("not sent"), std::string::npos) << result->error().display();
    }
    const auto seen = server.requests();
    const auto received = std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "POST"; });
    EXPECT_EQ(written, static_cast<std::size_t>(received));
}

TEST(ConnectorUnderLoad, NotesGoOutBesideReadsTheConnectorHolds) {
    runtime::Runtime rt;
    FakeHttpServer server;
    server.route("GET", "/api/v1/appointments/A1", HttpReply::stalled());
    server.route("POST", kNotesPath, slow_note_reply(1500ms));
    auto config = config_for(server.base_url());
    config.request_timeout = Seconds(4);
    const auto client = KeloConnectClient::from_config(config);

    std::vector<runtime::AbortHandle> reads;
    for (int i = 0; i < 40; ++i) reads.push_back(read_appointment(rt, client));
    ASSERT_TRUE(server.wait_for_requests(http::kMaxReadConnections));

    std::vector<std::future<std::optional<WriteResult>>> notes;
    for (int i = 0; i < 5; ++i) notes.push_back(write_note(rt, client, "note " + std::to_string(i)));
    for (auto& note : notes) {
        const auto result = note.get();
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result) << result->error().display();
    }
    for (auto& read : reads) read.abort();
    for (auto& read : reads) read.join();
}

// Rounds of notes past the connections take longer than one note's time-out, each note alone
// well within it.
TEST(ConnectorUnderLoad, NotesPastTheConnectionsWaitWithoutSpendingTheirTimeOut) {
    runtime::Runtime rt;
    FakeHttpServer server;
    server.route("POST", kNotesPath, slow_note_reply(1500ms));
    auto config = config_for(server.base_url());
    config.request_timeout = Seconds(4);
    const auto client = KeloConnectClient::from_config(config);

    std::vector<std::future<std::optional<WriteResult>>> notes;
    for (int i = 0; i < 100; ++i) notes.push_back(write_note(rt, client, "note " + std::to_string(i)));
    expect_received_notes_reported_written(server, notes);
    EXPECT_EQ(server.request_count(), 100u);
}

// A connector whose idle keep-alive runs out at once: no probe finds it unreachable, and no note
// goes out twice.
TEST(ConnectorUnderLoad, AConnectorThatClosesAfterEachReplyStaysOnline) {
    runtime::Runtime rt;
    FakeHttpServer server;
    HttpReply metadata = HttpReply::json(200, R"({"version":"1"})");
    metadata.close_after_reply = true;
    server.route("GET", "/api/v1/system/metadata", metadata);
    HttpReply note = slow_note_reply(0ms);
    note.close_after_reply = true;
    server.route("POST", kNotesPath, note);
    const auto client = KeloConnectClient::from_config(config_for(server.base_url()));

    int unreachable = 0;
    for (int i = 0; i < 300; ++i) {
        auto probe = testing::block_on(rt, [client] { return client.check_health(); });
        if (!probe) ++unreachable;
    }
    EXPECT_EQ(unreachable, 0);

    const std::size_t before = server.request_count();
    for (int i = 0; i < 20; ++i) {
        auto written = write_note(rt, client, "note").get();
        ASSERT_TRUE(written);
        EXPECT_TRUE(*written) << written->error().display();
    }
    EXPECT_EQ(server.request_count(), before + 20);
}

}  // namespace
}  // namespace kelo::kelo_connect
