// Internal to the two files of the speech connection, websocket_client.cpp (the halves) and
// websocket_opening.cpp (the way up): the connection they share, Beast's WebSocket stream over TLS
// included, which no other file sees (it costs a minute to compile). Their names sort next to each
// other, so that the build's batches compile the two in one translation unit, and Beast once.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "voice_stt/name_look_up.hpp"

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

    // Beast hands these a different buffer sequence and handler type for every step of the
    // handshake, of HTTP and of each frame. Each is turned into one buffer type and one
    // type-erased handler here, so that TLS's own operations exist once per direction.
    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return asio::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
            [this](IoHandler erased, asio::mutable_buffer buffer) { start_read(buffer, std::move(erased)); }, handler,
            first_buffer(buffers));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        // Beast has one write on the next layer at a time, so one list of buffers serves them all.
        write_buffers_.assign(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
        return asio::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
            [this](IoHandler erased) { start_write(std::move(erased)); }, handler);
    }

private:
    using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
    struct WriteOp;

    // TLS reads into the first buffer that has room, whatever the sequence.
    template <class MutableBufferSequence>
    static asio::mutable_buffer first_buffer(const MutableBufferSequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer buffer(*it);
            if (buffer.size() != 0) return buffer;
        }
        return {};
    }

    void start_read(asio::mutable_buffer buffer, IoHandler handler);
    void start_write(IoHandler handler);
    bool is_empty_binary_frame(std::size_t size);

    TlsStream tls_;
    std::vector<asio::const_buffer> write_buffers_;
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

// The steps of an opening, in their order.
enum class OpeningStep { LookUp, Connect, Tls, Upgrade };

struct WebSocketConnection {
    WebSocketConnection(const wire::Strand& s, ssl::context&& context)
        : strand(s), tls_context(std::move(context)), ws(strand, tls_context) {}

    wire::Strand strand;
    ssl::context tls_context;
    websocket::stream<wire::CloseFrameLayer> ws;
    // The step the opening is waiting for; read off the strand when the bound runs out.
    std::atomic<OpeningStep> step{OpeningStep::LookUp};
    // On the strand: the opening was given up (its bound, or a stop), and its look-up, if any.
    bool abandoned = false;
    std::shared_ptr<NameLookUp> look_up;
    // On the strand: the sockets of the connection attempts under way while the opening
    // connects (the one that connects becomes the stream's).
    std::vector<std::shared_ptr<tcp::socket>> attempts;
    // The addresses the opening has tried to connect to, in their order: written on the strand,
    // read where the bound runs out.
    std::mutex tried_mutex;
    std::vector<tcp::endpoint> tried;
    beast::flat_buffer read_buffer;
    runtime::Runtime* runtime = nullptr;  // runs the deadline's timer
    // Closed once the stream is over (a read has ended with the service's close frame, a
    // failure or the end of the stream); the sender's wait for the service to close rings on it.
    std::shared_ptr<runtime::Queue<std::monostate>> stream_over = std::make_shared<runtime::Queue<std::monostate>>(1);
    // On the strand, like every use of ws:
    bool close_frame_arrived = false;
    bool read_ended = false;
    bool deadline_passed = false;  // TCP was closed because the peer kept the connection too long
    runtime::AbortHandle deadline;   // the pending deadline, if any
};

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// For a step spawned on the strand by a coroutine elsewhere that cannot be undone once begun:
// awaited without passing the awaiting coroutine's cancellation on. Asio 1.81 hands a
// cancellation to a coroutine of another executor by posting it there, and the post can run after
// that coroutine has ended and freed what it reads.
inline auto uncancelled() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

inline std::string describe(const beast::error_code& ec) { return ec.message(); }

inline void close_tcp(WebSocketConnection& c) {
    beast::error_code ignored;
    beast::get_lowest_layer(c.ws).socket().close(ignored);
}

// Once the upgrade is due: the stream's settings for the two halves, and the ending of TLS and TCP
// once the stream is over (websocket_client.cpp).
void prepare_halves(const std::shared_ptr<WebSocketConnection>& c);

}  // namespace kelo::voice_stt
