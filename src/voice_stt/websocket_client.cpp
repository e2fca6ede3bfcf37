// The only translation unit that instantiates Beast's WebSocket stream over TLS.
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
// The opening (look-up, TCP, TLS, upgrade) has one bound for all of it and can be stopped from
// outside. The caller waits for whichever comes first; the opening is then given up on its
// strand, which ends every step but a look-up already inside getaddrinfo, so nobody waits for that.

#include "voice_stt/websocket_client.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "support/text.hpp"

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
        : strand(s), tls_context(std::move(context)), ws(strand, tls_context), resolver(strand) {}

    wire::Strand strand;
    ssl::context tls_context;
    websocket::stream<wire::CloseFrameLayer> ws;
    tcp::resolver resolver;
    // The step the opening is waiting for; read off the strand when the bound runs out.
    std::atomic<OpeningStep> step{OpeningStep::LookUp};
    bool abandoned = false;  // on the strand: the opening was given up (its bound, or a stop)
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

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for a typical audio chunk in one masked write.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

std::string describe(const beast::error_code& ec) { return ec.message(); }

void close_tcp(WebSocketConnection& c) {
    beast::error_code ignored;
    beast::get_lowest_layer(c.ws).socket().close(ignored);
}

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
        co_await asio::co_spawn(c->strand, cut_off_on_strand(c), asio::use_awaitable);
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

// The TLS failure, with the certificate check's own reason when that is what failed.
std::string describe_tls(const beast::error_code& ec, SSL* ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

// The system's certificate store at its fixed place: OpenSSL's built-in bundle and folder, the
// ones libcurl is built with here, so every TLS client of the program trusts the same. OpenSSL's
// own default (set_default_verify_paths) would also take SSL_CERT_FILE and SSL_CERT_DIR, which
// anything that sets the environment (a .env) could point at a certificate of its own.
support::Result<void, std::string> trust_system_store(SSL_CTX* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    X509_LOOKUP* bundle = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (bundle == nullptr || folder == nullptr) {
        return support::err(std::string("cannot use the system's certificate store"));
    }
    // A system without the bundle or the folder trusts less, as with OpenSSL's default; the
    // explicit file type is what keeps the environment out.
    (void)X509_LOOKUP_load_file(bundle, X509_get_default_cert_file(), X509_FILETYPE_PEM);
    (void)X509_LOOKUP_add_dir(folder, X509_get_default_cert_dir(), X509_FILETYPE_PEM);
    ERR_clear_error();
    return {};
}

support::Result<ssl::context, std::string> make_tls_context(const TlsTrust& trust) {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_ctrl(context.native_handle(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    beast::error_code ec;
    KELO_TRY_VOID(trust_system_store(context.native_handle()));
    if (trust.extra_certificates_pem) {
        context.add_certificate_authority(asio::buffer(*trust.extra_certificates_pem), ec);
        if (ec) return support::err("cannot load the certificates of the extra CA file: " + ec.message());
    }
    context.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return support::err("cannot require certificate verification: " + ec.message());
    return context;
}

// Host name verification and SNI for a name; address verification for an IP literal (which
// SNI does not carry).
support::Result<void, std::string> expect_peer(SSL* ssl, const std::string& host) {
    beast::error_code not_an_address;
    (void)asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            return support::err("cannot verify the address " + host);
        }
        return {};
    }
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1 ||
        SSL_set1_host(ssl, host.c_str()) != 1) {
        return support::err("cannot verify the host name " + host);
    }
    return {};
}

// The extensions a handshake's reply says are in use, by name, or the reply's own words where
// they name none clearly; empty when it claims none.
std::string claimed_extensions(const websocket::response_type& response) {
    std::vector<std::string> claimed;
    for (auto [it, end] = response.equal_range(http::field::sec_websocket_extensions); it != end; ++it) {
        const beast::string_view value = it->value();
        bool named = false;
        for (const auto& extension : http::ext_list(value)) {
            claimed.emplace_back(extension.first);
            named = true;
        }
        if (named || value.find_first_not_of(" \t,") == beast::string_view::npos) continue;
        claimed.push_back(support::debug_quote_cut(std::string_view(value.data(), value.size())));
    }
    if (claimed.empty()) return {};
    return fmt::format("{} {}, which {} not offered", claimed.size() == 1 ? "extension" : "extensions",
                       fmt::join(claimed, ", "), claimed.size() == 1 ? "was" : "were");
}

// The connection's opening steps; the halves are made once they have all succeeded. Once the
// opening has been given up nothing more is started (a connect would open a new socket), and
// nobody reads what it returns.
runtime::Task<SendResult> open_on_strand(std::shared_ptr<WebSocketConnection> c, OpeningRequest request,
                                         std::string ignored_ca_file) {
    const WebSocketUrl& url = request.url;
    auto [resolve_ec, endpoints] = co_await c->resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    if (c->abandoned) co_return support::err(std::string(kOpeningStoppedText));
    if (resolve_ec) co_return support::err(fmt::format("cannot resolve {}: {}", url.host, describe(resolve_ec)));

    // The addresses one by one, as a range connect would take them, but checking between two
    // attempts whether the opening was given up meanwhile.
    c->step = OpeningStep::Connect;
    auto& socket = beast::get_lowest_layer(c->ws).socket();
    beast::error_code connect_ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        close_tcp(*c);
        if (c->abandoned) co_return support::err(std::string(kOpeningStoppedText));
        std::tie(connect_ec) = co_await socket.async_connect(entry.endpoint(), kTuple);
        if (!connect_ec) break;
    }
    if (connect_ec) co_return support::err(fmt::format("cannot connect to {}: {}", url.authority, describe(connect_ec)));
    socket.set_option(tcp::no_delay(true), connect_ec);

    c->step = OpeningStep::Tls;
    auto& tls = c->ws.next_layer().next_layer();
    KELO_CO_TRY_VOID(expect_peer(tls.native_handle(), url.host));
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_ec) {
        std::string failure = fmt::format("TLS handshake with {} failed: {}", url.host, describe_tls(tls_ec, tls.native_handle()));
        if (!ignored_ca_file.empty()) failure += "; " + ignored_ca_file;
        co_return support::err(std::move(failure));
    }

    c->ws.auto_fragment(false);
    c->ws.write_buffer_bytes(kWriteBufferBytes);
    c->ws.read_message_max(kMaxServiceMessageBytes);
    c->ws.next_layer().on_teardown([weak = std::weak_ptr<WebSocketConnection>(c)] {
        auto conn = weak.lock();
        if (!conn) return;
        const auto deadline = runtime::clock().now() + kCloseTimeout;
        asio::co_spawn(conn->strand, end_transport_on_strand(conn, deadline), asio::detached);
    });
    auto decorate = [authorization = std::move(request.authorization)](websocket::request_type& req) {
        req.set(http::field::authorization, authorization);
    };
    c->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
    // Called inside a read, before Beast answers the close frame; the connection owns ws.
    c->ws.control_callback([conn = c.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) conn->close_frame_arrived = true;
    });
    c->step = OpeningStep::Upgrade;
    websocket::response_type response;
    auto [handshake_ec] = co_await c->ws.async_handshake(response, url.authority, url.target, kTuple);
    if (handshake_ec == websocket::error::upgrade_declined) {
        co_return support::err(fmt::format("the service declined the WebSocket upgrade: HTTP {} {}",
                                           response.result_int(), std::string(response.reason())));
    }
    if (handshake_ec) co_return support::err("WebSocket handshake failed: " + describe(handshake_ec));
    // The program offers no extension; frames shaped by one it did not agree to cannot be read,
    // so the connection fails here, not at its first compressed frame (RFC 6455, section 9.1).
    if (const std::string claimed = claimed_extensions(response); !claimed.empty()) {
        co_return support::err("WebSocket handshake failed: the service's reply names the " + claimed);
    }
    co_return SendResult{};
}

using OpeningOutcome = runtime::Queue<SendResult>;

std::string_view step_text(OpeningStep step) {
    switch (step) {
        case OpeningStep::LookUp: return "the name look-up";
        case OpeningStep::Connect: return "the connection";
        case OpeningStep::Tls: return "the TLS handshake";
        case OpeningStep::Upgrade: return "the WebSocket upgrade";
    }
    return "the opening";
}

// "15 s", or "300 ms" for a bound that is not whole seconds.
std::string describe_bound(runtime::Duration bound) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

runtime::Task<void> open_and_report(std::shared_ptr<WebSocketConnection> c, OpeningRequest request,
                                    std::string ignored_ca_file, std::shared_ptr<OpeningOutcome> outcome) {
    SendResult opened;
    try {
        opened = co_await open_on_strand(c, std::move(request), std::move(ignored_ca_file));
    } catch (...) {
        opened = support::err(runtime::describe_exception(std::current_exception()));
    }
    (void)outcome->try_push(std::move(opened));
}

// At `deadline` the opening fails with the step it is waiting for. `gone` closes when this task
// ends, at the deadline or aborted, so that its sleep is off the clock by then.
runtime::Task<void> bound_opening(std::shared_ptr<WebSocketConnection> c, runtime::SteadyTime deadline,
                                  runtime::Duration bound, std::shared_ptr<OpeningOutcome> outcome,
                                  std::shared_ptr<runtime::Queue<std::monostate>> gone) {
    struct CloseOnEnd {
        runtime::Queue<std::monostate>& gone;
        ~CloseOnEnd() { gone.close(); }
    } close_on_end{*gone};
    co_await runtime::clock().sleep(deadline - runtime::clock().now());
    (void)outcome->try_push(
        support::err(fmt::format("{} got no answer within {}", step_text(c->step.load()), describe_bound(bound))));
}

// On the strand, once the opening has failed, run out of time or been stopped: nothing more of
// it starts, and what it waits for ends now. A connect, the TLS handshake and the upgrade fail as
// TCP closes; a look-up that getaddrinfo is already running cannot be interrupted, and ends on
// its own.
runtime::Task<void> abandon_on_strand(std::shared_ptr<WebSocketConnection> c) {
    c->abandoned = true;
    c->resolver.cancel();
    close_tcp(*c);
    co_return;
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

runtime::Task<support::Result<WebSocketHalves, std::string>> connect_websocket(OpeningRequest request, TlsTrust trust) {
    KELO_CO_TRY(context, make_tls_context(trust));
    // A strand of the runtime's own: the connection outlives the task that opens it.
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) rt = &runtime::global();
    auto c = std::make_shared<WebSocketConnection>(asio::make_strand(rt->executor()), std::move(context));
    c->runtime = rt;
    // Taken before the first step begins, so that a test moving a virtual clock on once it has
    // seen a step cannot slip past it.
    const runtime::Duration bound = request.connect_timeout;
    const runtime::SteadyTime deadline = runtime::clock().now() + bound;
    std::shared_ptr<OpeningStop> stop = request.stop;

    // Whichever comes first of the opening's end, the bound and the stop is the outcome; the
    // opening itself may go on waiting for a look-up that cannot be interrupted.
    auto outcome = std::make_shared<OpeningOutcome>(3);
    asio::co_spawn(c->strand, open_and_report(c, std::move(request), std::move(trust.ignored_ca_file), outcome),
                   asio::detached);
    auto bound_gone = std::make_shared<runtime::Queue<std::monostate>>(1);
    const runtime::AbortHandle timer = runtime::spawn_abortable(*rt, bound_opening(c, deadline, bound, outcome, bound_gone));
    struct EndWatch {
        const std::shared_ptr<OpeningStop>& stop;
        const runtime::AbortHandle& timer;
        ~EndWatch() {
            if (stop) stop->on_stop(nullptr);
            timer.abort();
        }
    } end_watch{stop, timer};
    if (stop) stop->on_stop([outcome] { (void)outcome->try_push(support::err(std::string(kOpeningStoppedText))); });

    std::optional<SendResult> popped = co_await outcome->pop();
    SendResult first = popped ? std::move(*popped) : SendResult(support::err(std::string(kOpeningStoppedText)));
    timer.abort();
    // The bound's sleep is off the clock before the caller goes on.
    (void)co_await bound_gone->pop();
    if (!first) {
        co_await asio::co_spawn(c->strand, abandon_on_strand(c), asio::use_awaitable);
        co_return support::err(std::move(first).error());
    }
    co_return WebSocketHalves{WebSocketSender(c), WebSocketReceiver(c)};
}

}  // namespace kelo::voice_stt
