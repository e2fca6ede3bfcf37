// The shared HTTP client of the program (the connector, the model services), on libcurl.
//
// Each Client drives its transfers with libcurl's multi interface on a network thread of its
// own: any number of transfers wait on their sockets there, never on a thread each, and never
// on the runtime's blocking pool, which desktop work waits for. `send` is an asynchronous
// operation; aborting its awaiter (a workflow run's cancellation, the agent's stop) takes the
// transfer off the network thread at once and closes its connection. A client is long-lived and
// shared by every call to its peer; its end never waits for its network thread. The client
//   - opens at most kMaxConnections connections at once, idle ones included, of which reads
//     (GET and HEAD) take at most all but kConnectionsKeptForWrites: a write never waits behind
//     reads the peer holds;
//   - lets a transfer past them wait for a connection at most its connection wait
//     (kMaxConnectionWait unless set); one whose wait runs out fails unsent ("error sending
//     request: not sent, no connection came free within 30 s");
//   - bounds every request, from the start of connecting to the last body byte, by its time-out,
//     which does not run while it waits for a connection; one that times out before any answer
//     says whether it had been sent ("... Timeout was reached (sent, no answer came within 5 s)")
//     or not ("... (not sent, connecting took over 5 s)");
//   - fails a transfer that has received nothing for its stall limit (5 min unless set), even
//     when the time-out is unbounded;
//   - reads at most its reply limit of body bytes (32 MiB unless the request or the client sets
//     another): past it the transfer stops reading and fails with "reply too large"; a reply
//     head past libcurl's limits (kMaxReplyHeaderLineBytes a line, kMaxReplyHeadBytes in all)
//     fails with "reply header too large";
//   - never follows a redirect (a 3xx is returned like any other reply);
//   - puts a write on the wire at most once: when the connection it went out on closes without
//     a reply, the request fails (the peer may have acted on it; a caller that may repeat it
//     does so by its own rule) where libcurl would send it again on the next one. A read, or a
//     request marked repeatable (a model call), whose pooled connection turns out closed
//     before any byte of an answer (the peer's idle keep-alive ran out), over HTTP/1.1 or
//     HTTP/2, is sent once more, on a fresh connection, within its time-out;
//   - keeps idle connections for reads and repeatable requests only, at most 16: any other
//     request goes out on a fresh connection, which closes after its reply, so a write never
//     goes out on a pooled connection that may have died while idle;
//   - sends only the headers the caller sets (its own default headers, then the request's),
//     besides the Host and framing headers HTTP needs: no Accept, no Expect: 100-continue, no
//     User-Agent, no Content-Type unless set;
//   - goes through the forward proxy the environment names, as libcurl reads it (HTTPS_PROXY,
//     ALL_PROXY, NO_PROXY, ...), where the proxy's answer to CONNECT is not the reply: a tunnel
//     the proxy refuses fails before anything was sent, naming the proxy's status ("error
//     sending request: the proxy refused the connection (403 Forbidden)", "... the proxy asks
//     for credentials (407)"), and every other failure, and a read sent once more, are as on a
//     direct connection; a proxy that asks for the credentials of its address gets them in the
//     strongest scheme it offers (Negotiate, Digest, NTLM, Basic); a 407 is never a reply
//     (only a proxy answers it): to a request for an http address the proxy was to pass on, it
//     fails unsent with the same "... the proxy asks for credentials (407)";
//   - verifies TLS peers against the system's certificate store, plus an optional extra CA file
//     that vouches for the peer alone: an https:// proxy is verified against the system's store
//     only, and one refused says so ("error sending request: the proxy's certificate was
//     refused (self-signed certificate)");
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
#include "support/secrets.hpp"

namespace kelo::http {

// A transfer that receives and sends nothing for this long fails with a time-out.
inline constexpr runtime::Duration kStallLimit = std::chrono::minutes(5);
// The most times a request to an http address goes out to a forward proxy that answers 407:
// the first without credentials, then the passes of the scheme it takes (NTLM's are two more).
inline constexpr int kMaxProxyAuthenticationSends = 3;
// The most body bytes a reply may have unless the request or the client sets another limit.
inline constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;
// The most bytes of a reply body that an error text quotes.
inline constexpr std::size_t kMaxQuotedBodyBytes = 4 * 1024;
// Connections one client has open at once, idle ones included; a transfer past them waits for
// one to close or come free. Every client of the program together (the connector's, the one
// the model services share) stays well within the descriptors the IPC host leaves for the
// program's own files.
inline constexpr long kMaxConnections = 32;
// Of kMaxConnections, the connections reads never take: reads have the rest.
inline constexpr std::size_t kConnectionsKeptForWrites = 8;
inline constexpr std::size_t kMaxReadConnections = static_cast<std::size_t>(kMaxConnections) - kConnectionsKeptForWrites;
// The longest a transfer waits for a free connection before it fails unsent; its time-out
// starts only once it has one.
inline constexpr runtime::Duration kMaxConnectionWait = std::chrono::seconds(30);
// libcurl's limits of a reply head: a header line (its line break included) shorter than this,
// and all header lines of the reply together at most the second.
inline constexpr std::size_t kMaxReplyHeaderLineBytes = 100 * 1024;
inline constexpr std::size_t kMaxReplyHeadBytes = 300 * 1024;

// "30 s", or "300 ms" for a duration that is not whole seconds: how the client's texts name a
// wait.
std::string describe(runtime::Duration d);

// The body as an error text quotes it (support::quoted_outside_text): every secret the program
// holds taken out, the characters that act on display escaped, at most kMaxQuotedBodyBytes
// bytes cut on a UTF-8 character boundary; a longer one ends with "… (N bytes in all)".
std::string quoted_body(std::string_view body);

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
    // The longest the whole request may take, its wait for a connection included: the wait
    // ends unsent at it, and the time-out is cut short to end there (a call of several requests
    // that must end within one bound gives each what is left).
    std::optional<runtime::Duration> ends_within;
    // Overrides the client's reply limit (the most body bytes read) for this request.
    std::optional<std::size_t> max_reply_bytes;
    // A request other than GET and HEAD whose second copy does no harm anyone would see (a
    // model call: the service only answers it). It goes out on pooled connections like a
    // read, and one that fails there before any byte of its answer is sent once more on a
    // fresh connection, as a read is. Otherwise (a connector write) such a request goes out on
    // a connection of its own, closed after its reply, and is never sent twice.
    bool repeatable = false;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;   // of the final reply, in the order received
    std::string body;  // raw bytes, unchanged
    // Holds what the request gave a proxy in Proxy-Authorization (in any scheme: Basic, Digest,
    // NTLM, Negotiate) as secrets while this reply or a copy of it lives, so that no text
    // worded from it hands them back (support::hold_secrets_while). A caller that keeps the
    // body to word a text from later keeps this with it.
    support::SecretHold sent_credentials;

    // The value of the first header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind {
    InvalidRequest,  // refused before sending: bad URL, scheme other than http(s), bad header
    Connect,         // the peer could not be resolved or reached, or a proxy refused the tunnel
                     // or was refused for its certificate
    Tls,             // the TLS handshake or the peer's certificate failed
    Timeout,         // the time-out ran out (before or after the reply's head), or the wait for
                     // a connection
    Send,            // the connection failed before a reply's head had arrived
    Body,            // the connection failed while the reply's body was being read, or the
                     // body passed the reply limit, or the head libcurl's limits
};

struct Error {
    ErrorKind kind;
    // "error sending request: Couldn't connect to server (Connection refused)",
    // "error reading response body: Timeout was reached",
    // "error reading response body: reply too large (over 33554432 bytes)", ...
    std::string message;
    // Whether the request may have reached the peer (libcurl had begun to put it on a
    // connection), so that the peer may have acted on it. A failure before that (no connection,
    // a name that does not resolve, a refused certificate or tunnel, the wait for a connection,
    // a request refused before sending) sent nothing.
    bool sent = false;
};

struct ClientOptions {
    Headers default_headers;  // sent first on every request
    runtime::Duration timeout = std::chrono::seconds(30);
    runtime::Duration stall_limit = kStallLimit;
    runtime::Duration connection_wait = kMaxConnectionWait;
    std::size_t max_reply_bytes = kMaxReplyBytes;
    // PEM certificates trusted for the peer besides the system's store (never for a proxy on
    // the way): those of a file, read as the settings files are (support::read_own_file with
    // Writers::this_user, at most support::kMaxCaFileBytes), or those of a file the caller has
    // read itself (extra_ca_pem).
    std::optional<std::filesystem::path> extra_ca_file;
    std::optional<std::string> extra_ca_pem;
    // Why a CA file meant for this client was not read ("the CA file … was ignored: …"): said
    // at the end of every TLS failure, so that a refused certificate is explained.
    std::string ignored_ca_file;
};

class Client {
public:
    // Fails only when libcurl cannot be set up, a default header is not a valid header, or the
    // extra CA file (or text) cannot be read as PEM certificates.
    static support::Result<std::shared_ptr<Client>, std::string> create(ClientOptions options);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request on the client's network thread and awaits the whole reply, holding no
    // thread while it waits. An aborted awaiter resumes at once with the abort
    // (operation_aborted), and its transfer ends there: it leaves the network thread and its
    // connection is closed.
    runtime::Task<support::Result<Response, Error>> send(Request request) const;
    // The same, waiting on the calling thread.
    support::Result<Response, Error> send_blocking(const Request& request) const;

    // The time-out of a request that sets none of its own.
    runtime::Duration timeout() const;

    // For tests: transfers under way on the network thread (those waiting for a connection
    // included).
    std::size_t active_transfers() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::http
