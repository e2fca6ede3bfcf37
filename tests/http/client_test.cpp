/*
 * Drives the HTTP client over loopback, mainly against scripted fake servers, and checks both
 * sides: the result the caller gets and the requests, headers and connections the server saw. A
 * test sets its routes, builds a client, sends with send_blocking or awaits send on a Runtime,
 * then compares. The tests go from request contents and connection reuse through error texts and
 * TLS to aborts, connection limits and size limits. Tests that abort held transfers first wait
 * until the server has requests, so that the abort meets transfers really under way.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "fakes/http_server.hpp"

namespace kelo::http {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpHeaders;
using fakes::HttpReply;
using namespace std::chrono_literals;

// runtime::Duration::max() as the time-out means none at all; tests pass it where only an abort or
// another limit is to end a transfer.
ClientOptions options(Headers headers, runtime::Duration timeout = 30s) {
    ClientOptions o;
    o.default_headers = std::move(headers);
    o.timeout = timeout;
    return o;
}

// A failed create is recorded and answered with null, so this is for options that must be
// accepted; tests of refused options call Client::create themselves.
std::shared_ptr<Client> make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client) << (client ? "" : client.error());
    return client ? *client : nullptr;
}

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

TEST(HttpClient, SendsOnlyTheHeadersTheCallerSets) {
    FakeHttpServer server;
    server.route("GET", "/x", HttpReply::json(200, "{}"));
    auto client = make_client(options({{"x-api-key", "k1"}}));
    Request request = get(server.base_url() + "/x");
    request.headers = {{"Accept", "application/json"}};
    auto reply = client->send_blocking(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{}");
    EXPECT_EQ(reply->header("content-type"), "application/json");

    const auto seen = server.requests().at(0);
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "x-api-key", "Accept"}));
    EXPECT_EQ(seen.header("x-api-key"), "k1");
}

TEST(HttpClient, WithoutAnAcceptHeaderNoneIsSent) {
    FakeHttpServer server;
    auto client = make_client();
    ASSERT_TRUE(client->send_blocking(get(server.base_url() + "/none")));
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header_count("Accept"), 0u);
    EXPECT_EQ(seen.header_count("User-Agent"), 0u);
}

TEST(HttpClient, PostsTheBodyWithoutExpectOrAnInventedContentType) {
    FakeHttpServer server;
    server.route("POST", "/notes", HttpReply::json(200, "{}"));
    auto client = make_client();
    // Large enough that libcurl would otherwise ask for 100-continue.
    const std::string body(200000, 'n');
    // This request sets no Content-Type, where libcurl would by itself add
    // application/x-www-form-urlencoded to a POST; the count of 0 below shows that none went out.
    Request request = get(server.base_url() + "/notes");
    request.method = "POST";
    request.body = body;
    ASSERT_TRUE(client->send_blocking(request));

    Request typed = request;
    typed.body = R"({"note":"x"})";
    typed.headers = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(client->send_blocking(typed));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header_count("Expect"), 0u);
    EXPECT_EQ(seen[0].header_count("Content-Type"), 0u);
    EXPECT_EQ(seen[1].body, R"({"note":"x"})");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

TEST(HttpClient, ReadsEveryBodyFramingWhole) {
    struct Case {
        const char* name;
        HttpReply::Framing framing;
    };
    const std::string body = std::string("\xEF\xBB\xBF", 3) + "raw \x00\xFF bytes" + std::string(5000, 'z');
    for (const Case& c : {Case{"content_length", HttpReply::Framing::ContentLength},
                          Case{"chunked", HttpReply::Framing::Chunked},
                          Case{"close_delimited", HttpReply::Framing::CloseDelimited}}) {
        FakeHttpServer server;
        HttpReply reply = HttpReply::text(200, body);
        reply.framing = c.framing;
        server.route("GET", "/b", reply);
        auto client = make_client();
        auto got = client->send_blocking(get(server.base_url() + "/b"));
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->body, body) << c.name;
    }
}

TEST(HttpClient, NeverFollowsARedirect) {
    FakeHttpServer server;
    HttpReply moved = HttpReply::status_only(302);
    // The target is on the same server, so a redirect that was followed would show up as a second
    // request.
    moved.headers = {{"Location", server.base_url() + "/elsewhere"}};
    server.route("GET", "/here", moved);
    auto client = make_client();
    auto got = client->send_blocking(get(server.base_url() + "/here"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 302);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, ReusesItsConnection) {
    FakeHttpServer server;
    server.route("GET", "/a", HttpReply::json(200, "1"));
    server.route("POST", "/a", HttpReply::json(200, "1"));
    auto client = make_client();
    Request repeatable = get(server.base_url() + "/a");
    repeatable.method = "POST";
    repeatable.body = "{}";
    // The flag is what lets a POST use a pooled connection. Three rounds of a read and this POST
    // make six requests on one connection; without it each POST would open its own, as the next
    // test shows.
    repeatable.repeatable = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->send_blocking(get(server.base_url() + "/a")));
        ASSERT_TRUE(client->send_blocking(repeatable));
    }
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, WritesNeverRideAPooledConnection) {
    FakeHttpServer server;
    server.route("GET", "/r", HttpReply::json(200, "1"));
    server.route("POST", "/w", HttpReply::json(200, "1"));
    auto client = make_client();
    ASSERT_TRUE(client->send_blocking(get(server.base_url() + "/r")));
    Request write = get(server.base_url() + "/w");
    write.method = "POST";
    write.body = "note";
    ASSERT_TRUE(client->send_blocking(write));
    ASSERT_TRUE(client->send_blocking(write));
    // One connection for the read and a new one for each of the two writes. A write that failed on
    // a stale pooled connection could not be repeated without the risk of doing it twice, so it
    // does not take one.
    EXPECT_EQ(server.connection_count(), 3u);
    // A dropped connection is not followed by a second copy of the write.
    server.route("POST", "/w", HttpReply::abrupt_close());
    EXPECT_FALSE(client->send_blocking(write));
    EXPECT_EQ(server.request_count(), 4u);
}

TEST(HttpClient, AReadWhosePooledConnectionWasDroppedGoesOnceMoreOnAFreshOne) {
    FakeHttpServer server;
    HttpReply slow = HttpReply::json(200, "1");
    // The delay keeps the five reads overlapping, so that a later one finds no free connection and
    // opens its own.
    slow.delay = 200ms;
    server.route("GET", "/r", slow);
    server.route("HEAD", "/r", HttpReply::json(200, "1"));
    auto client = make_client();
    // Reads at the same time each open a connection, which stays in the pool afterwards.
    std::vector<std::thread> readers;
    for (int i = 0; i < 5; ++i) readers.emplace_back([&] { EXPECT_TRUE(client->send_blocking(get(server.base_url() + "/r"))); });
    for (auto& reader : readers) reader.join();
    // Up to five: a reader that starts late reuses one that has come free.
    ASSERT_GE(server.connection_count(), 1u);
    // From here on the server drops requests that come in on a reused connection. The pool may
    // hold several such connections, so a retry has to take a new one; another pooled one would be
    // dropped as well.
    server.drop_reused_connections(true);

    // A POST marked repeatable (a model call) goes as a read does.
    server.route("POST", "/r", HttpReply::json(200, "1"));
    for (const char* method : {"GET", "HEAD", "POST"}) {
        Request read = get(server.base_url() + "/r");
        read.method = method;
        read.repeatable = read.method == "POST";
        if (read.repeatable) read.body = "{}";
        // Counted anew for each method, as the index of its first request: before is the dropped
        // attempt, before + 1 the one answered.
        const std::size_t before = server.request_count();
        auto reply = client->send_blocking(read);
        ASSERT_TRUE(reply) << method << ": " << reply.error().message;
        EXPECT_EQ(reply->status, 200) << method;
        // Dropped on a pooled connection, then answered on a new one: twice, never more.
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 2) << method;
        EXPECT_NE(seen[before].connection, seen[before + 1].connection) << method;
    }

    // A write is sent once, whatever happens to its connection.
    server.route("POST", "/w", HttpReply::abrupt_close());
    Request write = get(server.base_url() + "/w");
    write.method = "POST";
    write.body = "note";
    const std::size_t before = server.request_count();
    auto dropped = client->send_blocking(write);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "error sending request: Server returned nothing (no headers, no data)");
    EXPECT_EQ(server.request_count(), before + 1);
}

// A peer that closes every connection after its reply without saying so: no read fails for it,
// one after the other or eight at a time, and every write arrives once.
TEST(HttpClient, APeerThatClosesAfterEachReplyFailsNoRead) {
    FakeHttpServer server;
    HttpReply closing = HttpReply::json(200, "{}");
    closing.close_after_reply = true;
    server.route("GET", "/r", closing);
    server.route("POST", "/w", closing);
    auto client = make_client();
    // Whether the close is noticed before the next request goes out is a matter of timing, so a
    // single read would show little; the many repeats give the race a chance to occur.
    constexpr int kReads = 2000;
    int failed = 0;
    for (int i = 0; i < kReads; ++i) {
        auto reply = client->send_blocking(get(server.base_url() + "/r"));
        if (!reply) ++failed;
    }
    EXPECT_EQ(failed, 0);

    std::atomic<int> failed_together{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < kReads / 8; ++i) {
                if (!client->send_blocking(get(server.base_url() + "/r"))) ++failed_together;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failed_together, 0);

    // Taken only after the reads, whose number at the server is not fixed because some may have
    // been sent twice. The writes must then add exactly 100.
    const std::size_t before = server.request_count();
    Request write = get(server.base_url() + "/w");
    write.method = "POST";
    write.body = "note";
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(client->send_blocking(write));
    EXPECT_EQ(server.request_count(), before + 100);
}

TEST(HttpClient, FailuresAreWordedWithoutTheAddressOrAKey) {
    struct Case {
        const char* name;
        HttpReply reply;
        ErrorKind kind;
        const char* starts_with;
    };
    HttpReply slow = HttpReply::json(200, "{}");
    slow.delay = 1500ms;
    HttpReply truncated = HttpReply::json(200, std::string(100, 'x'));
    // Ten of the 100 bytes are sent, after a complete head, so the failure falls into reading the
    // body and not into sending.
    truncated.truncate_body_at = 10;
    const Case cases[] = {
        {"abrupt_close", HttpReply::abrupt_close(), ErrorKind::Send, "error sending request: "},
        {"truncated_body", truncated, ErrorKind::Body, "error reading response body: "},
        {"timeout_before_head", slow, ErrorKind::Timeout, "error sending request: Timeout was reached (sent, no answer came within 400 ms)"},
    };
    const std::string key = "secret-key-123";
    for (const Case& c : cases) {
        FakeHttpServer server;
        server.route("GET", "/f", c.reply);
        auto client = make_client(options({{"x-api-key", key}}, 400ms));
        const std::string url = server.base_url() + "/f";
        auto got = client->send_blocking(get(url));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message;
        EXPECT_TRUE(got.error().message.starts_with(c.starts_with)) << c.name << ": " << got.error().message;
        EXPECT_EQ(got.error().message.find("127.0.0.1"), std::string::npos) << got.error().message;
        // The port is searched for as well as the host, since libcurl's detailed texts can name
        // both.
        EXPECT_EQ(got.error().message.find(std::to_string(server.port())), std::string::npos) << got.error().message;
        EXPECT_EQ(got.error().message.find(key), std::string::npos) << got.error().message;
    }
}

TEST(HttpClient, TimeOutCoversTheBody) {
    // The head and a few bytes arrive at once; the rest of the body never does.
    FakeHttpServer server;
    HttpReply stalled = HttpReply::json(200, std::string(100, 'x'));
    stalled.truncate_body_at = 10;
    // The stall of 3 s is ten times the time-out of 300 ms. The wording "error reading response
    // body" shows that the head had arrived and the same time-out went on running.
    stalled.stall_after_truncation = 3s;
    server.route("GET", "/stall", stalled);
    auto client = make_client(options({}, 300ms));
    auto got = client->send_blocking(get(server.base_url() + "/stall"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(got.error().message, "error reading response body: Timeout was reached");
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
    auto client = make_client();
    const auto port = fakes::unused_loopback_port();
    auto got = client->send_blocking(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Connect);
    EXPECT_EQ(got.error().message, "error sending request: Couldn't connect to server (Connection refused)");
}

TEST(HttpClient, RefusesWhatCannotBeSentSafely) {
    FakeHttpServer server;
    auto client = make_client();
    Request injected = get(server.base_url() + "/x");
    // Sent as it stands, the line break would end x-note and make X-Evil a header of its own.
    injected.headers = {{"x-note", "a\r\nX-Evil: 1"}};
    auto got = client->send_blocking(injected);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidRequest);

    auto ftp = client->send_blocking(get("ftp://127.0.0.1/x"));
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ(server.request_count(), 0u);

    // Default headers are checked once, when the client is made, and not left to the first
    // request.
    EXPECT_FALSE(Client::create(options({{"x-api-key", "a\nb"}})));
}

TEST(HttpClient, TrustsTheExtraCaFileBesidesTheSystemStore) {
    const auto certificate = fakes::make_self_signed_certificate("IP:127.0.0.1");
    FakeHttpServer server(certificate);
    server.route("GET", "/secure", HttpReply::json(200, "{}"));
    ASSERT_TRUE(server.base_url().starts_with("https://"));

    // The same server is asked first without its certificate, which shows that the success further
    // down comes from the extra file.
    auto untrusting = make_client();
    auto refused = untrusting->send_blocking(get(server.base_url() + "/secure"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Tls) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("127.0.0.1"), std::string::npos) << refused.error().message;

    // A self-signed certificate is its own issuer, so its PEM can serve directly as the CA file.
    fakes::TempFile trusted("kelo-ca", certificate.certificate_pem);
    ClientOptions with_ca;
    with_ca.extra_ca_file = trusted.path();
    auto trusting = make_client(with_ca);
    auto reply = trusting->send_blocking(get(server.base_url() + "/secure"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);

    // A CA file that is absent or holds no certificate fails create, so the mistake shows at once
    // and not as a Tls error on some later request.
    ClientOptions missing;
    missing.extra_ca_file = "/nonexistent/kelo-ca.pem";
    EXPECT_FALSE(Client::create(missing));
    fakes::TempFile not_pem("kelo-ca", "not a certificate");
    ClientOptions garbage;
    garbage.extra_ca_file = not_pem.path();
    EXPECT_FALSE(Client::create(garbage));
}

// A refused certificate is worded with the check's own reason, so that an expired certificate
// can be told from a wrong address; the text still names neither the address nor the host.
TEST(HttpClient, ARefusedCertificateSaysWhy) {
    struct Case {
        fakes::RefusedCertificate certificate;
        const char* host;  // in the URL, for 127.0.0.1
    };
    std::vector<Case> cases;
    for (const auto& refused : fakes::refused_certificates()) cases.push_back({refused, "127.0.0.1"});
    // The certificate is trusted and has 24 hours left, but it names only the address 127.0.0.1.
    // The URL says localhost, so the host name check is the one that fails.
    cases.push_back({{"wrong_host_name", "IP:127.0.0.1", std::chrono::hours(24), true, "hostname mismatch"}, "localhost"});
    for (const Case& c : cases) {
        const fakes::RefusedCertificate& kind = c.certificate;
        const auto certificate = fakes::make_self_signed_certificate(kind.subject_alt_names, "kelo test service", kind.valid_until);
        FakeHttpServer server(certificate);
        fakes::TempFile trusted("kelo-ca", certificate.certificate_pem);
        ClientOptions with_ca;
        // Left out where trust is the very thing refused; in the other cases the certificate must
        // be trusted, or that failure would hide the reason under test.
        if (kind.trusted) with_ca.extra_ca_file = trusted.path();
        auto client = make_client(with_ca);
        auto refused = client->send_blocking(get(fmt::format("https://{}:{}/secure", c.host, server.port())));
        ASSERT_FALSE(refused) << kind.name;
        EXPECT_EQ(refused.error().kind, ErrorKind::Tls) << kind.name;
        EXPECT_EQ(refused.error().message,
                  fmt::format("error sending request: SSL peer certificate or SSH remote key was not OK ({})", kind.reason))
            << kind.name;
        EXPECT_EQ(server.request_count(), 0u) << kind.name;
    }
}

TEST(HttpClient, ZeroTimeOutFailsWithoutSending) {
    FakeHttpServer server;
    // libcurl itself takes a time-out of 0 as no limit; the client's 0 s means that the time is
    // already used up, and nothing is sent.
    auto client = make_client(options({}, 0s));
    auto got = client->send_blocking(get(server.base_url() + "/x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, SendAwaitsTheReplyWithoutABlockingThread) {
    FakeHttpServer server;
    server.route("GET", "/async", HttpReply::json(200, "[1]"));
    auto client = make_client();
    runtime::Runtime rt;
    // The closure owns client and url, and a coroutine lambda reads its captures from the closure
    // after each suspension. It is therefore moved into co_spawn, which keeps it while the
    // coroutine runs.
    auto task = [client, url = server.base_url() + "/async"]() -> runtime::Task<std::optional<support::Result<Response, Error>>> {
        Request request;
        request.url = url;
        co_return co_await client->send(std::move(request));
    };
    // get() blocks the test's thread, not one of the runtime's. The * takes the Result out of the
    // optional, so the ASSERT below is about the reply.
    auto got = *boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "[1]");
    EXPECT_EQ(rt.blocking_threads(), 0u);
}

// Awaits a send on the runtime as an abortable task, as a workflow run or the agent does.
runtime::AbortHandle spawn_send(runtime::Runtime& rt, std::shared_ptr<Client> client, std::string url,
                                std::shared_ptr<std::atomic<int>> ended = nullptr) {
    // The captures are copies, so the task keeps the client and the counter in existence after the
    // caller has let go. An abort unwinds at the co_await, so ended is counted up only when send
    // really returned.
    return runtime::spawn_abortable(rt, [client, url, ended]() -> runtime::Task<void> {
        auto reply = co_await client->send(get(url));
        if (ended) ++*ended;
    });
}

TEST(HttpClient, AnAbortedAwaiterEndsItsTransferAtOnce) {
    for (auto stall : {HttpReply::Stall::BeforeHead, HttpReply::Stall::AfterHead}) {
        FakeHttpServer server;
        server.route("GET", "/stall", HttpReply::stalled(stall));
        auto client = make_client(options({}, runtime::Duration::max()));
        runtime::Runtime rt;
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto handle = spawn_send(rt, client, server.base_url() + "/stall", ended);
        // The abort must meet a transfer under way; without this wait it could come before the
        // request had gone out.
        ASSERT_TRUE(server.wait_for_requests(1));
        EXPECT_EQ(client->active_transfers(), 1u);
        handle.abort();
        handle.join();
        EXPECT_EQ(*ended, 0);  // the awaiter unwound at the abort
        // The peer sees its connection close: nothing of the transfer is left running.
        EXPECT_TRUE(server.wait_for_ended_connections(1, 5s));
        EXPECT_EQ(client->active_transfers(), 0u);
    }
}

TEST(HttpClient, StalledTransfersLeaveTheBlockingPoolFree) {
    // More stalled transfers than the blocking pool has threads.
    constexpr std::size_t kStalled = 100;
    FakeHttpServer server;
    server.route("GET", "/stall", HttpReply::stalled());
    auto client = make_client(options({}, runtime::Duration::max()));
    // 64 is fewer than the 100 stalled transfers: if each held a blocking thread, the pool would
    // be full and the job below would not get its turn.
    runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .blocking_max = 64});
    std::vector<runtime::AbortHandle> handles;
    for (std::size_t i = 0; i < kStalled; ++i) handles.push_back(spawn_send(rt, client, server.base_url() + "/stall"));
    // As many go out as the client opens connections; the rest wait their turn.
    ASSERT_TRUE(server.wait_for_requests(kMaxReadConnections));
    // Transfers waiting for a connection do not reach the server, so the client's own count is
    // polled instead, for up to 100 × 10 ms = 1 s.
    for (int i = 0; i < 100 && client->active_transfers() < kStalled; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client->active_transfers(), kStalled);

    auto desktop_work = []() -> runtime::Task<int> {
        auto job = [] { return 7; };
        auto done = co_await runtime::run_blocking(job);
        co_return done ? *done : 0;
    };
    auto answered = boost::asio::co_spawn(rt.executor(), desktop_work, boost::asio::use_future);
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answered.get(), 7);
    EXPECT_EQ(rt.blocking_threads(), 1u);

    for (auto& handle : handles) handle.abort();
    for (auto& handle : handles) handle.join();
    EXPECT_TRUE(server.wait_for_ended_connections(kMaxReadConnections, 10s));
    // The network thread takes the aborted transfers out after the awaiters have unwound, the
    // ones still waiting for a connection too.
    for (int i = 0; i < 500 && client->active_transfers() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client->active_transfers(), 0u);
}

// However many transfers a peer holds, one client opens at most kMaxConnections connections (so
// that the program keeps descriptors for its own files), reads fewer; a transfer past them goes
// out as soon as a connection comes free.
TEST(HttpClient, TransfersPastTheConnectionLimitWaitForAConnection) {
    // Twenty more than the overall limit, so that both the limit for reads and the one for all
    // connections would be passed if not kept.
    constexpr std::size_t kStalled = kMaxConnections + 20;
    FakeHttpServer server;
    server.route("GET", "/stall", HttpReply::stalled());
    server.route("GET", "/ok", HttpReply::text(200, "fine"));
    auto client = make_client(options({}, runtime::Duration::max()));
    runtime::Runtime rt;
    std::vector<runtime::AbortHandle> handles;
    for (std::size_t i = 0; i < kStalled; ++i) handles.push_back(spawn_send(rt, client, server.base_url() + "/stall"));
    ASSERT_TRUE(server.wait_for_requests(kMaxReadConnections));
    // send_blocking waits here until a connection comes free, so it needs a thread of its own
    // while the test checks that it is held back.
    auto waiting = std::async(std::launch::async, [&] { return client->send_blocking(get(server.base_url() + "/ok")); });
    // False is the wanted answer: for 300 ms no request beyond the first kMaxReadConnections
    // arrives, not even the one for /ok.
    EXPECT_FALSE(server.wait_for_requests(kMaxReadConnections + 1, 300ms));
    EXPECT_EQ(server.connection_count(), kMaxReadConnections);
    // The stalled transfers end: the waiting one gets a connection.
    for (auto& handle : handles) handle.abort();
    auto reply = waiting.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "fine");
    for (auto& handle : handles) handle.join();
}

// Reads the peer holds leave the connections kept for writes free; writes past every connection
// wait for one, and their time-out starts only once they have it.
TEST(HttpClient, WritesGoOutBesideHeldReadsAndWaitWithoutSpendingTheirTimeOut) {
    FakeHttpServer server;
    server.route("GET", "/stall", HttpReply::stalled());
    HttpReply slow = HttpReply::json(200, "{}");
    slow.delay = 500ms;
    server.route("POST", "/w", slow);
    // Three rounds of writes take three times the delay, over the time-out; each alone well under.
    auto client = make_client(options({}, 1500ms));
    runtime::Runtime rt;
    std::vector<runtime::AbortHandle> reads;
    // These reads have to fill every read connection, so their number must not fall below
    // kMaxReadConnections. They are under the 1500 ms time-out too, long enough to hold while the
    // 500 ms writes go out beside them.
    for (int i = 0; i < 40; ++i) reads.push_back(spawn_send(rt, client, server.base_url() + "/stall"));
    ASSERT_TRUE(server.wait_for_requests(kMaxReadConnections));

    Request write = get(server.base_url() + "/w");
    write.method = "POST";
    write.body = "note";
    std::vector<std::future<support::Result<Response, Error>>> beside;
    // Just as many writes as there are connections kept for them, so none has to wait for a read
    // to end.
    for (std::size_t i = 0; i < kConnectionsKeptForWrites; ++i) {
        // client and write are captured by reference. That holds because both are declared before
        // the vector: a future from std::async waits for its task when it is destroyed, before
        // they go.
        beside.push_back(std::async(std::launch::async, [&] { return client->send_blocking(write); }));
    }
    for (auto& reply : beside) {
        auto got = reply.get();
        EXPECT_TRUE(got) << got.error().message;
    }
    for (auto& handle : reads) handle.abort();
    for (auto& handle : reads) handle.join();

    std::vector<std::future<support::Result<Response, Error>>> rounds;
    // With 500 ms a write, the third round ends about 1500 ms after the start, which is the whole
    // time-out. It can succeed only because the wait for a connection is not counted.
    for (int i = 0; i < 3 * kMaxConnections; ++i) {
        rounds.push_back(std::async(std::launch::async, [&] { return client->send_blocking(write); }));
    }
    for (auto& reply : rounds) {
        auto got = reply.get();
        EXPECT_TRUE(got) << got.error().message;
    }
}

TEST(HttpClient, AWaitForAConnectionThatRunsOutFailsUnsent) {
    FakeHttpServer server;
    server.route("GET", "/stall", HttpReply::stalled());
    ClientOptions short_wait = options({}, runtime::Duration::max());
    // With the time-out switched off, this wait is what ends the late request.
    short_wait.connection_wait = 300ms;
    auto client = make_client(short_wait);
    runtime::Runtime rt;
    std::vector<runtime::AbortHandle> reads;
    for (std::size_t i = 0; i < kMaxReadConnections; ++i) reads.push_back(spawn_send(rt, client, server.base_url() + "/stall"));
    ASSERT_TRUE(server.wait_for_requests(kMaxReadConnections));

    auto got = client->send_blocking(get(server.base_url() + "/late"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
    // The kind is Timeout as for a sent request; the words "not sent" are what tells a caller that
    // the peer cannot have seen it.
    EXPECT_EQ(got.error().message, "error sending request: not sent, no connection came free within 300 ms");
    EXPECT_EQ(server.request_count(), kMaxReadConnections);
    for (auto& handle : reads) handle.abort();
    for (auto& handle : reads) handle.join();
}

TEST(HttpClient, AReplyHeadPastLibcurlsLimitsSaysSo) {
    struct Case {
        const char* name;
        HttpHeaders headers;
        const char* message;  // none: read
    };
    // "X-Big: " and the line break besides the value.
    const std::size_t longest_value = kMaxReplyHeaderLineBytes - 1 - 9;
    HttpHeaders many;
    // 310 values of 1000 bytes are 310000, over the total of 307200, while each line stays far
    // below the limit for one line.
    for (int i = 0; i < 310; ++i) many.emplace_back("X-H" + std::to_string(i), std::string(1000, 'b'));
    const Case cases[] = {
        {"a_line_of_99000_bytes", {{"X-Big", std::string(99000, 'a')}}, nullptr},
        {"the_longest_line", {{"X-Big", std::string(longest_value, 'a')}}, nullptr},
        {"a_line_just_over", {{"X-Big", std::string(longest_value + 1, 'a')}},
         "error reading response body: reply header too large (a line of 102400 bytes or more)"},
        {"a_line_of_1_mib", {{"X-Big", std::string(1 << 20, 'a')}},
         "error reading response body: reply header too large (a line of 102400 bytes or more)"},
        {"over_300_kib_in_all", many, "error reading response body: reply header too large (over 307200 bytes in all)"},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        HttpReply reply = HttpReply::json(200, "{}");
        reply.headers.insert(reply.headers.end(), c.headers.begin(), c.headers.end());
        server.route("GET", "/h", reply);
        auto got = make_client()->send_blocking(get(server.base_url() + "/h"));
        if (c.message == nullptr) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(got->body, "{}") << c.name;
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        // An oversized head is reported as Body, not Send: a reply had begun to arrive.
        EXPECT_EQ(got.error().kind, ErrorKind::Body) << c.name;
        EXPECT_EQ(got.error().message, c.message) << c.name;
    }
}

TEST(HttpClient, ASilentPeerFailsAtTheStallLimitWithoutATimeOut) {
    struct Case {
        HttpReply::Stall stall;
        const char* message;
    };
    for (const Case& c : {Case{HttpReply::Stall::BeforeHead, "error sending request: Timeout was reached (nothing received for 300 ms)"},
                          Case{HttpReply::Stall::AfterHead, "error reading response body: Timeout was reached (nothing received for 300 ms)"}}) {
        FakeHttpServer server;
        server.route("GET", "/stall", HttpReply::stalled(c.stall));
        ClientOptions unbounded = options({}, runtime::Duration::max());
        // The time-out is off, so it is the silence of 300 ms that ends the transfer. The two
        // messages tell whether it fell before or after the head.
        unbounded.stall_limit = 300ms;
        auto client = make_client(unbounded);
        auto got = client->send_blocking(get(server.base_url() + "/stall"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_TRUE(server.wait_for_ended_connections(1, 5s));
    }
}

TEST(HttpClient, AReplyBodyPastItsLimitFailsAndIsReadNoFurther) {
    struct Case {
        const char* name;
        HttpReply::Framing framing;
        std::size_t bytes;
        // Set, it takes the place of client_limit; nullopt leaves that in force. The expected
        // message applies the same rule with value_or.
        std::optional<std::size_t> limit;  // the request's own
        // The default lets rows leave the client's limit out: the first then tests 200u << 20 =
        // 209715200 bytes against kMaxReplyBytes, while the second sets 1 MiB against a reply of 3
        // MiB.
        std::size_t client_limit = kMaxReplyBytes;
    };
    const Case cases[] = {
        {"declared_length_over_the_default", HttpReply::Framing::ContentLength, 200u << 20, std::nullopt},
        {"chunked_over_the_client_limit", HttpReply::Framing::Chunked, 3u << 20, std::nullopt, 1u << 20},
        {"close_delimited_over_the_request_limit", HttpReply::Framing::CloseDelimited, 300000, 100000},
        {"chunked_over_the_request_limit", HttpReply::Framing::Chunked, 300000, 100000},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        // An error status: the limit holds for such replies as much as for a 200.
        HttpReply huge = HttpReply::huge(500, c.bytes);
        huge.framing = c.framing;
        server.route("GET", "/huge", huge);
        ClientOptions limited;
        limited.max_reply_bytes = c.client_limit;
        auto client = make_client(limited);
        Request request = get(server.base_url() + "/huge");
        request.max_reply_bytes = c.limit;
        auto got = client->send_blocking(request);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, ErrorKind::Body) << c.name;
        EXPECT_EQ(got.error().message, fmt::format("error reading response body: reply too large (over {} bytes)",
                                                   c.limit.value_or(c.client_limit)))
            << c.name;
        // The client hangs up once over the limit instead of reading the rest away to keep the
        // connection.
        EXPECT_TRUE(server.wait_for_ended_connections(1, 5s)) << c.name;
    }
    // A body of exactly the limit is read whole.
    FakeHttpServer server;
    server.route("GET", "/fits", HttpReply::huge(200, 100000));
    Request request = get(server.base_url() + "/fits");
    request.max_reply_bytes = 100000;
    auto fits = make_client()->send_blocking(request);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->body.size(), 100000u);
}

TEST(HttpClient, AQuotedBodyIsCutToAFewKiB) {
    EXPECT_EQ(quoted_body("short"), "short");
    // Text of exactly the limit comes back unchanged, without the note on its length.
    const std::string exact(kMaxQuotedBodyBytes, 'a');
    EXPECT_EQ(quoted_body(exact), exact);
    // A cut never splits a UTF-8 character.
    const std::string long_text = std::string(kMaxQuotedBodyBytes - 1, 'a') + "\xC3\xA9" + std::string(10000, 'b');
    // The limit falls between the two bytes of \xC3\xA9, so the cut moves back by one and keeps
    // kMaxQuotedBodyBytes - 1 bytes. The note gives the uncut length: that number plus 2 plus
    // 10000.
    EXPECT_EQ(quoted_body(long_text), std::string(kMaxQuotedBodyBytes - 1, 'a') + fmt::format("… ({} bytes in all)", long_text.size()));
}

}  // namespace
}  // namespace kelo::http
