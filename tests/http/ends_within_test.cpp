// A request's own end (ends_within), which bounds its wait for a connection and its time-out
// together, and whether a failed request had gone out (Error::sent).
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "fakes/http_server.hpp"
#include "http/client.hpp"

namespace kelo::http {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using namespace std::chrono_literals;

std::shared_ptr<Client> client_with_timeout(runtime::Duration timeout) {
    ClientOptions options;
    options.timeout = timeout;
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client);
    return client ? *client : nullptr;
}

TEST(HttpRequestEnd, FailuresSayWhetherTheRequestWentOut) {
    struct Case {
        const char* name;
        HttpReply reply;
        const char* message;  // the failure begins with it
        bool sent;
    };
    const Case cases[] = {
        {"nothing_returned", HttpReply::abrupt_close(), "error sending request: Server returned nothing", true},
        {"reset", HttpReply::reset(), "error sending request: Failure when receiving data from the peer", true},
        // The request's own end cuts the client's 5 s time-out short (to what is left of its
        // 300 ms once it has its connection).
        {"no_answer", HttpReply::stalled(), "error sending request: Timeout was reached (sent, no answer came within ", true},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        server.route("POST", "/w", c.reply);
        auto client = client_with_timeout(5s);
        Request request;
        request.method = "POST";
        request.url = server.base_url() + "/w";
        request.body = "note";
        request.ends_within = 300ms;
        auto got = client->send_blocking(request);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.name << ": " << got.error().message;
        EXPECT_EQ(got.error().sent, c.sent) << c.name;
    }

    auto client = client_with_timeout(5s);
    Request unanswered;
    unanswered.url = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
    auto refused = client->send_blocking(unanswered);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().sent) << refused.error().message;
}

// Every read connection held by stalled reads: a read whose own end comes before its connection
// wait fails unsent at that end.
TEST(HttpRequestEnd, TheWaitForAConnectionEndsAtTheRequestsEnd) {
    FakeHttpServer server;
    server.route("GET", "/stall", HttpReply::stalled());
    auto client = client_with_timeout(5s);
    std::vector<std::future<support::Result<Response, Error>>> held;
    for (std::size_t i = 0; i < kMaxReadConnections; ++i) {
        held.push_back(std::async(std::launch::async, [&] {
            Request stalled;
            stalled.url = server.base_url() + "/stall";
            stalled.timeout = 1s;
            return client->send_blocking(stalled);
        }));
    }
    ASSERT_TRUE(server.wait_for_requests(kMaxReadConnections));
    Request late;
    late.url = server.base_url() + "/late";
    late.ends_within = 300ms;
    auto got = client->send_blocking(late);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(got.error().message, "error sending request: not sent, no connection came free within 300 ms");
    EXPECT_FALSE(got.error().sent);
    EXPECT_EQ(server.request_count(), kMaxReadConnections);
    for (auto& reply : held) EXPECT_FALSE(reply.get());
}

}  // namespace
}  // namespace kelo::http
