// Asio's executor comparison, epoll reactor and streambuf trip g++ 12's -Wnull-dereference when
// inlined (false positives in library code).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "fakes/http_server.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/text.hpp"

namespace kelo::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lines are read with std::getline, which stops at '\n' and leaves the '\r' of the CRLF behind; it
// is stripped here along with blanks, so " close\r" becomes "close".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Statuses whose replies carry no body by definition.
bool bodiless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// What one route answers with: either the handler, or the replies with `calls` as the position in
// them. Registering the route again replaces the whole script, which sets the position back to 0.
struct Script {
    std::vector<HttpReply> replies;
    std::size_t calls = 0;
    std::shared_ptr<const FakeHttpServer::Handler> handler;  // answers in place of the replies when set
};

}  // namespace

// Shared between the test's threads and the one thread that runs `io`, on which the accept loop,
// the connections and the route handlers run. The mutex guards the routes, the requests, the
// counters and the two flags. `tls` is not under it: it is installed on the io thread, before the
// constructor that takes a certificate returns.
struct FakeHttpServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::pair<std::string, std::string>, Script> routes;
    std::vector<RecordedRequest> requests;
    // Doubles as the number of the next connection: the first accepted one is 0 and leaves the
    // count at 1.
    std::size_t connections = 0;
    std::size_t ended = 0;
    mutable std::condition_variable connection_ended;
    bool drop_reused = false;
    // Goes from false to true once and stays there, so a held reply that is picked later is sent
    // without a hold.
    bool released = false;

    bool holding() const {
        std::lock_guard lock(mutex);
        return !released;
    }

    bool dropping_reused() const {
        std::lock_guard lock(mutex);
        return drop_reused;
    }

    // Picks the answer for a request and advances the script. With replies {503, 200} the calls
    // use index 0, 1, then min(2, 1) = 1 again, so the 200 repeats. The reply is returned as a
    // copy, so replacing the route does not change one that is still being held or delayed.
    HttpReply next_reply(const RecordedRequest& request) {
        std::unique_lock lock(mutex);
        // Method and path have to match exactly; a HEAD request does not fall back to the GET
        // route.
        auto it = routes.find({request.method, request.path()});
        if (it != routes.end() && it->second.handler) {
            // Called without the lock, so that the handler may call the server back.
            const auto handler = it->second.handler;
            lock.unlock();
            return (*handler)(request);
        }
        // The test for an empty script also protects the index below, where size() - 1 would wrap
        // around.
        if (it == routes.end() || it->second.replies.empty()) return HttpReply::status_only(404);
        Script& script = it->second;
        const std::size_t index = std::min(script.calls, script.replies.size() - 1);
        ++script.calls;
        return script.replies[index];
    }

    void record(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        arrived.notify_all();
    }
};

namespace {

// The coroutines live inside the state's io_context, which the state outlives, so they hold
// it by plain pointer (a shared one would keep the state alive through its own context).
using StatePtr = FakeHttpServer::State*;

// Reads "<size>\r\n<data>\r\n" chunks up to the last one; false on malformed framing.
template <class Stream>
asio::awaitable<bool> read_chunked(Stream& socket, asio::streambuf& buffer, std::string& body) {
    for (;;) {
        // A read up to a delimiter may bring in more bytes than that. The surplus stays in
        // `buffer`, so each later step first looks at what is already there.
        co_await asio::async_read_until(socket, buffer, "\r\n", asio::use_awaitable);
        std::string line;
        std::istream in(&buffer);
        std::getline(in, line);
        // Parsing stops at the first character that is not a hex digit, so "1a;name=x" gives 26. A
        // line without a leading number makes stoul throw, which ends the connection in
        // serve_connection.
        const std::size_t size = std::stoul(std::string(trim(line)), nullptr, 16);
        if (size == 0) {
            // Trailer section up to the empty line.
            for (;;) {
                co_await asio::async_read_until(socket, buffer, "\r\n", asio::use_awaitable);
                std::getline(in, line);
                if (trim(line).empty()) co_return true;
            }
        }
        // The two extra bytes are the CRLF after the data. For a chunk of 5 with 3 bytes buffered,
        // 7 - 3 = 4 more are read. The CRLF is taken out of the buffer with the data but left out
        // of the body; otherwise the next size line would come out empty.
        if (buffer.size() < size + 2) {
            co_await asio::async_read(socket, buffer, asio::transfer_exactly(size + 2 - buffer.size()),
                                      asio::use_awaitable);
        }
        std::string data(size + 2, '\0');
        in.read(data.data(), static_cast<std::streamsize>(size + 2));
        body.append(data, 0, size);
    }
}

// Builds the status line and headers up to the blank line. The size is a parameter because the
// announced length can differ from the bytes that follow, as for truncated, stalled and generated
// bodies or the answer to a HEAD request.
std::string head_of(const HttpReply& reply, std::size_t body_size) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    switch (reply.framing) {
        case HttpReply::Framing::ContentLength:
            if (!bodiless(reply.status)) head += "Content-Length: " + std::to_string(body_size) + "\r\n";
            break;
        case HttpReply::Framing::Chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case HttpReply::Framing::CloseDelimited:
            head += "Connection: close\r\n";
            break;
    }
    head += "\r\n";
    return head;
}

std::string fmt_hex(std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    return size;
}

// Rebuilt from the parsed request, so a chunked body comes back decoded and header values come
// back without surrounding blanks.
std::string echo_of(const RecordedRequest& request) {
    std::string out = request.method + " " + request.target + "\r\n";
    for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += request.body;
    return out;
}

// Splits the body in half so that a client has to join chunks: "hello" becomes a chunk "he" of
// size 2 and a chunk "llo" of size 3, then the closing 0 chunk.
std::string chunked(std::string_view body) {
    std::string out;
    const std::size_t half = body.size() / 2;
    for (std::string_view piece : {body.substr(0, half), body.substr(half)}) {
        // A chunk of size 0 would end the body early. A one-byte body has an empty first half, and
        // an empty body has two.
        if (piece.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size;
        out += piece;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

// Serves the requests of one connection in turn, over a plain socket or a TLS stream. Each round
// reads a request, records it, picks its reply, waits out any hold and delay, then sends the reply
// or acts out the scripted failure. Returning or throwing ends the connection, because the caller
// owns the socket; `continue` and the end of the loop body wait for the next request.
template <class Stream>
asio::awaitable<void> serve_requests(StatePtr state, Stream& socket, std::size_t connection) {
    // Outlives the single request: bytes of a following request that arrived early stay here for
    // the next round.
    asio::streambuf buffer;
    std::size_t carried = 0;  // requests that arrived on this connection before the current one
    {
        for (;;) {
            // When the client closes an idle connection this read throws, which is the usual way
            // out of the loop.
            co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
            RecordedRequest request;
            request.connection = connection;
            std::istream in(&buffer);
            std::string line;
            std::getline(in, line);
            {
                // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4
                // characters from index 4. The parts are copied into strings because the view
                // points into `line`, which the next getline overwrites.
                const std::string_view l = trim(line);
                const auto sp1 = l.find(' ');
                const auto sp2 = l.find(' ', sp1 + 1);
                request.method = std::string(l.substr(0, sp1));
                request.target = std::string(l.substr(sp1 + 1, sp2 - sp1 - 1));
            }
            for (;;) {
                std::getline(in, line);
                const std::string_view l = trim(line);
                if (l.empty()) break;
                const auto colon = l.find(':');
                request.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trim(l.substr(colon + 1))));
            }
            request.arrival = runtime::clock().now();
            // Content-Length takes precedence over Transfer-Encoding, and a request with neither
            // has no body. Part of the body may have come in with the head: for a length of 10
            // with 4 bytes buffered, 6 more are read.
            if (auto length = request.header("Content-Length")) {
                const std::size_t size = std::stoul(*length);
                if (buffer.size() < size) {
                    co_await asio::async_read(socket, buffer, asio::transfer_exactly(size - buffer.size()),
                                              asio::use_awaitable);
                }
                request.body.resize(size);
                in.read(request.body.data(), static_cast<std::streamsize>(size));
            } else if (auto encoding = request.header("Transfer-Encoding"); encoding && support::equals_ignoring_ascii_case(*encoding, "chunked")) {
                if (!co_await read_chunked(socket, buffer, request.body)) co_return;
            }
            const bool client_closes = request.header("Connection") && support::equals_ignoring_ascii_case(*request.header("Connection"), "close");
            // Recorded once the body is complete but before a reply is chosen, so a test can wait
            // for a request whose reply is still held, or that gets none.
            state->record(request);
            // Counts even while dropping is off, so switching it on also affects connections that
            // have already carried a request. The first request compares 0 and is let through.
            if (carried++ > 0 && state->dropping_reused()) co_return;

            const HttpReply reply = state->next_reply(request);
            // Polls the flag with a timer that suspends just this coroutine. A blocking wait would
            // stop all connections, since they share one thread.
            while (reply.held && state->holding()) {
                asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Starts after the hold, so a reply that is both held and delayed waits its full delay
            // after the release.
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), reply.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (reply.close_without_reply) co_return;
            if (reply.reset_without_reply) {
                // No linger: the close sends RST in place of FIN.
                socket.lowest_layer().set_option(tcp::socket::linger(true, 0));
                socket.lowest_layer().close();
                co_return;
            }
            if (reply.stall != HttpReply::Stall::None) {
                // With an empty body the head still announces 1 byte, since a Content-Length of 0
                // would let the client take the reply as complete.
                if (reply.stall == HttpReply::Stall::AfterHead) {
                    // The head announces a body that never comes.
                    const std::string head = head_of(reply, std::max<std::size_t>(reply.body.size(), 1));
                    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
                }
                // Silent until the client goes away (the read fails) or the server stops.
                std::array<char, 512> sink;
                // Input is thrown away; the reads are there to notice the client's close, which
                // throws and leaves this endless loop.
                for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
            }
            // Only the status of the scripted reply is used. The fresh reply brings its own
            // content type and the default Content-Length framing.
            if (reply.echo) {
                HttpReply echoed = HttpReply::text(reply.status, echo_of(request), "text/plain");
                const std::string out = head_of(echoed, echoed.body.size()) + echoed.body;
                co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
                continue;
            }
            // Sends the body in blocks of 64 KiB: 100000 bytes go out as 65536 and 34464, which in
            // chunked framing carry the sizes "10000" and "86a0". Each write is awaited before the
            // next piece is built, so a slow reader holds the sender back and memory use stays at
            // about a block.
            if (reply.generated_body_bytes > 0) {
                const std::string head = head_of(reply, reply.generated_body_bytes);
                co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
                const std::string block(64 * 1024, 'x');
                const bool chunks = reply.framing == HttpReply::Framing::Chunked;
                for (std::size_t left = reply.generated_body_bytes; left > 0;) {
                    const std::size_t n = std::min(left, block.size());
                    std::string piece = chunks ? fmt_hex(n) + "\r\n" : std::string();
                    piece.append(block, 0, n);
                    if (chunks) piece += "\r\n";
                    co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
                    left -= n;
                }
                // The string_view matters: a buffer made from the literal itself would also send
                // its terminating null byte.
                if (chunks) co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
                if (reply.framing == HttpReply::Framing::CloseDelimited) co_return;
                continue;
            }

            std::string out = head_of(reply, reply.body.size());
            // The head above already announced the full size, so with Content-Length framing a
            // body of 10 cut at 4 leaves the client waiting for 6 bytes when the connection
            // closes. A limit beyond the body's size sends all of it and still closes.
            if (reply.truncate_body_at) {
                out += reply.body.substr(0, *reply.truncate_body_at);
                co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
                if (reply.stall_after_truncation.count() > 0) {
                    asio::steady_timer timer(socket.get_executor(), reply.stall_after_truncation);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                co_return;
            }
            // A HEAD request gets the head that a GET would, with the length of the body that is
            // left out.
            if (!bodiless(reply.status) && request.method != "HEAD") {
                out += reply.framing == HttpReply::Framing::Chunked ? chunked(reply.body) : reply.body;
            }
            co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
            // For a close-delimited reply the close is what marks the end of the body; without it
            // the client would go on reading.
            if (reply.framing == HttpReply::Framing::CloseDelimited || client_closes || reply.close_after_reply) co_return;
        }
    }
}

// Owns the socket for the connection's whole life and picks plain or TLS service. Both a normal
// return and an exception reach the count at the end. A connection still open when the server
// stops is not counted, as its coroutine is not resumed.
asio::awaitable<void> serve_connection(StatePtr state, tcp::socket socket, std::size_t connection) {
    try {
        if (state->tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
            // The handshake runs in the connection's own coroutine, so a slow client does not hold
            // up the accept loop. A failed one leaves a connection that is counted as accepted and
            // ended but has no request.
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await serve_requests(state, stream, connection);
        } else {
            co_await serve_requests(state, socket, connection);
        }
    } catch (const std::exception&) {
        // The client went away, refused the certificate or sent something unreadable: the
        // connection ends.
    }
    {
        // The scope releases the lock before the waiters are woken. The coroutines do not keep
        // this mutex across a co_await, which would block the test's threads for as long as the
        // wait lasts.
        std::lock_guard lock(state->mutex);
        ++state->ended;
    }
    state->connection_ended.notify_all();
}

// Starts a separate coroutine for each connection, so they are served side by side on the one
// thread. An accept error ends the loop, and with it the taking of new connections.
asio::awaitable<void> accept_loop(StatePtr state) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::size_t connection = 0;
        {
            std::lock_guard lock(state->mutex);
            connection = state->connections++;
        }
        asio::co_spawn(state->io, serve_connection(state, std::move(socket), connection), asio::detached);
    }
}

}  // namespace

HttpReply HttpReply::json(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", std::move(content_type)}};
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::status_only(int status) {
    HttpReply reply;
    reply.status = status;
    return reply;
}

HttpReply HttpReply::stalled(Stall stall) {
    HttpReply reply;
    reply.stall = stall;
    return reply;
}

HttpReply HttpReply::echoing(int status) {
    HttpReply reply;
    reply.status = status;
    reply.echo = true;
    return reply;
}

// The headers say JSON, but the bytes sent are all 'x', so a client that tries to parse the body
// as JSON fails.
HttpReply HttpReply::huge(int status, std::size_t bytes) {
    HttpReply reply = json(status, {});
    reply.generated_body_bytes = bytes;
    return reply;
}

HttpReply HttpReply::abrupt_close() {
    HttpReply reply;
    reply.close_without_reply = true;
    return reply;
}

HttpReply HttpReply::reset() {
    HttpReply reply;
    reply.reset_without_reply = true;
    return reply;
}

// Without a "?" find gives npos, and substr then returns the whole target. "/a?b=1" gives the path
// "/a" and the query "b=1".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
    const auto at = target.find('?');
    // npos has to be handled apart: npos + 1 wraps to 0 and would return the whole target as the
    // query.
    return at == std::string::npos ? std::string() : target.substr(at + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (support::equals_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [name](const auto& h) { return support::equals_ignoring_ascii_case(h.first, name); }));
}

// The delegated constructor has already started the thread and the accept loop. Because it has
// completed, the destructor still runs if loading the certificate or key throws here, and joins
// the thread.
FakeHttpServer::FakeHttpServer(const TlsCertificate& certificate) : FakeHttpServer() {
    // Set before any connection can be served: the io_context runs on its thread already, but
    // accepting a connection happens only after the handshake settings are in place.
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    context.use_private_key(asio::buffer(certificate.private_key_pem), asio::ssl::context::pem);
    std::promise<void> installed;
    // Installing the context on the io thread, the one that reads it in serve_connection, needs no
    // lock. The wait below keeps the captured locals alive until the task is done, and lets
    // base_url() see the setting afterwards.
    asio::post(state_->io, [this, &context, &installed] {
        state_->tls.emplace(std::move(context));
        installed.set_value();
    });
    installed.get_future().wait();
}

// Listens before the thread starts, so port() is valid and clients can connect as soon as the
// constructor returns, even if the first accept is still to come. Port 0 makes the kernel choose a
// free one.
FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Has to come before run(), which returns at once when the context has no work. From then on
    // the pending accept keeps it running.
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// The order matters: stop() makes run() return, join() waits for a handler that is still running,
// and only then may the state go, taking the suspended coroutines and their sockets with it. The
// server must not be destroyed from one of its own handlers, as the thread would have to join
// itself.
FakeHttpServer::~FakeHttpServer() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::base_url() const {
    return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeHttpServer::route(std::string method, std::string path, std::vector<HttpReply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{std::move(method), std::move(path)}] = Script{std::move(replies), 0, nullptr};
}

void FakeHttpServer::route(std::string method, std::string path, HttpReply reply) {
    route(std::move(method), std::move(path), std::vector<HttpReply>{std::move(reply)});
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{std::move(method), std::move(path)}] =
        Script{{}, 0, std::make_shared<const Handler>(std::move(handler))};
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

// n is the total since the server started, not the number of new arrivals: to wait for one more,
// pass request_count() + 1. If enough have arrived already, it returns at once.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds patience) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, patience, [&] { return state_->requests.size() >= n; });
}

std::size_t FakeHttpServer::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t FakeHttpServer::ended_connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

// Counts from the server's start as well, and includes connections that ended without sending a
// request.
bool FakeHttpServer::wait_for_ended_connections(std::size_t n, std::chrono::milliseconds patience) const {
    std::unique_lock lock(state_->mutex);
    return state_->connection_ended.wait_for(lock, patience, [&] { return state_->ended >= n; });
}

void FakeHttpServer::drop_reused_connections(bool drop) {
    std::lock_guard lock(state_->mutex);
    state_->drop_reused = drop;
}

// Nothing is notified: the waiting coroutines see the flag at their next poll, within about 10 ms.
void FakeHttpServer::release_held() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
}

// Binding to port 0 gets a free port from the kernel, and the acceptor closes as it goes out of
// scope, after the number has been read.
std::uint16_t unused_loopback_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace kelo::fakes
