// TCP and TLS under a connection of the WebSocket client: opening them, ending them after the
// stream, and the deadlines that bound the ending (see websocket_connection.hpp).
#include <array>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "voice_stt/websocket_connection.hpp"

namespace kelo::voice_stt {

namespace wire {

namespace {

// The flag is set before the socket closes, so a read that fails because of the close finds it and
// reports a timeout. Both steps run on the strand, in turn with the reads and writes.
runtime::Task<void> cut_off_on_strand(std::shared_ptr<WebSocketConnection> c) {
    c->deadline_passed = true;
    close_tcp(*c);
    co_return;
}

// The TLS failure, with the certificate check's own reason when that is what failed.
std::string describe_tls(const beast::error_code& ec, SSL* ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

// Host name verification and SNI for a name; address verification for an IP literal (which
// SNI does not carry).
support::Result<void, std::string> expect_peer(SSL* ssl, const std::string& host) {
    // The parse serves only as a test: an error here means that the host is a name, not an
    // address.
    beast::error_code not_an_address;
    (void)asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            return support::err("cannot verify the address " + host);
        }
        return {};
    }
    // SNI tells the server which certificate to present, while SSL_set1_host makes verification
    // compare that certificate with the name. Chain verification alone would accept a trusted
    // certificate issued for another host.
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1 ||
        SSL_set1_host(ssl, host.c_str()) != 1) {
        return support::err("cannot verify the host name " + host);
    }
    return {};
}

}  // namespace

std::string describe(const beast::error_code& ec) { return ec.message(); }

void close_tcp(WebSocketConnection& c) {
    beast::error_code ignored;
    // The overload with an error code does not throw, so a failing close cannot disturb the
    // callers, which are finishing anyway.
    beast::get_lowest_layer(c.ws).socket().close(ignored);
}

void set_deadline(const std::shared_ptr<WebSocketConnection>& c, runtime::SteadyTime deadline) {
    // A new deadline replaces the earlier one. The captures belong to the closure and not to the
    // coroutine frame, so the closure has to outlive the coroutine it starts.
    c->deadline.abort();
    auto cut_off = [c, deadline]() -> runtime::Task<void> {
        // Turns the fixed point in time into what is left of it: with a deadline 10 seconds after
        // the start and 3 already spent, this sleeps 7.
        co_await runtime::clock().sleep(deadline - runtime::clock().now());
        co_await asio::co_spawn(c->strand, cut_off_on_strand(c), asio::use_awaitable);
    };
    c->deadline = runtime::spawn_abortable(*c->runtime, std::move(cut_off));
}

void cancel_deadline(WebSocketConnection& c) {
    c.deadline.abort();
    c.deadline = runtime::AbortHandle();
}

support::Result<ssl::context, std::string> make_tls_context(const TlsTrust& trust) {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_ctrl(context.native_handle(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    beast::error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) return support::err("cannot use the system's certificate store: " + ec.message());
    // The extra certificates are added to the system's store and do not replace it.
    if (trust.extra_certificates_file) {
        context.load_verify_file(*trust.extra_certificates_file, ec);
        if (ec) {
            return support::err(fmt::format("cannot load the certificates in {}: {}", *trust.extra_certificates_file,
                                            ec.message()));
        }
    }
    // Without this mode an OpenSSL client completes the handshake even when the certificate check
    // fails.
    context.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return support::err("cannot require certificate verification: " + ec.message());
    return context;
}

// Resolves, connects, then shakes hands; the first failure ends the task with a text naming that
// stage. The URL is held by reference and must outlive the task.
runtime::Task<SendResult> open_transport_on_strand(std::shared_ptr<WebSocketConnection> c, const WebSocketUrl& url) {
    tcp::resolver resolver(c->strand);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    if (resolve_ec) co_return support::err(fmt::format("cannot resolve {}: {}", url.host, describe(resolve_ec)));

    auto& tcp_stream = beast::get_lowest_layer(c->ws);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    if (connect_ec) co_return support::err(fmt::format("cannot connect to {}: {}", url.authority, describe(connect_ec)));
    // Turns off Nagle's algorithm so that small messages are not held back. Failing to set the
    // option does not fail the opening.
    tcp_stream.socket().set_option(tcp::no_delay(true), connect_ec);

    auto& tls = c->ws.next_layer().next_layer();
    // Has to come before the handshake, since that is when the certificate is checked against the
    // expected peer.
    KELO_CO_TRY_VOID(expect_peer(tls.native_handle(), url.host));
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_ec) {
        co_return support::err(
            fmt::format("TLS handshake with {} failed: {}", url.host, describe_tls(tls_ec, tls.native_handle())));
    }

    co_return SendResult{};
}

// One deadline bounds both the TLS shutdown and the wait for the peer's end of TCP. When it
// passes, the socket is closed and the pending operation fails, which lets this coroutine run to
// its end.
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
            // Late bytes are thrown away. Any error ends the loop, whether the peer's end of
            // stream, a reset or the deadline closing the socket.
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
            if (ec) break;
        }
    }
    // Stopped first, so that the timer does not go on to mark a finished connection as timed out.
    cancel_deadline(*c);
    close_tcp(*c);
}

}  // namespace wire

}  // namespace kelo::voice_stt
