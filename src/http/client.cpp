// The client's own face: its creation (libcurl's multi and share handles, the extra CA file,
// the network thread) and the two ways to send. The scheduler behind it is engine.cpp, the
// wording of its failures errors.cpp, what vouches for its peers trust.cpp, the clean-up of its
// threads network_threads.cpp.
#include "http/client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "http/engine.hpp"
#include "http/network_threads.hpp"
#include "http/trust.hpp"
#include "support/outside_text.hpp"
#include "support/text.hpp"

namespace kelo::http {

namespace {

// Idle connections kept for reuse beyond this many are closed.
constexpr long kMaxIdleConnections = 16;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// What the handles share; its end stops the network thread without waiting for it.
struct Client::Impl {
    std::shared_ptr<Engine> engine;

    ~Impl() { engine->request_stop(); }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Engine*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Engine*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
}

// A TLS failure of a client whose CA file was not read says so.
support::Result<Response, Error> with_ignored_ca_file(support::Result<Response, Error> outcome, const std::string& ignored) {
    if (!outcome && outcome.error().kind == ErrorKind::Tls && !ignored.empty()) {
        outcome.error().message += "; " + ignored;
    }
    return outcome;
}

}  // namespace

support::Result<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
    global_init_once();
    network_threads().reap();
    for (const Header& h : options.default_headers) {
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
            return support::err(fmt::format("invalid default header {}", valid_header_name(h.name) ? h.name : "name"));
        }
    }
    auto engine = std::make_shared<Engine>();
    engine->options = std::move(options);
    auto extra = extra_certificates(engine->options);
    if (!extra) return support::err(std::move(extra).error());
    if (!extra->empty()) engine->peer_trust = std::make_shared<PeerTrust>(std::move(extra).value());
    engine->share = curl_share_init();
    engine->multi = curl_multi_init();
    if (engine->share == nullptr || engine->multi == nullptr) return support::err(std::string("cannot set up libcurl"));
    // Name lookups and TLS sessions are shared by the client's transfers; its connections are
    // the multi handle's.
    curl_share_setopt(engine->share, CURLSHOPT_LOCKFUNC, &lock_share);
    curl_share_setopt(engine->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    curl_share_setopt(engine->share, CURLSHOPT_USERDATA, engine.get());
    curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // The engine lets no more transfers than this onto the multi handle; libcurl's own bound
    // (which would let a transfer's time-out run while it waits) only closes idle connections
    // to make room.
    curl_multi_setopt(engine->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
    auto impl = std::make_shared<Impl>();
    impl->engine = engine;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Engine> watched = engine;
    // The thread holds the engine until it has stopped, and ends it there.
    std::thread network([engine = std::move(engine), ended]() mutable {
        engine->run();
        engine.reset();
        ended->store(true);
    });
    network_threads().adopt(std::move(network), std::move(watched), std::move(ended));
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() = default;

runtime::Duration Client::timeout() const { return impl_->engine->options.timeout; }

std::size_t Client::active_transfers() const { return impl_->engine->active_count.load(); }

support::Result<Response, Error> Client::send_blocking(const Request& request) const {
    KELO_TRY(transfer, impl_->engine->prepare(request));
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    transfer->resume = [done] { done->set_value(); };
    impl_->engine->submit(transfer);
    finished.wait();
    return with_ignored_ca_file(std::move(transfer->outcome), impl_->engine->options.ignored_ca_file);
}

runtime::Task<support::Result<Response, Error>> Client::send(Request request) const {
    auto prepared = impl_->engine->prepare(std::move(request));
    if (!prepared) co_return support::err(std::move(prepared).error());
    std::shared_ptr<Transfer> transfer = std::move(prepared).value();
    // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a
    // full-expression with co_await twice. Each holds the client's shared state, so that the
    // client ends only once no call awaits it.
    std::function<void(std::function<void()>)> start = [impl = impl_, transfer](std::function<void()> resume) {
        transfer->resume = std::move(resume);
        impl->engine->submit(transfer);
    };
    // An aborted awaiter takes its transfer off the network thread, which closes its connection.
    std::function<void()> cancel = [impl = impl_, transfer] { impl->engine->cancel(transfer); };
    co_await runtime::await_resumption(std::move(start), std::move(cancel));
    co_return with_ignored_ca_file(std::move(transfer->outcome), impl_->engine->options.ignored_ca_file);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (support::equals_ignoring_ascii_case(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string quoted_body(std::string_view body) { return support::quoted_outside_text(body, kMaxQuotedBodyBytes); }

}  // namespace kelo::http
