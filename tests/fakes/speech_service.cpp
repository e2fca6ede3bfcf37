/*
 * A WebSocket server over TLS for tests, which misbehaves on request and records what each client
 * sent. One I/O thread runs it all as coroutines: the accept loop copies the current behaviour,
 * opens a record and starts serve() for each connection. The test thread never touches a
 * connection itself; it posts actions, which wait in the connection's outbox for a single writer.
 * Records and behaviour are shared under one mutex, and a condition variable wakes the test's
 * waits. A connection's index is its place in the order of acceptance, for records and connections
 * alike.
 */
#include "fakes/speech_service.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "support/text.hpp"

namespace kelo::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The longest a wait blocks the test thread; after it the wait returns false, so a client that
// never acts fails a test and does not hang it.
constexpr auto kPatience = std::chrono::seconds(20);
// Errors come back as values, as in auto [ec, n]. As exceptions they would unwind a coroutine past
// the code that records the connection's end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Small socket buffers, so that a client writing to a service that does not read soon has to
// wait.
constexpr int kReceiveBufferBytes = 16 * 1024;

// Opens once; a coroutine waiting on it resumes then.
class Gate {
public:
    // The expiry lies at the end of time, so a wait ends through open()'s cancel and not by
    // itself.
    explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        while (!open_) co_await timer_.async_wait(kTuple);
    }
    // The flag is set before the cancel, which wakes only those already waiting; whoever comes
    // later sees the flag and does not wait. Nothing here is locked, so it must be called on the
    // I/O thread.
    void open() {
        open_ = true;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    bool open_ = false;
};

// TLS under Beast's WebSocket stream and HTTP. Beast hands a different buffer sequence and
// handler type to every read and write of the handshake and of each frame; they reach TLS as one
// buffer and one type-erased handler, so that TLS's own operations exist once per direction.
// Each call reads or writes only the first buffer that has room or bytes, which is all TLS itself
// does with a sequence.
class TlsLayer {
public:
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    using executor_type = TlsStream::executor_type;
    using next_layer_type = TlsStream;

    TlsLayer(tcp::socket socket, ssl::context& context) : tls_(std::move(socket), context) {}

    executor_type get_executor() noexcept { return tls_.get_executor(); }
    // beast::get_lowest_layer goes down through next_layer() to find the TCP stream, which is how
    // the code below reaches the socket.
    TlsStream& next_layer() noexcept { return tls_; }
    const TlsStream& next_layer() const noexcept { return tls_; }

    // async_initiate turns whatever completion token the caller passes into an IoHandler, so
    // start_read is compiled once for all of them. A read may fill less than the whole sequence;
    // the composed reads above call again for the rest.
    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return asio::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
            [this](IoHandler erased, asio::mutable_buffer buffer) { start_read(buffer, std::move(erased)); }, handler,
            first_buffer<asio::mutable_buffer>(buffers));
    }

    // The same for writing: only one buffer's bytes are taken per call, and the composed writes
    // above come back with the remainder.
    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return asio::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
            [this](IoHandler erased, asio::const_buffer buffer) { start_write(buffer, std::move(erased)); }, handler,
            first_buffer<asio::const_buffer>(buffers));
    }

private:
    using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

    // For buffers of 0, 4 and 1000 bytes this picks the one of 4. Empty ones are skipped, since a
    // transfer of zero bytes would make no progress; if all are empty, so is the result.
    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) return buffer;
        }
        return {};
    }

    // Every coroutine of the service runs on its one I/O thread, the executor of the stream.
    void start_read(asio::mutable_buffer buffer, IoHandler handler) {
        // Binding gives the type-erased handler the stream's executor, so that its completion runs
        // there.
        tls_.async_read_some(buffer, asio::bind_executor(get_executor(), std::move(handler)));
    }
    void start_write(asio::const_buffer buffer, IoHandler handler) {
        tls_.async_write_some(buffer, asio::bind_executor(get_executor(), std::move(handler)));
    }

    TlsStream tls_;
};

// Found by Beast through argument-dependent lookup: the connection ends as TLS over TCP does.
template <class TeardownHandler>
void async_teardown(beast::role_type role, TlsLayer& layer, TeardownHandler&& handler) {
    beast::async_teardown(role, layer.next_layer(), std::forward<TeardownHandler>(handler));
}

// The blocking counterpart of the teardown above. The service makes no blocking WebSocket calls,
// hence maybe_unused.
[[maybe_unused]] void teardown(beast::role_type role, TlsLayer& layer, beast::error_code& ec) {
    beast::teardown(role, layer.next_layer(), ec);
}

using Stream = websocket::stream<TlsLayer>;

// One step for write_loop(). The bytes are a message, a ping's payload or, for Raw, a whole frame;
// Close and Reset leave them empty.
struct Action {
    enum class Kind { Text, Binary, Ping, Close, Raw, Reset } kind;
    std::string bytes;
};

// Builds frames that break the WebSocket protocol. Beast would not produce them, so they are sent
// as Raw actions, beneath its framing.
std::string invalid_frame_bytes(FakeSpeechService::InvalidFrame kind, std::uint64_t oversized_length) {
    using Kind = FakeSpeechService::InvalidFrame;
    switch (kind) {
        case Kind::BadUtf8Text: return std::string("\x81\x02\xC3\x28", 4);  // 0xC3 needs a continuation byte
        // The second byte sets the mask bit over a length of 2; the protocol lets only clients
        // mask.
        case Kind::Masked: return std::string("\x81\x82\x01\x02\x03\x04", 6) + "hi";
        // 0xC1 is 0x81, a final text frame, with the reserved bit 0x40 added.
        case Kind::ReservedBit: return "\xC1\x02hi";
        // The explicit length keeps the zero byte, which is the frame's length field; the bare
        // literal would end before it.
        case Kind::ReservedOpcode: return std::string("\x83\x00", 2);
        case Kind::Oversized: {
            // A length of 0x7F announces eight more length bytes, written highest first:
            // 0x01000000 becomes 00 00 00 00 01 00 00 00. No payload follows, so the client has to
            // judge by the header alone.
            std::string bytes = "\x82\x7F";
            for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((oversized_length >> shift) & 0xFF);
            return bytes;
        }
    }
    return {};
}

// The payload of a frame a client sent: unmasked.
void unmask(std::string& payload, const std::array<unsigned char, 4>& key) {
    // The key repeats every four bytes, so byte 5 takes key[1]. XOR undoes itself, which is why
    // the same step masks and unmasks.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
}

}  // namespace

// serve() then stays below TLS and only counts the bytes that arrive.
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::never_answering_tls() {
    Behaviour b;
    b.answers_tls = false;
    return b;
}

// A status of 0 means no refusal to serve(), so it cannot be used here.
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::refusing(int status, std::string reason) {
    Behaviour b;
    b.refuse_status = status;
    b.refuse_reason = std::move(reason);
    return b;
}

// The request is read and recorded first; the answer then waits for release_upgrade().
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::holding_upgrade() {
    Behaviour b;
    b.hold_upgrade = true;
    return b;
}

// The upgrade completes, but nothing is read until resume_reading(). What the test sends still
// goes out meanwhile.
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::not_reading() {
    Behaviour b;
    b.read_after_upgrade = false;
    return b;
}

// The answers go out, in order, for each text message that equals `to` exactly.
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::answering(std::string to, std::vector<std::string> answers) {
    Behaviour b;
    b.answer_to = std::move(to);
    b.answers = std::move(answers);
    return b;
}

// The message that triggers the answers stays the default one; the delay runs from its arrival.
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::finishing_late(std::vector<std::string> answers,
                                                                         std::chrono::milliseconds delay) {
    Behaviour b;
    b.answers = std::move(answers);
    b.answer_delay = delay;
    return b;
}

FakeSpeechService::Behaviour FakeSpeechService::Behaviour::staying_open() {
    Behaviour b;
    b.close_after_answers = false;
    return b;
}

// The value goes into the upgrade response whatever the client offered.
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::claiming_extensions(std::string value) {
    Behaviour b;
    b.claimed_extensions = std::move(value);
    return b;
}

FakeSpeechService::Behaviour FakeSpeechService::Behaviour::without_close_notify() {
    Behaviour b;
    b.close_notify = false;
    return b;
}

// Such a connection is read below Beast, in a loop that starts no answers, so configured answers
// are not sent either.
FakeSpeechService::Behaviour FakeSpeechService::Behaviour::never_closing() {
    Behaviour b;
    b.closes = false;
    return b;
}

// The name is matched without regard to ASCII case. For a repeated header the first one to arrive
// wins; nullopt means there was none.
std::optional<std::string> SpeechConnection::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (support::equals_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

// Everything below runs on the service's one I/O thread, except the record, which the test
// thread reads under the mutex.
struct Conn {
    Conn(asio::io_context& io, tcp::socket socket, ssl::context& context)
        : ws(std::move(socket), context), upgrade_gate(io), read_gate(io) {}

    Stream ws;
    Gate upgrade_gate;
    Gate read_gate;
    // Filled by enqueue() and answer_later(), emptied only by write_loop(), so frames leave in the
    // order they were queued.
    std::deque<Action> outbox;
    // True from the moment a write_loop() is started until it ends. Beast allows only one message
    // write at a time on a stream, and this keeps it to one loop.
    bool writing = false;
    // Until this is set, queued actions stay in the outbox.
    bool upgraded = false;
    bool reset_done = false;
    bool close_recorded = false;  // the client's close frame is in the record
};

struct FakeSpeechService::State {
    explicit State(const TlsCertificate& certificate) : context(ssl::context::tls_server) {
        context.use_certificate_chain(asio::buffer(certificate.certificate_pem));
        context.use_private_key(asio::buffer(certificate.private_key_pem), ssl::context::pem);
    }

    // Declared first and so destroyed last: the acceptor and the connections' sockets and timers
    // need a live io_context when they go.
    asio::io_context io;
    ssl::context context;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;

    // Guards behaviour and records. The port is written before the thread starts and does not need
    // it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Behaviour behaviour;
    std::vector<SpeechConnection> records;
    // Entries are not removed when a connection ends, so indexes stay valid and a late call from
    // the test still finds its connection.
    std::vector<std::shared_ptr<Conn>> conns;  // I/O thread only

    // The way to change an existing record: f runs under the mutex, and the waiting test is woken
    // after the mutex is released, so that it can take it at once. The index must be one
    // accept_loop() has given out.
    template <class F>
    void update(std::size_t index, F&& f) {
        {
            std::lock_guard lock(mutex);
            f(records[index]);
        }
        changed.notify_all();
    }

    void record_frame(std::size_t index, SpeechFrame::Opcode opcode, std::string bytes, std::uint16_t close_code = 0) {
        // Taken before the mutex, so that waiting for the test thread does not shift the time of
        // arrival.
        auto at = runtime::clock().now();
        update(index, [&](SpeechConnection& r) {
            r.frames.push_back(SpeechFrame{opcode, std::move(bytes), close_code, at});
        });
    }

    // The predicate runs with the mutex held, so it reads the records directly and must not call a
    // member that locks again.
    template <class Pred>
    bool wait_for(Pred&& pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return pred(); });
    }

    // On the I/O thread: runs fn with the connection once it exists.
    void on_conn(std::size_t index, std::function<void(const std::shared_ptr<Conn>&)> fn) {
        // If no connection has this index when the posted function runs, fn is dropped and not
        // kept for later. A test therefore waits for the connection before acting on it. Functions
        // posted by one thread run in the order of the calls.
        asio::post(io, [this, index, fn = std::move(fn)] {
            if (index < conns.size() && conns[index]) fn(conns[index]);
        });
    }

    void enqueue(std::size_t index, Action action) {
        on_conn(index, [this, index, action = std::move(action)](const std::shared_ptr<Conn>& conn) {
            conn->outbox.push_back(action);
            start_writer(index, conn);
        });
    }

    void start_writer(std::size_t index, const std::shared_ptr<Conn>& conn) {
        // Called whenever something may have become sendable: after queuing and after the upgrade.
        // Nothing suspends between this check and setting the flag, so two loops cannot start.
        if (conn->writing || !conn->upgraded || conn->outbox.empty()) return;
        conn->writing = true;
        asio::co_spawn(io, write_loop(index, conn), asio::detached);
    }

    asio::awaitable<void> write_loop(std::size_t index, std::shared_ptr<Conn> conn) {
        // Actions queued while a write is awaited are picked up by the same loop. Write errors are
        // ignored: on a dead connection the remaining actions fail one after another and the
        // outbox empties.
        while (!conn->outbox.empty()) {
            // Moved into the coroutine's frame because the write only refers to the bytes, which
            // must live until it completes.
            Action action = std::move(conn->outbox.front());
            conn->outbox.pop_front();
            switch (action.kind) {
                case Action::Kind::Text:
                    // The stream keeps its last message type, so it is set before each write.
                    conn->ws.text(true);
                    co_await conn->ws.async_write(asio::buffer(action.bytes), kTuple);
                    break;
                case Action::Kind::Binary:
                    conn->ws.binary(true);
                    co_await conn->ws.async_write(asio::buffer(action.bytes), kTuple);
                    break;
                case Action::Kind::Ping:
                    // A control frame carries at most 125 bytes, and so does ping_data.
                    co_await conn->ws.async_ping(websocket::ping_data(action.bytes), kTuple);
                    break;
                case Action::Kind::Close: {
                    auto [ec] = co_await conn->ws.async_close(websocket::close_code::normal, kTuple);
                    // Beast's close reads the client's answer itself, past the control callback;
                    // it has arrived when the close succeeded or its reason was read.
                    if (!conn->close_recorded && (!ec || conn->ws.reason().code != websocket::close_code::none)) {
                        conn->close_recorded = true;
                        record_frame(index, SpeechFrame::Opcode::Close, std::string(conn->ws.reason().reason.data(), conn->ws.reason().reason.size()),
                                     static_cast<std::uint16_t>(conn->ws.reason().code));
                    }
                    break;
                }
                case Action::Kind::Raw:
                    // Written to the TLS layer, so Beast neither frames nor checks it. Being
                    // queued keeps it out of the middle of an earlier message.
                    co_await asio::async_write(conn->ws.next_layer(), asio::buffer(action.bytes), kTuple);
                    break;
                case Action::Kind::Reset: {
                    auto& socket = beast::get_lowest_layer(conn->ws).socket();
                    beast::error_code ec;
                    // With a linger time of zero, close() sends a TCP reset in place of an orderly
                    // end. It has to be set before the close.
                    socket.set_option(tcp::socket::linger(true, 0), ec);
                    socket.close(ec);
                    conn->reset_done = true;
                    // serve() may be waiting at the read gate and notice nothing, so the end is
                    // recorded here too.
                    update(index, [](SpeechConnection& r) { r.ended = true; });
                    break;
                }
            }
        }
        // Nothing suspends between finding the outbox empty and this line, so no action can slip
        // in and be left without a writer.
        conn->writing = false;
    }

    // One connection from handshake to end. It works on its own copy of the behaviour, so a later
    // set_behaviour() does not change a connection under way. Each exit goes through finish(),
    // without which wait_until_ended() would run out its patience.
    asio::awaitable<void> serve(std::size_t index, std::shared_ptr<Conn> conn, Behaviour how) {
        if (!how.answers_tls) {
            co_await read_unanswered(index, conn);
            co_return finish(index);
        }
        auto& layer = conn->ws.next_layer();
        auto& tls = layer.next_layer();
        auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
        // The record keeps its empty target, so this connection is not counted by
        // connection_count().
        if (tls_ec) co_return finish(index);
        // A quiet shutdown sends no close_notify: Beast's teardown then goes straight on to
        // closing TCP.
        if (!how.close_notify) SSL_set_quiet_shutdown(tls.native_handle(), 1);
        std::string server_name;
        // Null when the client named no host; the name then stays empty.
        if (const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) server_name = sni;

        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The request is read here and not by Beast's accept, so that it can be recorded, held or
        // refused before any WebSocket answer.
        auto [read_ec, read] = co_await http::async_read(layer, buffer, request, kTuple);
        if (read_ec) co_return finish(index);
        // From here on the connection counts, as its target is set. This comes before the gate, so
        // a test can see the request while the upgrade is still held.
        update(index, [&](SpeechConnection& r) {
            r.target = std::string(request.target());
            for (const auto& field : request) r.headers.emplace_back(field.name_string(), field.value());
            r.server_name = server_name;
        });

        if (how.hold_upgrade) co_await conn->upgrade_gate.wait();
        if (how.refuse_status != 0) {
            http::response<http::string_body> refusal{static_cast<http::status>(how.refuse_status), 11};
            refusal.set(http::field::content_type, "application/json");
            refusal.set(http::field::connection, "close");
            // Without a reason of its own, the response carries the standard phrase for its
            // status.
            if (!how.refuse_reason.empty()) refusal.reason(how.refuse_reason);
            refusal.body() = R"({"err_code":"REFUSED","err_msg":"refused by the fake service"})";
            // Sets Content-Length from the body, so it must follow the body.
            refusal.prepare_payload();
            co_await http::async_write(layer, refusal, kTuple);
            co_await tls.async_shutdown(kTuple);
            co_return finish(index);
        }

        // A close frame is recorded here, as it arrives: the read that takes it may still end with
        // the failure of the teardown that follows.
        conn->ws.control_callback([this, index, c = conn.get()](websocket::frame_type kind, beast::string_view payload) {
            // Beast calls this while a read is under way, so frames arriving while serve() waits
            // at the read gate are recorded only once reading resumes. The connection is captured
            // as a bare pointer because the callback lives inside it; a shared_ptr would keep it
            // alive for ever.
            if (kind == websocket::frame_type::ping) record_frame(index, SpeechFrame::Opcode::Ping, std::string(payload));
            if (kind == websocket::frame_type::pong) record_frame(index, SpeechFrame::Opcode::Pong, std::string(payload));
            if (kind == websocket::frame_type::close) {
                c->close_recorded = true;
                // For a close frame the payload is the reason text alone; the code is found in the
                // stream's reason().
                record_frame(index, SpeechFrame::Opcode::Close, std::string(payload),
                             static_cast<std::uint16_t>(c->ws.reason().code));
            }
        });
        if (!how.claimed_extensions.empty()) {
            auto claim = [value = how.claimed_extensions](websocket::response_type& response) {
                response.set(http::field::sec_websocket_extensions, value);
            };
            // Must be set before the accept, which builds the response and runs the decorator on
            // it.
            conn->ws.set_option(websocket::stream_base::decorator(std::move(claim)));
        }
        auto [accept_ec] = co_await conn->ws.async_accept(request, kTuple);
        if (accept_ec) co_return finish(index);
        conn->upgraded = true;
        update(index, [](SpeechConnection& r) { r.upgraded = true; });
        // Sends what the test queued before the upgrade was done.
        start_writer(index, conn);

        if (!how.read_after_upgrade) co_await conn->read_gate.wait();
        if (!how.closes) {
            co_await read_without_answering(index, conn);
            co_return finish(index);
        }
        for (;;) {
            beast::flat_buffer message;
            auto [ec, size] = co_await conn->ws.async_read(message, kTuple);
            if (ec) break;
            // The message's type is known only after the read, and belongs to the message just
            // read.
            const bool text = conn->ws.got_text();
            std::string bytes = beast::buffers_to_string(message.data());
            // Compared before the bytes are moved into the record. An empty answer_to turns
            // answering off, even for an empty message.
            const bool answer = text && !how.answer_to.empty() && bytes == how.answer_to;
            record_frame(index, text ? SpeechFrame::Opcode::Text : SpeechFrame::Opcode::Binary, std::move(bytes));
            // A coroutine of its own, so that reading goes on through the answer delay.
            if (answer) asio::co_spawn(io, answer_later(index, conn, how), asio::detached);
        }
        finish(index);
    }

    // Below TLS: counts what arrives until the client closes TCP.
    asio::awaitable<void> read_unanswered(std::size_t index, std::shared_ptr<Conn> conn) {
        // The raw TCP socket: the client's TLS hello is taken off it and counted, but never
        // reaches TLS.
        auto& socket = beast::get_lowest_layer(conn->ws).socket();
        std::array<char, 2048> discard{};
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(discard), kTuple);
            if (ec) co_return;
            update(index, [n = n](SpeechConnection& r) { r.unanswered_bytes += n; });
        }
    }

    // The answers go through the connection's outbox while the connection is read on; once the
    // stream is over, Beast fails each write, and nothing goes out.
    asio::awaitable<void> answer_later(std::size_t index, std::shared_ptr<Conn> conn, Behaviour how) {
        if (how.answer_delay.count() > 0) {
            asio::steady_timer delay(io, how.answer_delay);
            co_await delay.async_wait(kTuple);
        }
        for (auto& reply : how.answers) conn->outbox.push_back(Action{Action::Kind::Text, std::move(reply)});
        if (how.close_after_answers) conn->outbox.push_back(Action{Action::Kind::Close, {}});
        // Does nothing if a writer is already running; that one finds the new entries itself.
        start_writer(index, conn);
    }

    // Reads and records the client's frames below Beast, which would answer a close frame and
    // end the connection: this answers nothing. After the client's close_notify it waits, with
    // the connection left open, until the client closes TCP.
    asio::awaitable<void> read_without_answering(std::size_t index, std::shared_ptr<Conn> conn) {
        auto& layer = conn->ws.next_layer();
        beast::error_code tls_ec;
        for (;;) {
            std::array<unsigned char, 2> head{};
            auto [head_ec, head_n] = co_await asio::async_read(layer, asio::buffer(head), kTuple);
            if (head_ec) {
                // Only an error at the start of a frame is kept, since an orderly end falls
                // between frames. One in the middle of a frame leaves tls_ec clear, and the
                // function returns after the loop.
                tls_ec = head_ec;
                break;
            }
            std::uint64_t length = head[1] & 0x7F;
            // 126 says the length is in the next 2 bytes, 127 in the next 8, highest byte first:
            // 01 00 gives 256. Smaller values are the length itself.
            if (length >= 126) {
                std::array<unsigned char, 8> extended{};
                const std::size_t size = length == 126 ? 2 : 8;
                auto [len_ec, len_n] = co_await asio::async_read(layer, asio::buffer(extended.data(), size), kTuple);
                if (len_ec) break;
                length = 0;
                for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
            }
            std::array<unsigned char, 4> key{};
            if ((head[1] & 0x80) != 0) {
                auto [key_ec, key_n] = co_await asio::async_read(layer, asio::buffer(key), kTuple);
                if (key_ec) break;
            }
            std::string payload(static_cast<std::size_t>(length), '\0');
            auto [body_ec, body_n] = co_await asio::async_read(layer, asio::buffer(payload), kTuple);
            if (body_ec) break;
            unmask(payload, key);
            // The low four bits are the opcode; the high ones, such as the final-frame bit, are
            // ignored.
            switch (head[0] & 0x0F) {
                case 0x1: record_frame(index, SpeechFrame::Opcode::Text, std::move(payload)); break;
                case 0x2: record_frame(index, SpeechFrame::Opcode::Binary, std::move(payload)); break;
                case 0x8: {
                    std::uint16_t code = 0;
                    if (payload.size() >= 2) {
                        // The code comes first, high byte first: 03 E8 gives 1000. Erasing it
                        // leaves the reason text. A close without a payload is recorded with code
                        // 0, and reading goes on after it.
                        code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                          static_cast<unsigned char>(payload[1]));
                        payload.erase(0, 2);
                    }
                    record_frame(index, SpeechFrame::Opcode::Close, std::move(payload), code);
                    break;
                }
                case 0x9: record_frame(index, SpeechFrame::Opcode::Ping, std::move(payload)); break;
                case 0xA: record_frame(index, SpeechFrame::Opcode::Pong, std::move(payload)); break;
                // A continuation frame ends up here: its bytes have been read, so the next frame
                // is found in the right place, but it is not recorded.
                default: break;
            }
        }
        // Any other end of TLS (a TCP close without close_notify, a reset) is the end of TCP too.
        if (tls_ec != asio::error::eof) co_return;
        // TLS is over after the client's close_notify, so the rest is read from the socket itself
        // and thrown away until TCP ends.
        auto& socket = beast::get_lowest_layer(conn->ws).socket();
        std::array<char, 2048> discard{};
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(discard), kTuple);
            if (ec) break;
        }
    }

    // Marks the record and wakes the test; it does not close the socket.
    void finish(std::size_t index) {
        update(index, [](SpeechConnection& r) { r.ended = true; });
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(kTuple);
            if (ec) co_return;
            Behaviour how;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                // The behaviour is copied under the same lock that reserves the record, so each
                // connection gets the one in force when it was accepted.
                how = behaviour;
                index = records.size();
                records.emplace_back();
            }
            auto conn = std::make_shared<Conn>(io, std::move(socket), context);
            // Stored before serve() is started, and with no suspension since the record was added,
            // so both lists have this connection at the same index.
            conns.push_back(conn);
            asio::co_spawn(io, serve(index, conn, how), asio::detached);
        }
    }
};

FakeSpeechService::FakeSpeechService(const TlsCertificate& certificate, std::string_view address)
    : state_(std::make_shared<State>(certificate)) {
    auto& s = *state_;
    s.acceptor.emplace(s.io);
    // Port 0 lets the system pick a free one, read back below once bound.
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    s.acceptor->open(endpoint.protocol());
    s.acceptor->set_option(tcp::acceptor::reuse_address(true));
    // Set on the listening socket, from which accepted ones inherit it; set after the connection
    // is made, it would come too late for the window already offered to the client.
    s.acceptor->set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes));
    s.acceptor->bind(endpoint);
    s.acceptor->listen();
    s.port = s.acceptor->local_endpoint().port();
    // Started before the thread, since run() returns at once when there is no work; the pending
    // accept then keeps it going.
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    s.thread = std::thread([state = state_] { state->io.run(); });
}

FakeSpeechService::~FakeSpeechService() {
    // Makes run() return without waiting for open connections, so the join does not hang on a
    // client that stays. The coroutines are left where they are suspended.
    state_->io.stop();
    state_->thread.join();
    // Connections and their coroutines go with the io_context, on this thread.
}

std::uint16_t FakeSpeechService::port() const { return state_->port; }

std::string FakeSpeechService::host_and_port() const { return "localhost:" + std::to_string(state_->port); }

// Applies to connections accepted from now on.
void FakeSpeechService::set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(state_->mutex);
    state_->behaviour = behaviour;
}

// Counts connections whose HTTP request has arrived. It can be lower than the indexes in use: if
// connection 0 failed its handshake and 1 was upgraded, the count is 1 while the live one has
// index 1.
std::size_t FakeSpeechService::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                  [](const SpeechConnection& r) { return !r.target.empty(); }));
}

// A copy, so the caller can read it while the I/O thread goes on recording. An unknown index gives
// an empty record.
SpeechConnection FakeSpeechService::connection(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    return index < state_->records.size() ? state_->records[index] : SpeechConnection{};
}

bool FakeSpeechService::wait_for_connections(std::size_t n) const {
    // Counts here and not through connection_count(), which would lock the mutex the wait already
    // holds.
    return state_->wait_for([&] {
        return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                       [](const SpeechConnection& r) { return !r.target.empty(); })) >= n;
    });
}

bool FakeSpeechService::wait_for_unanswered_hello(std::size_t index) const {
    // Only read_unanswered() counts these bytes, so with a behaviour that answers TLS the wait
    // runs out.
    return state_->wait_for([&] { return index < state_->records.size() && state_->records[index].unanswered_bytes > 0; });
}

bool FakeSpeechService::wait_for_upgrade(std::size_t index) const {
    return state_->wait_for([&] { return index < state_->records.size() && state_->records[index].upgraded; });
}

bool FakeSpeechService::wait_for_frames(std::size_t index, std::size_t n) const {
    // Control frames count too: one text, one pong and one close make three.
    return state_->wait_for([&] { return index < state_->records.size() && state_->records[index].frames.size() >= n; });
}

bool FakeSpeechService::wait_until_ended(std::size_t index) const {
    return state_->wait_for([&] { return index < state_->records.size() && state_->records[index].ended; });
}

void FakeSpeechService::send_text(std::size_t index, std::string text) {
    state_->enqueue(index, Action{Action::Kind::Text, std::move(text)});
}

void FakeSpeechService::send_binary(std::size_t index, std::string bytes) {
    state_->enqueue(index, Action{Action::Kind::Binary, std::move(bytes)});
}

void FakeSpeechService::send_ping(std::size_t index, std::string payload) {
    state_->enqueue(index, Action{Action::Kind::Ping, std::move(payload)});
}

void FakeSpeechService::send_close(std::size_t index) { state_->enqueue(index, Action{Action::Kind::Close, {}}); }

void FakeSpeechService::send_invalid_frame(std::size_t index, InvalidFrame kind, std::uint64_t oversized_length) {
    // The length matters for Oversized only; the other kinds ignore it.
    state_->enqueue(index, Action{Action::Kind::Raw, invalid_frame_bytes(kind, oversized_length)});
}

// Queued like a message, so what was sent before it is written first, and nothing happens until
// the connection is upgraded.
void FakeSpeechService::reset(std::size_t index) { state_->enqueue(index, Action{Action::Kind::Reset, {}}); }

void FakeSpeechService::resume_reading(std::size_t index) {
    // The gate stays open, so this also works before serve() has reached it.
    state_->on_conn(index, [](const std::shared_ptr<Conn>& conn) { conn->read_gate.open(); });
}

void FakeSpeechService::release_upgrade(std::size_t index) {
    // Goes to the gate directly and not through the outbox, which is not emptied before the
    // upgrade.
    state_->on_conn(index, [](const std::shared_ptr<Conn>& conn) { conn->upgrade_gate.open(); });
}

}  // namespace kelo::fakes
