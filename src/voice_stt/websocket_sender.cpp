// The sending half of the WebSocket client: messages and the close frame.
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "voice_stt/websocket_client.hpp"
#include "voice_stt/websocket_connection.hpp"

namespace kelo::voice_stt {

namespace {

using wire::describe;
using wire::kTuple;

// The payload is only a view, so the caller has to keep its bytes alive until the write completes.
runtime::Task<SendResult> write_on_strand(std::shared_ptr<WebSocketConnection> c, asio::const_buffer payload,
                                          bool binary) {
    // The setting stays on the stream between writes, so each write sets it again; text sent after
    // binary would otherwise go out as binary.
    c->ws.binary(binary);
    auto [ec, written] = co_await c->ws.async_write(payload, kTuple);
    if (ec) co_return support::err(describe(ec));
    co_return SendResult{};
}

runtime::Task<SendResult> close_on_strand(std::shared_ptr<WebSocketConnection> c) {
    // Taken before the write, so time spent sending the close frame counts against the timeout.
    const auto deadline = runtime::clock().now() + kCloseTimeout;
    c->ws.next_layer().close_with_next_empty_frame();
    c->ws.binary(true);
    auto [ec, written] = co_await c->ws.async_write(asio::const_buffer(), kTuple);
    if (ec) co_return support::err(describe(ec));
    // With the peer's close frame already here there is no answer to wait for, and so no timer is
    // started.
    if (!c->close_frame_arrived) wire::set_deadline(c, deadline);
    co_return SendResult{};
}

}  // namespace

WebSocketSender::WebSocketSender(std::shared_ptr<WebSocketConnection> connection) : connection_(std::move(connection)) {}

// The text is not copied here: its characters must stay valid until the task has finished.
runtime::Task<SendResult> WebSocketSender::send_text(std::string_view text) {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, write_on_strand(c, asio::buffer(text), false), asio::use_awaitable);
}

// The vector lives in this coroutine's frame, which keeps the buffer valid until the awaited write
// returns.
runtime::Task<SendResult> WebSocketSender::send_binary(std::vector<std::uint8_t> bytes) {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, write_on_strand(c, asio::buffer(bytes), true), asio::use_awaitable);
}

runtime::Task<SendResult> WebSocketSender::close() {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, close_on_strand(c), asio::use_awaitable);
}

}  // namespace kelo::voice_stt
