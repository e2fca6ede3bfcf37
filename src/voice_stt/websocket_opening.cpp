// The way up of a speech connection: the name look-up, TCP, TLS and the WebSocket upgrade, with
// one bound for all of it and a stop from outside. The caller waits for whichever comes first;
// the opening is then given up on its strand, which ends every step at once. A look-up inside
// getaddrinfo cannot be interrupted: each runs on a thread of its own (name_look_up.hpp), and the
// opening stops waiting for it, so nothing waits for that look-up and no later one waits behind
// it. The connection attempts begin with the first addresses at hand (the answer across families
// where it comes within kResolutionDelay of the first family's, else the families' own, IPv6
// first where both come within it), the two families taking turns, and take in the addresses of
// a family that answers later.

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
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

// The failure to name when no answer has an address: one that got no answer (the resolver's
// "try again", a failure of the system's) says more than another's "no such name".
const NameLookUpAnswer& telling_failure(const std::vector<NameLookUpAnswer>& failures) {
    for (const auto& failure : failures) {
        if (failure.error != EAI_NONAME && failure.error != EAI_NODATA) return failure;
    }
    return failures.front();
}

// The addresses not tried yet, a list for each family in the order its answer gave them. The next
// attempt takes the family the last one did not, IPv6 first (RFC 8305, section 4); an address
// seen before is not taken again.
class AddressesToTry {
public:
    // Takes in the answer's TCP addresses that are new; says whether there were any.
    bool add(const NameLookUpAnswer& answer) {
        bool added = false;
        for (const addrinfo* entry = answer.addresses.get(); entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
            tcp::endpoint endpoint;
            if (entry->ai_addrlen > endpoint.capacity()) continue;
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            if (std::find(seen_.begin(), seen_.end(), endpoint) != seen_.end()) continue;
            seen_.push_back(endpoint);
            (endpoint.address().is_v6() ? ipv6_ : ipv4_).push_back(endpoint);
            added = true;
        }
        return added;
    }

    bool empty() const { return ipv6_.empty() && ipv4_.empty(); }

    tcp::endpoint next() {
        const bool ipv6 = ipv4_.empty() || (!last_was_ipv6_ && !ipv6_.empty());
        std::deque<tcp::endpoint>& family = ipv6 ? ipv6_ : ipv4_;
        tcp::endpoint endpoint = family.front();
        family.pop_front();
        last_was_ipv6_ = ipv6;
        return endpoint;
    }

private:
    std::deque<tcp::endpoint> ipv6_;
    std::deque<tcp::endpoint> ipv4_;
    std::vector<tcp::endpoint> seen_;
    bool last_was_ipv6_ = false;
};

// The first addresses to try. The first family to answer with addresses waits up to
// kResolutionDelay for the answer across families, which is taken in place of the families' (a
// name that the hosts file holds for one family only is answered from it for both), and, when
// that family is IPv4, for IPv6's too. Returns with `to_try` empty once no answer is left, and
// `whole` set when the answer across families was taken. A failed answer goes to `failures`.
runtime::Task<void> first_addresses(NameLookUp& look_up, AddressesToTry& to_try, bool& whole,
                                    std::vector<NameLookUpAnswer>& failures) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<runtime::SteadyTime> delay_ends;
    while (look_up.answers_left()) {
        if (!delay_ends) {
            co_await look_up.wait();
        } else {
            const runtime::Duration left = *delay_ends - runtime::clock().now();
            if (left <= runtime::Duration::zero() || (!look_up.awaits(AF_UNSPEC) && !look_up.awaits(AF_INET6))) break;
            // An answer that comes as the delay ends is at hand all the same.
            (void)co_await (look_up.wait() || runtime::clock().sleep(left));
        }
        std::optional<NameLookUpAnswer> answer = look_up.take();
        if (!answer) break;
        if (answer->error != 0) {
            failures.push_back(std::move(*answer));
            continue;
        }
        if (answer->family == AF_UNSPEC) {
            AddressesToTry system;
            if (!system.add(*answer)) continue;
            to_try = std::move(system);
            whole = true;
            co_return;
        }
        if (to_try.add(*answer) && !delay_ends) delay_ends = runtime::clock().now() + kResolutionDelay;
    }
}

struct AttemptEnd {
    std::size_t index = 0;  // in WebSocketConnection::attempts
    beast::error_code ec;
};
// The attempts that have ended, on the strand, and a bell rung for each. A wait for the bell that
// loses a race with another (an answer, the attempt delay) may swallow a ring, never an end.
struct AttemptEnds {
    std::deque<AttemptEnd> ended;
    runtime::Queue<std::monostate> bell{1};
};

// A connect to `endpoint` on a socket of its own, under way from now on (the opening's strand
// gives nobody the chance to close it before it begins); its end goes to `ends`.
void begin_attempt(WebSocketConnection& c, const tcp::endpoint& endpoint, const std::shared_ptr<AttemptEnds>& ends) {
    const std::size_t index = c.attempts.size();
    auto socket = std::make_shared<tcp::socket>(c.strand);
    c.attempts.push_back(socket);
    {
        std::lock_guard lock(c.tried_mutex);
        c.tried.push_back(endpoint);
    }
    socket->async_connect(endpoint, [socket, index, ends](const beast::error_code& ec) {
        ends->ended.push_back({index, ec});
        (void)ends->bell.try_push(std::monostate{});
    });
}

void close_attempts(WebSocketConnection& c) {
    beast::error_code ignored;
    for (const auto& socket : c.attempts) socket->close(ignored);
    c.attempts.clear();
}

// Connects the connection's socket to the first address that takes it (RFC 8305, section 5):
// attempts begun one after another, the next kConnectionAttemptDelay after the last began while
// none has connected, or at once when one fails, and left under way side by side; the first to
// connect is used and every other is closed. The addresses of answers that come meanwhile join
// those to try, unless the answer across families was taken (`whole`). Returns the last
// failure when every address failed and no answer is left; operation_aborted once the opening
// has been given up.
runtime::Task<beast::error_code> race_attempts(std::shared_ptr<WebSocketConnection> c, NameLookUp& look_up,
                                               AddressesToTry& to_try, bool whole,
                                               std::vector<NameLookUpAnswer>& failures) {
    using namespace asio::experimental::awaitable_operators;
    auto ends = std::make_shared<AttemptEnds>();
    std::size_t under_way = 0;
    bool begin_now = true;
    runtime::SteadyTime next_due{};
    beast::error_code last_failure = asio::error::host_not_found;
    for (;;) {
        if (c->abandoned) co_return asio::error::operation_aborted;
        if (!to_try.empty() && (begin_now || under_way == 0 || runtime::clock().now() >= next_due)) {
            c->step = OpeningStep::Connect;
            begin_attempt(*c, to_try.next(), ends);
            ++under_way;
            begin_now = false;
            next_due = runtime::clock().now() + kConnectionAttemptDelay;
            continue;
        }
        const bool answers = look_up.answers_left();
        if (under_way == 0 && !answers) co_return last_failure;
        c->step = under_way == 0 ? OpeningStep::LookUp : OpeningStep::Connect;

        if (ends->ended.empty()) {
            // Whichever comes first: an attempt's end, an answer, the next attempt's turn.
            const runtime::Duration due_in = next_due - runtime::clock().now();
            if (under_way == 0) {
                co_await look_up.wait();
            } else if (answers && !to_try.empty()) {
                (void)co_await (ends->bell.pop() || look_up.wait() || runtime::clock().sleep(due_in));
            } else if (answers) {
                (void)co_await (ends->bell.pop() || look_up.wait());
            } else if (!to_try.empty()) {
                (void)co_await (ends->bell.pop() || runtime::clock().sleep(due_in));
            } else {
                (void)co_await ends->bell.pop();
            }
        }
        if (c->abandoned) co_return asio::error::operation_aborted;
        if (std::optional<NameLookUpAnswer> answer = look_up.take()) {
            if (answer->error != 0) {
                failures.push_back(std::move(*answer));
            } else if (!whole) {
                (void)to_try.add(*answer);
            }
        }
        if (ends->ended.empty()) continue;
        const AttemptEnd ended = ends->ended.front();
        ends->ended.pop_front();
        const std::shared_ptr<tcp::socket> socket = c->attempts[ended.index];
        if (!ended.ec) {
            beast::get_lowest_layer(c->ws).socket() = std::move(*socket);
            close_attempts(*c);
            co_return beast::error_code{};
        }
        beast::error_code ignored;
        socket->close(ignored);
        --under_way;
        last_failure = ended.ec;
        begin_now = true;
    }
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

    std::vector<NameLookUpAnswer> failures;
    AddressesToTry to_try;
    bool whole = false;
    co_await first_addresses(*look_up, to_try, whole, failures);
    if (c->abandoned) co_return support::err(std::string(kOpeningStoppedText));
    // The families' answers are not needed once the answer across families is taken.
    if (whole) look_up->give_up();
    const bool tried = !to_try.empty();
    beast::error_code connect_ec = asio::error::host_not_found;
    if (tried) connect_ec = co_await race_attempts(c, *look_up, to_try, whole, failures);
    if (c->abandoned) co_return support::err(std::string(kOpeningStoppedText));
    // A look-up still under way is not needed any more.
    look_up->give_up();
    c->look_up = nullptr;
    if (!tried && !failures.empty()) {
        co_return support::err(
            fmt::format("cannot resolve {}: {}", url.host, describe(look_up_error(telling_failure(failures)))));
    }
    if (connect_ec) co_return support::err(fmt::format("cannot connect to {}: {}", url.authority, describe(connect_ec)));
    auto& socket = beast::get_lowest_layer(c->ws).socket();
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

// " (addresses tried: 2001:db8::1, 192.0.2.1)", the first kMaxAddressesNamed of them.
std::string describe_tried(WebSocketConnection& c) {
    std::vector<std::string> named;
    std::size_t more = 0;
    {
        std::lock_guard lock(c.tried_mutex);
        for (const auto& endpoint : c.tried) {
            if (named.size() == kMaxAddressesNamed) {
                ++more;
                continue;
            }
            named.push_back(endpoint.address().to_string());
        }
    }
    if (named.empty()) return {};
    std::string text = fmt::format(" (addresses tried: {}", fmt::join(named, ", "));
    if (more != 0) text += fmt::format(" and {} more", more);
    return text + ")";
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
    const OpeningStep step = c->step.load();
    std::string failure = fmt::format("{} got no answer within {}", step_text(step), describe_bound(bound));
    if (step == OpeningStep::Connect) failure += describe_tried(*c);
    (void)outcome->try_push(support::err(std::move(failure)));
}

// On the strand, once the opening has failed, run out of time or been stopped: nothing more of
// it starts, and what it waits for ends now. A connect, the TLS handshake and the upgrade fail as
// TCP closes; the wait for a look-up ends, and each family's look-up, which getaddrinfo cannot be
// made to give up, ends on its own thread, its answer dropped.
runtime::Task<void> abandon_on_strand(std::shared_ptr<WebSocketConnection> c) {
    c->abandoned = true;
    if (c->look_up) c->look_up->give_up();
    close_attempts(*c);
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
        co_await asio::co_spawn(c->strand, abandon_on_strand(c), uncancelled());
        co_return support::err(std::move(first).error());
    }
    co_return WebSocketHalves{WebSocketSender(c), WebSocketReceiver(c)};
}

}  // namespace kelo::voice_stt
