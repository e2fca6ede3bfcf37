// The receiving half of the WebSocket client: messages up to the end of the stream.
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "voice_stt/websocket_client.hpp"
#include "voice_stt/websocket_connection.hpp"

namespace kelo::voice_stt {

namespace {

using wire::describe;
using wire::kTuple;

std::string close_timeout_text() {
    return fmt::format("the service did not answer the close frame within {} seconds", kCloseTimeout.count());
}

// Reads one message on the connection's strand and sorts the outcome into a kind. The shared
// pointer is taken by value so that the connection outlives every suspension.
runtime::Task<Incoming> read_on_strand(std::shared_ptr<WebSocketConnection> c) {
    // Beast appends to the buffer it is given, so leftovers of the previous message would
    // otherwise lead the next one.
    c->read_buffer.clear();
    auto [ec, size] = co_await c->ws.async_read(c->read_buffer, kTuple);
    Incoming incoming;
    if (!ec) {
        if (c->ws.got_text()) {
            incoming.kind = Incoming::Kind::Text;
            incoming.text = beast::buffers_to_string(c->read_buffer.data());
        } else {
            incoming.kind = Incoming::Kind::Other;
        }
    } else if (ec == websocket::error::closed || c->close_frame_arrived) {
        // Tested before the deadline: once the peer's close frame has arrived, a failed read still
        // counts as a regular end.
        incoming.kind = Incoming::Kind::Closed;
    } else if (c->deadline_passed) {
        // Must precede the operation_aborted test, because the deadline closes the socket under a
        // pending read, which would then pass for Ended.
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

WebSocketReceiver::WebSocketReceiver(std::shared_ptr<WebSocketConnection> connection)
    : connection_(std::move(connection)) {}

runtime::Task<Incoming> WebSocketReceiver::next() {
    auto c = connection_;
    co_return co_await asio::co_spawn(c->strand, read_on_strand(c), asio::use_awaitable);
}

}  // namespace kelo::voice_stt
