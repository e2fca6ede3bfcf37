// The shared HTTP client of the program (the connector, later the model services), on libcurl.
//
// One Client pools its connections: a request borrows an idle curl handle, whose live
// connections survive between requests, and gives it back afterwards (libcurl's shared
// connection cache is not safe for threads transferring at the same time). Each request runs on
// the runtime's blocking pool, so no worker thread waits on the network; that pool grows on
// demand, which the multi interface would only replace with an event loop of its own. The client
//   - bounds every request, from the start of connecting to the last body byte, by its time-out;
//   - never follows a redirect (a 3xx is returned like any other reply);
//   - puts a request on the wire at most once: when the pooled connection it went out on closes
//     without a reply, the request fails (the peer may have acted on it; a caller that may
//     repeat it does so by its own rule) where libcurl would send it again on the next one;
//   - keeps one connection per pooled handle, so a connection that died while idle is never
//     followed by others queued up beside it;
//   - sends a request other than GET and HEAD on a fresh connection, so a write never goes out
//     on a pooled connection that may have died while idle;
//   - sends only the headers the caller sets (its own default headers, then the request's),
//     besides the Host and framing headers HTTP needs: no Accept, no Expect: 100-continue, no
//     User-Agent, no Content-Type unless set;
//   - verifies TLS peers against the system's certificate store, plus an optional extra CA file;
//   - words its errors without the address or any header value, so neither a URL nor a key
//     can reach an error text.
//
//   auto client = http::Client::create({.default_headers = {{"x-api-key", key}},
//                                       .timeout = std::chrono::seconds(120)});
//   auto reply = co_await (*client)->send({.method = "GET", .url = url, .headers = {...}});
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Sent as the body (with its Content-Length) when not empty, and always for POST, PUT and
    // PATCH.
    std::string body;
    // Overrides the client's time-out for this request.
    std::optional<runtime::Duration> timeout;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;   // of the final reply, in the order received
    std::string body;  // raw bytes, unchanged

    // The value of the first header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind {
    InvalidRequest,  // refused before sending: bad URL, scheme other than http(s), bad header
    Connect,         // the peer could not be resolved or reached
    Tls,             // the TLS handshake or the peer's certificate failed
    Timeout,         // the time-out ran out (before or after the reply's head)
    Send,            // the connection failed before a reply's head had arrived
    Body,            // the connection failed while the reply's body was being read
};

struct Error {
    ErrorKind kind;
    // "error sending request: Couldn't connect to server (Connection refused)",
    // "error reading response body: Timeout was reached", ...
    std::string message;
};

struct ClientOptions {
    Headers default_headers;  // sent first on every request
    runtime::Duration timeout = std::chrono::seconds(30);
    // PEM certificates trusted besides the system's store.
    std::optional<std::filesystem::path> extra_ca_file;
};

class Client {
public:
    // Fails only when libcurl cannot be set up, a default header is not a valid header, or the
    // extra CA file cannot be read as PEM certificates.
    static support::Result<std::shared_ptr<Client>, std::string> create(ClientOptions options);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request on the blocking pool and awaits the whole reply. An aborted awaiter
    // resumes at once; the transfer itself ends at the latest with the time-out.
    runtime::Task<support::Result<Response, Error>> send(Request request) const;
    // The same on the calling thread.
    support::Result<Response, Error> send_blocking(const Request& request) const;

    // Idle pooled handles (each keeps its connections), for tests.
    std::size_t idle_handles() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::http
