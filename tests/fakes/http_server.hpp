// A fake HTTP/1.1 server on loopback, standing in for the connector and other HTTP services.
// Each route (method and path, the target without its query) plays a script of replies, one
// per call; once the script is used up its last reply repeats. A request without a route gets
// 404 with an empty body. Every request is recorded as it arrived.
//
//   fakes::FakeHttpServer server;
//   server.route("GET", "/api/v1/system/metadata",
//                {fakes::HttpReply::status_only(503), fakes::HttpReply::json(200, "{}")});
//   ... point the client at server.base_url() ...
//   auto requests = server.requests();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/tls_certificate.hpp"
#include "runtime/clock.hpp"

namespace kelo::fakes {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    enum class Framing {
        ContentLength,  // "Content-Length" and the body; the connection stays open
        Chunked,        // "Transfer-Encoding: chunked", the body in two chunks
        CloseDelimited, // no length; the body ends when the server closes the connection
    };

    int status = 200;
    std::string reason;  // empty: the usual phrase for the status
    HttpHeaders headers;
    std::string body;    // raw bytes
    Framing framing = Framing::ContentLength;
    // Waited (real time) after the request has arrived, before anything is sent.
    std::chrono::milliseconds delay{0};
    // Closes the connection without sending anything.
    bool close_without_reply = false;
    // Resets the connection (a TCP RST) without sending anything.
    bool reset_without_reply = false;
    // Held until release_held() (or the server stops), then sent as scripted.
    bool held = false;
    // Closes the connection once the reply is sent, without having said so ("Connection:
    // close"): a peer whose idle keep-alive runs out at once.
    bool close_after_reply = false;
    // Sends the head with the full Content-Length, then only this many body bytes, then closes.
    std::optional<std::size_t> truncate_body_at;
    // After a truncated body: how long the connection stays open (silent) before it is closed.
    std::chrono::milliseconds stall_after_truncation{0};
    // A stalled peer: sends nothing (resp. only the head), then stays silent until the client
    // closes the connection or the server stops.
    enum class Stall { None, BeforeHead, AfterHead };
    Stall stall = Stall::None;
    // An echoing peer: the body is the request as it arrived (request line, headers, a blank
    // line, the body), with this reply's status and "Content-Type: text/plain".
    bool echo = false;
    // A huge body: this many bytes of 'x' in place of `body`, generated as they are sent (never
    // held whole), in the reply's framing.
    std::size_t generated_body_bytes = 0;

    static HttpReply json(int status, std::string body);
    static HttpReply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpReply status_only(int status);
    static HttpReply abrupt_close();
    static HttpReply reset();
    static HttpReply stalled(Stall stall = Stall::BeforeHead);
    static HttpReply echoing(int status);
    static HttpReply huge(int status, std::size_t bytes);
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query, undecoded
    HttpHeaders headers; // in the order sent, names as sent
    std::string body;    // decoded from Content-Length or chunked framing
    runtime::SteadyTime arrival;  // runtime::clock().now() when the head had been read
    std::size_t connection = 0;   // the server's count of the connection it came on, from 0

    // The target up to its "?" (resp. after it; empty without one).
    std::string path() const;
    std::string query() const;
    // The value of the first header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The number of headers with this name (case-insensitive).
    std::size_t header_count(std::string_view name) const;
};

class FakeHttpServer {
public:
    // Plain HTTP.
    FakeHttpServer();
    // HTTPS with this certificate (and its key).
    explicit FakeHttpServer(const TlsCertificate& certificate);
    ~FakeHttpServer();  // stops serving; open connections are closed
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https with a certificate)
    std::string base_url() const;

    // Replaces the script of a route and restarts its call count.
    void route(std::string method, std::string path, std::vector<HttpReply> replies);
    void route(std::string method, std::string path, HttpReply reply);
    // A route whose replies the handler makes, one per request, on the server's thread (a peer
    // with state of its own: what a POST stored, a GET lists).
    using Handler = std::function<HttpReply(const RecordedRequest&)>;
    void route(std::string method, std::string path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Blocks (real time) until at least n requests have arrived; false after the patience.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
    // The number of connections accepted so far, and of those that have ended since (closed by
    // either side).
    std::size_t connection_count() const;
    std::size_t ended_connection_count() const;
    // Blocks (real time) until at least n connections have ended; false after the patience.
    bool wait_for_ended_connections(std::size_t n, std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
    // While on, a request that arrives on a connection that has already carried one is recorded,
    // then that connection is closed without a reply and without taking a reply of the script: a
    // peer that drops its kept-alive connections. Requests on new connections are served as usual.
    void drop_reused_connections(bool drop);
    // Sends every held reply, and holds none from now on.
    void release_held();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A loopback port on which nothing listens (it was bound and released again).
std::uint16_t unused_loopback_port();

}  // namespace kelo::fakes
