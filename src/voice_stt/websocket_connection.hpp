// The connection under the two halves of the WebSocket client, shared by its four sources and
// included by nothing else: websocket_transport.cpp opens and ends its TCP and TLS,
// websocket_client.cpp shakes hands, websocket_sender.cpp writes and closes,
// websocket_receiver.cpp reads. Each source instantiates only its own operations of
// Beast's WebSocket stream over TLS, so that none of them takes minutes to compile.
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

#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "runtime/clock.hpp"
#include "voice_stt/websocket_client.hpp"

namespace kelo::voice_stt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace wire {

using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr unsigned char kBinaryFin = 0x82;  // FIN + binary opcode
constexpr unsigned char kCloseFin = 0x88;   // FIN + close opcode
constexpr unsigned char kMaskedEmpty = 0x80;

// The layer between Beast's WebSocket stream and TLS (see the top of this file).
class CloseFrameLayer {
public:
    using executor_type = TlsStream::executor_type;
    using next_layer_type = TlsStream;

    CloseFrameLayer(const Strand& strand, ssl::context& context) : tls_(asio::any_io_executor(strand), context) {}

    executor_type get_executor() noexcept { return tls_.get_executor(); }
    TlsStream& next_layer() noexcept { return tls_; }
    const TlsStream& next_layer() const noexcept { return tls_; }

    // The next empty binary frame goes out as a close frame.
    void close_with_next_empty_frame() { close_pending_ = true; }

    // Called when Beast tears the connection down; ends TLS and TCP without being awaited.
    void on_teardown(std::function<void()> end_transport) { end_transport_ = std::move(end_transport); }
    void end_transport() {
        if (end_transport_) end_transport_();
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return tls_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return asio::async_compose<WriteHandler, void(beast::error_code, std::size_t)>(
            WriteOp<ConstBufferSequence>{*this, buffers}, handler, tls_);
    }

private:
    // Writes the whole sequence (so one call is one piece of one frame), or turns it into the
    // close frame, or drops it once the close frame has gone.
    template <class Buffers>
    struct WriteOp {
        enum class Step { Start, Writing, Dropped };

        CloseFrameLayer& layer;
        Buffers buffers;
        Step step = Step::Start;
        std::size_t size = 0;

        template <class Self>
        void operator()(Self& self, beast::error_code ec = {}, std::size_t written = 0) {
            switch (step) {
                case Step::Start:
                    size = asio::buffer_size(buffers);
                    if (layer.closed_) {
                        step = Step::Dropped;
                        asio::post(layer.get_executor(), std::move(self));
                        return;
                    }
                    step = Step::Writing;
                    if (layer.close_pending_ && layer.is_empty_binary_frame(buffers, size)) {
                        layer.close_pending_ = false;
                        layer.closed_ = true;
                        layer.close_frame_[0] = kCloseFin;  // the same masked empty payload
                        asio::async_write(layer.tls_, asio::buffer(layer.close_frame_), std::move(self));
                        return;
                    }
                    asio::async_write(layer.tls_, buffers, std::move(self));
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

    // A masked empty binary frame: its header, with the mask key, lands in close_frame_.
    template <class Buffers>
    bool is_empty_binary_frame(const Buffers& buffers, std::size_t size) {
        if (size != close_frame_.size()) return false;
        asio::buffer_copy(asio::buffer(close_frame_), buffers);
        return close_frame_[0] == kBinaryFin && close_frame_[1] == kMaskedEmpty;
    }

    TlsStream tls_;
    std::function<void()> end_transport_;
    bool close_pending_ = false;
    bool closed_ = false;
    std::array<unsigned char, 6> close_frame_{};
};

// Found by Beast through argument-dependent lookup when it ends the connection: the stream is
// over now, whatever ending TLS and TCP brings (see the top of this file).
template <class TeardownHandler>
void async_teardown(beast::role_type, CloseFrameLayer& layer, TeardownHandler&& handler) {
    layer.end_transport();
    asio::post(layer.get_executor(),
               beast::bind_front_handler(std::forward<TeardownHandler>(handler), beast::error_code{}));
}

inline void teardown(beast::role_type role, CloseFrameLayer& layer, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, layer.next_layer(), ec);
}

}  // namespace wire

struct WebSocketConnection {
    WebSocketConnection(const wire::Strand& s, ssl::context&& context)
        : strand(s), tls_context(std::move(context)), ws(strand, tls_context) {}

    wire::Strand strand;
    ssl::context tls_context;
    websocket::stream<wire::CloseFrameLayer> ws;
    beast::flat_buffer read_buffer;
    runtime::Runtime* runtime = nullptr;  // runs the deadline's timer
    // On the strand, like every use of ws:
    bool close_frame_arrived = false;
    bool deadline_passed = false;  // TCP was closed because the peer kept the connection too long
    runtime::AbortHandle deadline;   // the pending deadline, if any
};


namespace wire {

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string describe(const beast::error_code& ec);
void close_tcp(WebSocketConnection& c);
// On the strand: closes TCP at `deadline` (on the process clock) unless cancel_deadline() comes
// first. The deadline is taken by the caller before the step it bounds begins, so that a test
// moving a virtual clock after seeing the step cannot slip past it.
void set_deadline(const std::shared_ptr<WebSocketConnection>& c, runtime::SteadyTime deadline);
void cancel_deadline(WebSocketConnection& c);

// TLS 1.2 or later, verified against the system's store and the extra certificates.
support::Result<ssl::context, std::string> make_tls_context(const TlsTrust& trust);
// On the strand: resolves, connects and shakes hands over TLS, verifying the host.
runtime::Task<SendResult> open_transport_on_strand(std::shared_ptr<WebSocketConnection> c, const WebSocketUrl& url);
// On the strand, after the stream is over: the TLS close (our close_notify, then the peer's),
// then the peer's end of TCP, then ours; all of it by `deadline`.
runtime::Task<void> end_transport_on_strand(std::shared_ptr<WebSocketConnection> c, runtime::SteadyTime deadline);

}  // namespace wire

}  // namespace kelo::voice_stt
