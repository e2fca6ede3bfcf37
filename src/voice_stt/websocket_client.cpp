// The two halves of a speech connection, and the layer under Beast's WebSocket stream that they use.
//
// Every operation on a connection runs on the connection's strand: each call of the two halves
// is a small coroutine spawned there and awaited, so the sending and the receiving task can use
// one connection at the same time.
//
// Beast's own close (async_close) cannot serve the sending half: after it has sent the close
// frame it takes over reading until the peer's close frame arrives and throws away every
// message before it, and the speech service sends its last results after the program's close.
// So the stream runs over a thin layer of ours that turns one empty binary frame, written for
// the purpose, into the close frame on the wire, and drops every frame Beast writes after it
// (a pong, the answer to the peer's close). Beast then goes on reading as usual: messages are
// delivered, and the peer's close frame ends the read with websocket::error::closed.
//
// Once the stream is over (the peer's close frame, or a frame that breaks the protocol, which
// Beast answers with its own close frame) Beast tears the connection down inside the read and
// reports the teardown's failure in place of the read's outcome; the TLS shutdown waits for
// the peer's close_notify without a limit, and a peer that answers our close frame late sends
// application data into it. So the teardown of our layer ends the read at once with the
// stream's own outcome, and ends TLS and TCP afterwards on its own, bounded by kCloseTimeout.
// Our own close frame is bounded the same way: a peer that has not answered it in time is cut
// off, and the read fails.
//
// The opening (look-up, TCP, TLS, upgrade) is websocket_opening.cpp's; the connection both
// files use is websocket_connection.hpp's.

#include "voice_stt/websocket_client.hpp"

#include <array>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "voice_stt/websocket_connection.hpp"

namespace kelo::voice_stt {

namespace wire {

// Writes the whole list (so one call is one piece of one frame), or turns it into the close
// frame, or drops it once the close frame has gone.
struct CloseFrameLayer::WriteOp {
    enum class Step { Start, Writing, Dropped };

    CloseFrameLayer& layer;
    Step step = Step::Start;
    std::size_t size = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t written = 0) {
        switch (step) {
            case Step::Start:
                size = asio::buffer_size(layer.write_buffers_);
                if (layer.closed_) {
                    step = Step::Dropped;
                    asio::post(layer.get_executor(), std::move(self));
                    return;
                }
                step = Step::Writing;
                if (layer.close_pending_ && layer.is_empty_binary_frame(size)) {
                    layer.close_pending_ = false;
                    layer.closed_ = true;
                    layer.close_frame_[0] = kCloseFin;  // the same masked empty payload
                    layer.write_buffers_.assign(1, asio::buffer(layer.close_frame_));
                }
                asio::async_write(layer.tls_, std::span<const asio::const_buffer>(layer.write_buffers_), std::move(self));
                return;
            case Step::Writing:
                self.complete(ec, ec ? written : size);
                return;
            case Step::Dropped:
                self.complete(beast::error_code{}, size);
                return;
        }
    }
};

// The handler's executor is the connection's strand, like that of every handler Beast hands
// down: all of a connection's operations run there.
void CloseFrameLayer::start_read(asio::mutable_buffer buffer, IoHandler handler) {
    tls_.async_read_some(buffer, asio::bind_executor(get_executor(), std::move(handler)));
}

void CloseFrameLayer::start_write(IoHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    asio::async_compose<decltype(bound), void(beast::error_code, std::size_t)>(WriteOp{*this}, bound, tls_);
}

// A masked empty binary frame: its header, with the mask key, lands in close_frame_.
bool CloseFrameLayer::is_empty_binary_frame(std::size_t size) {
    if (size != close_frame_.size()) return false;
    asio::buffer_copy(asio::buffer(close_frame_), write_buffers_);
    return close_frame_[0] == kBinaryFin && close_frame_[1] == kMaskedEmpty;
}

}  // namespace wire

namespace {

// Room for a typical audio chunk in one masked write.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

runtime::Task<void> cut_off_on_strand(std::shared_ptr<WebSocketConnection> c) {
    c->deadline_passed = true;
    close_tcp(*c);
    co_return;
}

// On the strand: closes TCP at `deadline` (on the process clock) unless cancel_deadline() comes
// first. The deadline is taken by the caller before the step it bounds begins, so that a test
// moving a virtual clock after seeing the step cannot slip past it.
void set_deadline(const std::shared_ptr<WebSocketConnection>& c, runtime::SteadyTime deadline) {
    c->deadline.abort();
    auto cut_off = [c, deadline]() -> runtime::Task<void> {
        co_await runtime::clock().sleep(deadline - runtime::clock().now());
        co_await asio::co_spawn(c->strand, cut_off_on_strand(c), uncancelled());
    };
    c->deadline = runtime::spawn_abortable(*c->runtime, std::move(cut_off));
}

void cancel_deadline(WebSocketConnection& c) {
    c.deadline.abort();
    c.deadline = runtime::AbortHandle();
}

// On the strand, after the stream is over: the TLS close (our close_notify, then the peer's),
// then the peer's end of TCP, then ours; all of it by `deadline`.
runtime::Task<void> end_transport_on_strand(std::shared_ptr<WebSocketConnection> c, runtime::SteadyTime deadline) {
    set_deadline(c, deadline);
    auto& tls = c->ws.next_layer().next_layer();
    auto [shutdown_ec] = co_await tls.async_shutdown(kTuple);
    // Then the peer's end of TCP, unless TLS has seen it already: Asio reports a socket's end
    // once, and a read after it would wait for the deadline.
    if (shutdown_ec != ssl::error::stream_truncated) {
        auto& socket = beast::get_lowest_layer(c->ws).socket();
        std::array<char, 1024> scratch{};
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
            if (ec) break;
        }
    }
    cancel_deadline(*c);
    close_tcp(*c);
}

std::string close_timeout_text() {
    return fmt::format("the service did not answer the close frame within {} seconds", kCloseTimeout.count());
}

runtime::Task<SendResult> write_on_strand(std::shared_ptr<WebSocketConnection> c, asio::const_buffer payload,
                                          bool binary) {
    c->ws.binary(binary);
    auto [ec, written] = co_await c->ws.async_write(payload, kTuple);
    if (ec) co_return support::err(describe(ec));
    co_return SendResult{};
}

runtime::Task<SendResult> close_on_strand(std::shared_ptr<WebSocketConnection> c) {
    // Once the stream is over there is nothing to close: the service's close frame has been
    // answered (or the connection has failed).
    if (c->close_frame_arrived || c->read_ended) co_return SendResult{};
    const auto deadline = runtime::clock().now() + kCloseTimeout;
    c->ws.next_layer().close_with_next_empty_frame();
    c->ws.binary(true);
    auto [ec, written] = co_await c->ws.async_write(asio::const_buffer(), kTuple);
    if (ec) co_return support::err(describe(ec));
    if (!c->close_frame_arrived) set_deadline(c, deadline);
    co_return SendResult{};
}

runtime::Task<Incoming> read_on_strand(std::shared_ptr<WebSocketConnection> c) {
    c->read_buffer.clear();
    auto [ec, size] = co_await c->ws.async_read(c->read_buffer, kTuple);
    Incoming incoming;
    if (ec) {
        c->read_ended = true;
        c->stream_over->close();
    }
    if (!ec) {
        if (c->ws.got_text()) {
            incoming.kind = Incoming::Kind::Text;
            incoming.text = beast::buffers_to_string(c->read_buffer.data());
        } else {
            incoming.kind = Incoming::Kind::Other;
        }
    } else if (ec == websocket::error::closed || c->close_frame_arrived) {
        incoming.kind = Incoming::Kind::Closed;
    } else if (c->deadline_passed) {
        incoming.kind = Incoming::Kind::Failed;
        incoming.text = close_timeout_text();
    } else if (ec == asio::error::operation_aborted) {
        // Beast's answer to a read on a stream that is already over.
        incoming.kind = Incoming::Kind::Ended;
    } else {
        incoming.kind = Incoming::Kind::Failed;
        incoming.text = describe(ec);
    }
    co_return incoming;
}

}  // namespace

void prepare_halves(const std::shared_ptr<WebSocketConnection>& c) {
    c->ws.auto_fragment(false);
    c->ws.write_buffer_bytes(kWriteBufferBytes);
    c->ws.read_message_max(kMaxServiceMessageBytes);
    c->ws.next_layer().on_teardown([weak = std::weak_ptr<WebSocketConnection>(c)] {
        auto conn = weak.lock();
        if (!conn) return;
        const auto deadline = runtime::clock().now() + kCloseTimeout;
        asio::co_spawn(conn->strand, end_transport_on_strand(conn, deadline), asio::detached);
    });
    // Called inside a read, before Beast answers the close frame; the connection owns ws.
    c->ws.control_callback([conn = c.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) conn->close_frame_arrived = true;
    });
}

WebSocketSender::WebSocketSender(std::shared_ptr<WebSocketConnection> connection) : connection_(std::move(connection)) {}

runtime::Task<SendResult> WebSocketSender::send_text(std::string_view text) {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, write_on_strand(c, asio::buffer(text), false), asio::use_awaitable);
}

runtime::Task<SendResult> WebSocketSender::send_binary(std::vector<std::uint8_t> bytes) {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, write_on_strand(c, asio::buffer(bytes), true), asio::use_awaitable);
}

runtime::Task<SendResult> WebSocketSender::close() {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, close_on_strand(c), asio::use_awaitable);
}

runtime::Task<bool> WebSocketSender::wait_for_service_close(runtime::SteadyTime deadline) {
    auto over = connection_->stream_over;
    auto ring_at_deadline = [over, deadline]() -> runtime::Task<void> {
        co_await runtime::clock().sleep(deadline - runtime::clock().now());
        (void)over->try_push(std::monostate{});
    };
    const runtime::AbortHandle timer = runtime::spawn_abortable(*connection_->runtime, std::move(ring_at_deadline));
    (void)co_await over->pop();
    timer.abort();
    co_return over->closed();
}

WebSocketReceiver::WebSocketReceiver(std::shared_ptr<WebSocketConnection> connection)
    : connection_(std::move(connection)) {}

runtime::Task<Incoming> WebSocketReceiver::next() {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, read_on_strand(c), asio::use_awaitable);
}

}  // namespace kelo::voice_stt
