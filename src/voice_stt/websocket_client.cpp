// Opening a connection of the WebSocket client: TCP and TLS (websocket_transport.cpp), then the
// WebSocket handshake. The connection itself and the reasons for its layer are in
// websocket_connection.hpp.
#include "voice_stt/websocket_client.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "voice_stt/websocket_connection.hpp"

namespace kelo::voice_stt {

namespace {

using wire::kTuple;

// Room for a typical audio chunk in one masked write.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// The connection's opening steps; the halves are made once they have all succeeded.
runtime::Task<SendResult> open_on_strand(std::shared_ptr<WebSocketConnection> c, OpeningRequest request) {
    const WebSocketUrl& url = request.url;
    KELO_CO_TRY_VOID(co_await wire::open_transport_on_strand(c, url));

    c->ws.auto_fragment(false);
    c->ws.write_buffer_bytes(kWriteBufferBytes);
    c->ws.read_message_max(kMaxServiceMessageBytes);
    c->ws.next_layer().on_teardown([weak = std::weak_ptr<WebSocketConnection>(c)] {
        auto conn = weak.lock();
        if (!conn) return;
        const auto deadline = runtime::clock().now() + kCloseTimeout;
        asio::co_spawn(conn->strand, wire::end_transport_on_strand(conn, deadline), asio::detached);
    });
    auto decorate = [authorization = std::move(request.authorization)](websocket::request_type& req) {
        req.set(http::field::authorization, authorization);
    };
    c->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
    // Called inside a read, before Beast answers the close frame; the connection owns ws.
    c->ws.control_callback([conn = c.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) conn->close_frame_arrived = true;
    });
    websocket::response_type response;
    auto [handshake_ec] = co_await c->ws.async_handshake(response, url.authority, url.target, kTuple);
    if (handshake_ec == websocket::error::upgrade_declined) {
        co_return support::err(fmt::format("the service declined the WebSocket upgrade: HTTP {} {}",
                                           response.result_int(), std::string(response.reason())));
    }
    if (handshake_ec) co_return support::err("WebSocket handshake failed: " + wire::describe(handshake_ec));
    co_return SendResult{};
}

}  // namespace

runtime::Task<support::Result<WebSocketHalves, std::string>> connect_websocket(OpeningRequest request, TlsTrust trust) {
    KELO_CO_TRY(context, wire::make_tls_context(trust));
    // A strand of the runtime's own: the connection outlives the task that opens it.
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) rt = &runtime::global();
    auto c = std::make_shared<WebSocketConnection>(asio::make_strand(rt->executor()), std::move(context));
    c->runtime = rt;
    KELO_CO_TRY_VOID(co_await asio::co_spawn(c->strand, open_on_strand(c, std::move(request)), asio::use_awaitable));
    co_return WebSocketHalves{WebSocketSender(c), WebSocketReceiver(c)};
}

}  // namespace kelo::voice_stt
