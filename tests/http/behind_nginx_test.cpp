// The client behind Debian's nginx as TLS terminator and reverse proxy (HTTP/2 or HTTP/1.1 on
// its TLS port), whose connections the client keeps in its pool.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/nginx.hpp"
#include "fakes/tls_certificate.hpp"
#include "http/client.hpp"

namespace kelo::http {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::NginxProxy;
using namespace std::chrono_literals;

std::shared_ptr<Client> client_trusting(const NginxProxy& proxy) {
    ClientOptions options;
    options.extra_ca_file = proxy.ca_file();
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client) << (client ? "" : client.error());
    return client ? *client : nullptr;
}

// The peer goes away under a pooled connection just as a request goes out on it, before any
// byte of an answer: what nginx's idle keep-alive time-out does to a request that crosses it
// (over HTTP/2 libcurl reports an error of the framing layer or the stream), made certain here
// by freezing nginx, sending, and letting it close its idle connections as it quits, while a
// second nginx on the same port takes new connections. A read, and a repeatable POST (a model
// call), is sent once more on a fresh connection and answered.
TEST(HttpClientBehindNginx, ARequestOnAConnectionThePeerDropsGoesOnceMoreOnAFreshOne) {
    for (const bool http2 : {true, false}) {
        for (const char* method : {"GET", "POST"}) {
            const std::string protocol = http2 ? "HTTP/2.0" : "HTTP/1.1";
            const std::string label = protocol + " " + method;
            FakeHttpServer backend;
            backend.route(method, "/r", HttpReply::json(200, "{}"));
            const NginxProxy::Options options{.backend = backend.base_url(),
                                              .http2 = http2,
                                              .keepalive_timeout = 60s,
                                              .shared_port = fakes::unused_loopback_port(),
                                              .certificate = fakes::make_self_signed_certificate("IP:127.0.0.1")};
            NginxProxy first(options);
            if (!first.running()) GTEST_SKIP() << first.why_not();
            auto client = client_trusting(first);
            Request request;
            request.method = method;
            request.url = first.base_url() + "/r";
            request.repeatable = request.method == "POST";
            if (request.repeatable) request.body = R"({"prompt":"p"})";
            auto opened = client->send_blocking(request);
            ASSERT_TRUE(opened) << label << ": " << opened.error().message;

            NginxProxy second(options);
            ASSERT_TRUE(second.running()) << second.why_not();
            first.freeze();
            auto pending = std::async(std::launch::async, [&] { return client->send_blocking(request); });
            // libcurl writes the request onto the pooled connection at once; it waits there unread.
            std::this_thread::sleep_for(100ms);
            first.quit();
            auto reply = pending.get();
            ASSERT_TRUE(reply) << label << ": " << reply.error().message;
            EXPECT_EQ(reply->status, 200) << label;
            // The first nginx passed on the first request only; the second, the one sent again.
            EXPECT_EQ(first.access_log(), std::vector<std::string>{std::string(method) + " /r " + protocol + " 200"});
            EXPECT_EQ(backend.request_count(), 2u) << label;
        }
    }
}

// nginx's idle time-out, short so that many reads can be sent around it in little time, by
// several clients at once (each with connections of its own).
constexpr std::chrono::milliseconds kIdleTimeout{10};
constexpr int kClientsAroundTheIdleClose = 4;
constexpr int kReadsAroundTheIdleClose = 25;

// Reads spaced from 0.95 to 1.05 times nginx's idle time-out apart over HTTP/2: now and then
// one goes out just as nginx closes its connection (libcurl: "Error in the HTTP2 framing
// layer"); each is answered.
TEST(HttpClientBehindNginx, ReadsSpacedAroundTheIdleTimeOutAllSucceed) {
    FakeHttpServer backend;
    backend.route("GET", "/r", HttpReply::json(200, "{}"));
    NginxProxy::Options options;
    options.backend = backend.base_url();
    options.keepalive_timeout = kIdleTimeout;
    NginxProxy proxy(options);
    if (!proxy.running()) GTEST_SKIP() << proxy.why_not();
    std::mutex mutex;
    int failed = 0;
    std::string failure;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClientsAroundTheIdleClose; ++c) {
        clients.emplace_back([&] {
            auto client = client_trusting(proxy);
            Request read;
            read.url = proxy.base_url() + "/r";
            for (int i = 0; i < kReadsAroundTheIdleClose; ++i) {
                std::this_thread::sleep_for(kIdleTimeout * 95 / 100 + kIdleTimeout * i / (10 * kReadsAroundTheIdleClose));
                auto reply = client->send_blocking(read);
                if (reply && reply->status == 200) continue;
                std::lock_guard lock(mutex);
                ++failed;
                failure = reply ? "status " + std::to_string(reply->status) : reply.error().message;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failed, 0) << failure;
}

}  // namespace
}  // namespace kelo::http
