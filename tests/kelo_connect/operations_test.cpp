// The connector operations against a fake connector on loopback.
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "fakes/tls_certificate.hpp"
#include "http/client.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"

namespace kelo::kelo_connect {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using testing::block_on;
using testing::config_for;
using namespace std::chrono_literals;

// Gives each test its own settings folder and runtime. Members are destroyed in reverse order of
// declaration, so rt_ goes first and the folder is still there while the runtime shuts down; keep
// folder_ declared above rt_.
class ConnectOperations : public ::testing::Test {
protected:
    // The key is moved into the configuration, and leaving it out gives a client with no API key.
    // Nothing is sent here, so a test can build a client before it sets the server's routes.
    KeloConnectClient client_for(const FakeHttpServer& server, std::optional<std::string> key = std::nullopt) {
        return KeloConnectClient::from_config(config_for(server.base_url(), std::move(key)));
    }
    // The operations under test take a snapshot and not the client, so most tests call this once
    // and pass the result on. The lambda captures its own copy of the client, so the work run on
    // the runtime holds no reference to the caller's.
    KeloConnectSnapshot snapshot_of(const KeloConnectClient& client) {
        return block_on(rt_, [client] { return client.snapshot(); });
    }

    testing::ScopedSettingsFolder folder_;
    runtime::Runtime rt_;
};

// What each operation does with one reply, on its own (no retry).
std::string outcome_of(runtime::Runtime& rt, const KeloConnectSnapshot& s, std::string_view op) {
    // A success is reduced to "ok", whatever was read, while a failure keeps its full display
    // text. The status table can so compare six result types as plain strings.
    auto show = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
    if (op == "detail") return show(block_on(rt, [s] { return KeloConnectClient::get_patient_detail(s, "P1"); }));
    if (op == "patient_appointments") {
        // The 5 is the limit, and the three empty options are the sort member, the sort direction
        // and the active-only flag, in the order in which the query test sees them sent.
        return show(block_on(rt, [s] {
            return KeloConnectClient::get_patient_appointments(s, "P1", 5, std::nullopt, std::nullopt, std::nullopt);
        }));
    }
    if (op == "search") {
        return show(block_on(rt, [s] { return KeloConnectClient::search_appointments(s, validation::AppointmentSearchQuery{}); }));
    }
    if (op == "appointment") return show(block_on(rt, [s] { return KeloConnectClient::get_appointment(s, "A7"); }));
    if (op == "notes") {
        return show(block_on(rt, [s] { return KeloConnectClient::get_appointment_treatment_notes(s, "A7", 50); }));
    }
    // The write has no name check of its own: an operation name that matches none of the lines
    // above ends up here. A misspelt name in a route table would therefore send a POST instead of
    // failing.
    return show(block_on(rt, [s] {
        treatment_notes::WritePmsTreatmentNoteRequest request;
        request.note = "n";
        return KeloConnectClient::write_appointment_treatment_note(s, "A7", request);
    }));
}

// Runs each operation against each reply, so one row of the table shows where the operations
// differ. The write here is the plain operation: its 503 keeps the bare status text, whereas
// note_write::write_on goes on to read the notes and adds advice.
TEST_F(ConnectOperations, StatusesAreMappedByOperation) {
    struct Route {
        const char* op;
        const char* method;
        const char* path;
    };
    // The position in this table is the index into each case's expected list, so a route added or
    // moved here needs the same change in every row. The ids in the paths must match the P1 and A7
    // written into outcome_of.
    const Route routes[] = {
        {"detail", "GET", "/api/v1/patients/P1/detail"},
        {"patient_appointments", "GET", "/api/v1/patients/P1/appointments"},
        {"search", "GET", "/api/v1/appointments"},
        {"appointment", "GET", "/api/v1/appointments/A7"},
        {"notes", "GET", "/api/v1/appointments/A7/treatment-notes"},
        {"write", "POST", "/api/v1/appointments/A7/treatment-notes"},
    };
    // Title and message differ so that the result shows which was used. The single appointment and
    // the write report only the message, "validation error: M", while the other four show the
    // whole body as it came.
    const std::string both = R"({"title":"T","message":"M"})";
    struct Case {
        HttpReply reply;
        std::vector<const char*> expected;  // in the order of the routes
    };
    // Apart from the 400, only the 403 sets the write apart, as a disabled or forbidden write. A
    // 204 is an error for all six although it is a 2xx status, and a 503 leaves nothing after the
    // colon where 403 and 204 say "request failed".
    const Case cases[] = {
        {HttpReply::json(200, "{}"), {"ok", "ok", "ok", "ok", "ok", "ok"}},
        {HttpReply::json(400, both),
         {"server error (400): " R"({"title":"T","message":"M"})", "server error (400): " R"({"title":"T","message":"M"})",
          "server error (400): " R"({"title":"T","message":"M"})", "validation error: M",
          "server error (400): " R"({"title":"T","message":"M"})", "validation error: M"}},
        {HttpReply::status_only(401), {"unauthorized", "unauthorized", "unauthorized", "unauthorized", "unauthorized", "unauthorized"}},
        {HttpReply::status_only(403),
         {"server error (403): request failed", "server error (403): request failed", "server error (403): request failed",
          "server error (403): request failed", "server error (403): request failed",
          "validation error: PMS write operation is disabled or forbidden"}},
        {HttpReply::status_only(404), {"not found", "not found", "not found", "not found", "not found", "not found"}},
        {HttpReply::status_only(503),
         {"server error (503): ", "server error (503): ", "server error (503): ", "server error (503): ",
          "server error (503): ", "server error (503): "}},
        {HttpReply::status_only(204),
         {"server error (204): request failed", "server error (204): request failed", "server error (204): request failed",
          "server error (204): request failed", "server error (204): request failed", "server error (204): request failed"}},
    };
    FakeHttpServer server;
    auto client = client_for(server);
    const auto snapshot = snapshot_of(client);
    for (const Case& c : cases) {
        // The index runs over the routes and reads the expected list unchecked, so every case
        // needs six entries.
        for (std::size_t i = 0; i < std::size(routes); ++i) {
            // Setting the route again replaces the reply of the case before, which lets one server
            // and one snapshot serve the whole table.
            server.route(routes[i].method, routes[i].path, c.reply);
            EXPECT_EQ(outcome_of(rt_, snapshot, routes[i].op), c.expected[i]) << routes[i].op << " " << c.reply.status;
        }
    }
    // Every request asked for JSON.
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Accept"), "application/json");
}

// No route is set and the results are thrown away: only the request targets matter. Each block_on
// ends before the next call starts, so the server records the targets in the order of the calls.
TEST_F(ConnectOperations, QueriesAreSentInTheirOrder) {
    FakeHttpServer server;
    auto client = client_for(server);
    const auto s = snapshot_of(client);

    validation::AppointmentSearchQuery none;
    validation::AppointmentSearchQuery filled;
    // The members are filled in a different order from the one sent, which shows that the query's
    // order comes from the operation. The space, & and = need escaping: the value goes out as
    // Dr+A%26B%3DC.
    filled.provider = "Dr A&B=C";
    filled.status = 2;
    filled.to = "2026-05-28";
    filled.from = "2026-05-28";
    // An empty text is a value and is sent as "time=", while an unset member is left out of the
    // query altogether.
    filled.time = "";
    filled.date = " 2026-05-28";
    filled.limit = 200;
    (void)block_on(rt_, [s, none] { return KeloConnectClient::search_appointments(s, none); });
    (void)block_on(rt_, [s, filled] { return KeloConnectClient::search_appointments(s, filled); });
    (void)block_on(rt_, [s] {
        // false is sent as activeOnly=false, which differs from the unset flag of the next call.
        // The space in the id becomes %20, because it stands in the path; in a query it becomes a
        // plus sign.
        return KeloConnectClient::get_patient_appointments(s, "P 1", 5, std::nullopt, std::nullopt, false);
    });
    (void)block_on(rt_, [s] {
        return KeloConnectClient::get_patient_appointments(s, "P1", 10, std::string(""), std::string("desc"), std::nullopt);
    });
    (void)block_on(rt_, [s] { return KeloConnectClient::get_appointment_treatment_notes(s, "A/7", 100); });
    (void)block_on(rt_, [s] { return KeloConnectClient::get_appointment(s, "A7"); });

    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    // With nothing set, the search still sends limit=50. The slash in A/7 is sent as %2F and so
    // stays inside one path segment instead of starting a new one.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/api/v1/appointments?limit=50",
                           "/api/v1/appointments?date=+2026-05-28&time=&from=2026-05-28&to=2026-05-28&provider=Dr+A%26B%3DC&status=2&limit=200",
                           "/api/v1/patients/P%201/appointments?limit=5&activeOnly=false",
                           "/api/v1/patients/P1/appointments?limit=10&sortBy=&sortDirection=desc",
                           "/api/v1/appointments/A%2F7/treatment-notes?limit=100",
                           "/api/v1/appointments/A7",
                       }));
}

// The body is compared as text and not as parsed JSON, so the order of the members, the lack of
// spaces and the escaped quotes are all part of the check.
TEST_F(ConnectOperations, TheWriteSendsItsRecordAsCompactJson) {
    FakeHttpServer server;
    // The reply holds only changedFields, so the write must also succeed when the connector sends
    // no item back.
    server.route("POST", "/api/v1/appointments/A7/treatment-notes", HttpReply::json(200, R"({"changedFields":["note"]})"));
    auto client = client_for(server);
    const auto s = snapshot_of(client);
    treatment_notes::WritePmsTreatmentNoteRequest request;
    request.note = "Note \"quoted\"";
    request.replace = true;
    auto written = block_on(rt_, [s, request] { return KeloConnectClient::write_appointment_treatment_note(s, "A7", request); });
    ASSERT_TRUE(written) << written.error().display();
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    // Members left unset are sent as null and not omitted. The raw string is split in two only for
    // length; the halves join without a gap.
    EXPECT_EQ(seen.body, R"({"note":"Note \"quoted\"","replace":true,"chartItemId":null,"providerId":null,)"
                         R"("serviceCode":null,"date":null,"allowAllTreatmentNoteServices":null})");
}

// These ids would be taken for dot segments: /api/v1/appointments/.. resolves to /api/v1/, another
// resource. They are refused for a read and for the write, before a request is made.
TEST_F(ConnectOperations, ABadIdOrBaseSendsNothing) {
    FakeHttpServer server;
    auto client = client_for(server);
    const auto s = snapshot_of(client);
    auto dot = block_on(rt_, [s] { return KeloConnectClient::get_appointment(s, "."); });
    auto dots = block_on(rt_, [s] {
        treatment_notes::WritePmsTreatmentNoteRequest request;
        return KeloConnectClient::write_appointment_treatment_note(s, "..", request);
    });
    auto patient = block_on(rt_, [s] { return KeloConnectClient::get_patient_detail(s, ".."); });
    for (const auto* r : {&dot.error(), &dots.error(), &patient.error()}) {
        EXPECT_EQ(r->display(), "validation error: id must not be \".\" or \"..\"");
    }
    // A mailto address has no hierarchical path to which /api/v1 could be added. The snapshot
    // borrows the working HTTP client, so the base address alone causes the error.
    const KeloConnectSnapshot opaque("mailto:x", s.http);
    auto cannot = block_on(rt_, [opaque] { return KeloConnectClient::get_appointment(opaque, "A7"); });
    EXPECT_EQ(cannot.error().display(), "validation error: cannot set path on Kelo Connect base URL");
    // The count covers the whole test, so it also shows that building a client and taking a
    // snapshot send nothing.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ConnectOperations, TransportFailuresAreNetworkErrors) {
    // Nothing listens on this port, so the connection is refused at once and no time-out is
    // involved.
    const auto port = fakes::unused_loopback_port();
    auto client = KeloConnectClient::from_config(config_for("http://127.0.0.1:" + std::to_string(port)));
    const auto s = snapshot_of(client);
    auto refused = block_on(rt_, [s] { return KeloConnectClient::get_appointment(s, "A7"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "network error: error sending request: Couldn't connect to server (Connection refused)");

    FakeHttpServer server;
    HttpReply slow = HttpReply::json(200, "{}");
    // The answer comes half a second after the 1 s time-out set below. Bringing the two closer
    // together would let a slow machine change the outcome.
    slow.delay = 1500ms;
    server.route("GET", "/api/v1/appointments/A7", slow);
    // client_for takes no time-out, so the configuration is built and changed here. It has to be
    // changed before from_config, since the client and its snapshot are made from it.
    auto config = config_for(server.base_url());
    config.request_timeout = Seconds(1);
    auto slow_client = KeloConnectClient::from_config(config);
    const auto slow_snapshot = snapshot_of(slow_client);
    auto timed_out = block_on(rt_, [slow_snapshot] { return KeloConnectClient::get_appointment(slow_snapshot, "A7"); });
    ASSERT_FALSE(timed_out);
    // The words in brackets tell this case from the refused connection: the request did go out, so
    // the connector may have acted on it.
    EXPECT_EQ(timed_out.error().display(), "network error: error sending request: Timeout was reached (sent, no answer came within 1 s)");
}

// A connector behind TLS whose certificate is refused, for a read and for the write: the
// network error carries the check's own reason and nothing is sent. The connector's client
// trusts the system's store; a client of the test's own, trusting the certificate as a store
// holding it would, stands in the snapshot where only the name or the date is wrong.
TEST_F(ConnectOperations, ARefusedCertificateSaysWhy) {
    for (const auto& c : fakes::refused_certificates()) {
        // Each row gets its own certificate and server, so names, dates and trust do not carry
        // over from one row to the next.
        const auto certificate = fakes::make_self_signed_certificate(c.subject_alt_names, "kelo connect", c.valid_until);
        FakeHttpServer server(certificate);
        fakes::TempFile trusted("kelo-connect-ca", certificate.certificate_pem);
        auto client = client_for(server);
        KeloConnectSnapshot s = snapshot_of(client);
        // With an untrusted certificate the missing trust is itself the reason. Where the row
        // grants trust, only the client in the snapshot is exchanged and the base URL stays, so
        // the check gets as far as the name or the date.
        if (c.trusted) {
            http::ClientOptions options;
            options.extra_ca_file = trusted.path();
            s.http = *http::Client::create(std::move(options));
        }
        const std::string expected =
            std::string("network error: error sending request: SSL peer certificate or SSH remote key was not OK (") + c.reason + ")";
        EXPECT_EQ(outcome_of(rt_, s, "appointment"), expected) << c.name;
        EXPECT_EQ(outcome_of(rt_, s, "write"), expected) << c.name;
        // The handshake fails before any HTTP request is sent. For the write this means that no
        // note can have reached the connector.
        EXPECT_EQ(server.request_count(), 0u) << c.name;
    }
}

TEST_F(ConnectOperations, TheApiKeyGoesOnEveryRequestWhenItIsAValidHeader) {
    FakeHttpServer server;
    server.route("GET", "/api/v1/system/metadata", HttpReply::json(200, "{}"));
    // Each pair holds the configured key and the header expected, where an empty option means no
    // header at all. A control character such as \x01 is not allowed in a header value, but a tab
    // is. That literal is split because a hex escape takes in every hex digit after it, and the
    // next characters are hex digits.
    for (const auto& [key, sent] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"kc_live_8e3b1f6a2c", "kc_live_8e3b1f6a2c"},
             {std::nullopt, std::nullopt},
             {"kc_live\x01" "8e3b1f6a2c", std::nullopt},
             {"kc_live\t8e3b1f6a2c", "kc_live\t8e3b1f6a2c"}}) {
        // The server is shared by all four keys and keeps its earlier requests, so the checks
        // below look only at those from this index on.
        const std::size_t before = server.request_count();
        auto client = client_for(server, key);
        // The view tells whether a key was configured, not whether it can be sent: it is true even
        // for the key with the control character, whose header is left out.
        EXPECT_EQ(client.config_view().api_key_configured, key.has_value());
        const auto s = snapshot_of(client);
        (void)block_on(rt_, [client] { return client.check_health(); });
        (void)block_on(rt_, [s] { return KeloConnectClient::get_appointment(s, "A7"); });
        const auto requests = server.requests();
        // The health check and the read send one request each. Stopping here on another count
        // keeps the loop from judging too few or too many requests.
        ASSERT_EQ(requests.size(), before + 2);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].header("x-api-key"), sent) << requests[i].target;
        }
    }
}

TEST_F(ConnectOperations, RepliesAreReadWhateverTheirFraming) {
    FakeHttpServer server;
    const std::string page = R"({"items":[{"id":"A1"}],"limit":50})";
    // The same page is sent with a length, in chunks, and ended by closing the connection; the
    // client must find the end of the body in all three ways.
    for (auto framing : {HttpReply::Framing::ContentLength, HttpReply::Framing::Chunked, HttpReply::Framing::CloseDelimited}) {
        HttpReply reply = HttpReply::json(200, page);
        reply.framing = framing;
        server.route("GET", "/api/v1/appointments", reply);
        auto client = client_for(server);
        const auto s = snapshot_of(client);
        auto read = block_on(rt_, [s] { return KeloConnectClient::search_appointments(s, validation::AppointmentSearchQuery{}); });
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->items.size(), 1u);
    }
    HttpReply cut = HttpReply::json(200, page);
    // The status is still 200, but the body stops after five bytes. This must come out as a
    // network error and not as invalid JSON, which would blame the connector's content for a
    // broken connection.
    cut.truncate_body_at = 5;
    server.route("GET", "/api/v1/appointments", cut);
    auto client = client_for(server);
    const auto s = snapshot_of(client);
    auto read = block_on(rt_, [s] { return KeloConnectClient::search_appointments(s, validation::AppointmentSearchQuery{}); });
    ASSERT_FALSE(read);
    // Only the start is compared, since the rest is the transport's own reason.
    EXPECT_TRUE(read.error().display().starts_with("network error: error reading response body: ")) << read.error().display();
}

}  // namespace
}  // namespace kelo::kelo_connect
