// The way up of a speech connection: the name look-up, TCP, TLS and the WebSocket upgrade, with
// one bound for all of it and a stop from outside. The caller waits for whichever comes first;
// the opening is then given up on its strand, which ends every step at once. A look-up inside
// getaddrinfo cannot be interrupted: each family's runs on a thread of its own (name_look_up.hpp),
// and the opening stops waiting for it, so nothing waits for that look-up and no later one waits
// behind it. The connect begins with the first family that answers with addresses (IPv6 first
// where both answer within kResolutionDelay), and goes on to the other's if it does not get
// through.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "support/text.hpp"
#include "voice_stt/websocket_client.hpp"
#include "voice_stt/websocket_connection.hpp"

namespace kelo::voice_stt {

namespace {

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
// SNI does not carry). A name written fully qualified, with its trailing dot, is looked up so but
// is sent and checked without the dot, as SNI carries it and a certificate names it (RFC 6066,
// section 3); the texts keep the name as written.
support::Result<void, std::string> expect_peer(SSL* ssl, const std::string& host) {
    std::string name = host;
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    beast::error_code not_an_address;
    (void)asio::ip::make_address(name, not_an_address);
    if (!not_an_address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            return support::err("cannot verify the address " + host);
        }
        return {};
    }
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) != 1 ||
        SSL_set1_host(ssl, name.c_str()) != 1) {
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

// What getaddrinfo answered in Asio's words, as its own resolver gives them.
beast::error_code look_up_error(const NameLookUpAnswer& answer) {
    errno = answer.system_error;  // what Asio reads for a failure of the system's own (EAI_SYSTEM)
    return asio::detail::socket_ops::translate_addrinfo_error(answer.error);
}

// The failure to name when neither family has an address: one that got no answer (the resolver's
// "try again", a failure of the system's) says more than the other family's "no such name".
const NameLookUpAnswer& telling_failure(const std::vector<NameLookUpAnswer>& failures) {
    for (const auto& failure : failures) {
        if (failure.error != EAI_NONAME && failure.error != EAI_NODATA) return failure;
    }
    return failures.front();
}

// The answer's TCP addresses in its order, as Asio's resolver keeps them; appended to `endpoints`.
void append_endpoints(const NameLookUpAnswer& answer, std::vector<tcp::endpoint>& endpoints) {
    for (const addrinfo* entry = answer.addresses.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
}

// The addresses to try next: those of the next answer that has some, and when that is IPv4's with
// IPv6's still to come, IPv6's before them if it comes within kResolutionDelay. Empty once every
// answer has been taken, or the look-up was given up. A failed answer goes to `failures`.
runtime::Task<std::vector<tcp::endpoint>> next_addresses(std::shared_ptr<NameLookUp> look_up,
                                                         std::vector<NameLookUpAnswer>& failures) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<tcp::endpoint> endpoints;
    while (endpoints.empty() && look_up->answers_left()) {
        co_await look_up->wait();
        std::optional<NameLookUpAnswer> answer = look_up->take();
        if (!answer) break;
        if (answer->error != 0) {
            failures.push_back(std::move(*answer));
            continue;
        }
        append_endpoints(*answer, endpoints);
        if (endpoints.empty() || answer->family != AF_INET || !look_up->answers_left()) continue;
        // An IPv6 answer that comes as the delay ends is at hand all the same.
        (void)co_await (look_up->wait() || runtime::clock().sleep(kResolutionDelay));
        std::optional<NameLookUpAnswer> ipv6 = look_up->take();
        if (!ipv6) break;
        if (ipv6->error != 0) {
            failures.push_back(std::move(*ipv6));
            break;
        }
        std::vector<tcp::endpoint> preferred;
        append_endpoints(*ipv6, preferred);
        endpoints.insert(endpoints.begin(), preferred.begin(), preferred.end());
    }
    co_return endpoints;
}

// The connection's opening steps; the halves are made once they have all succeeded. Once the
// opening has been given up nothing more is started (a connect would open a new socket), and
// nobody reads what it returns.
runtime::Task<SendResult> open_on_strand(std::shared_ptr<WebSocketConnection> c, OpeningRequest request,
                                         std::string ignored_ca_file) {
    const WebSocketUrl& url = request.url;
    if (c->abandoned) co_return support::err(std::string(kOpeningStoppedText));
    KELO_CO_TRY(look_up, NameLookUp::start(url.host, std::to_string(url.port)));
    c->look_up = look_up;

    // The addresses one by one, as a range connect would take them, but checking between two
    // attempts whether the opening was given up meanwhile; those of a family that answers later
    // once the first family's have all failed.
    auto& socket = beast::get_lowest_layer(c->ws).socket();
    std::vector<NameLookUpAnswer> failures;
    beast::error_code connect_ec = asio::error::host_not_found;
    bool tried = false;
    for (;;) {
        c->step = OpeningStep::LookUp;
        const std::vector<tcp::endpoint> endpoints = co_await next_addresses(look_up, failures);
        if (c->abandoned) co_return support::err(std::string(kOpeningStoppedText));
        if (endpoints.empty()) break;
        c->step = OpeningStep::Connect;
        tried = true;
        for (const auto& endpoint : endpoints) {
            close_tcp(*c);
            if (c->abandoned) co_return support::err(std::string(kOpeningStoppedText));
            std::tie(connect_ec) = co_await socket.async_connect(endpoint, kTuple);
            if (!connect_ec) break;
        }
        if (!connect_ec) break;
    }
    // The other family's look-up, if it is still under way, is not needed any more.
    look_up->give_up();
    c->look_up = nullptr;
    if (!tried && !failures.empty()) {
        co_return support::err(
            fmt::format("cannot resolve {}: {}", url.host, describe(look_up_error(telling_failure(failures)))));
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

    prepare_halves(c);
    auto decorate = [authorization = std::move(request.authorization)](websocket::request_type& req) {
        req.set(http::field::authorization, authorization);
    };
    c->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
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
// TCP closes; the wait for a look-up ends, and each family's look-up, which getaddrinfo cannot be
// made to give up, ends on its own thread, its answer dropped.
runtime::Task<void> abandon_on_strand(std::shared_ptr<WebSocketConnection> c) {
    c->abandoned = true;
    if (c->look_up) c->look_up->give_up();
    close_tcp(*c);
    co_return;
}

}  // namespace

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

    // Whichever comes first of the opening's end, the bound and the stop is the outcome.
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
