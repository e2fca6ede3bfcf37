/*
 * Holds the state behind the connector client: the HTTP client with its base URL, the
 * configuration and the latest health record. It all sits in one shared Inner, whose locks let
 * requests read while changes wait their turn. An address change is checked, saved to file and
 * only then swapped in. A ping probes the connector, stores the outcome as the health record and
 * returns the latency or an error.
 */
#include "kelo_connect/client.hpp"

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "runtime/rw_lock.hpp"
#include "support/secrets.hpp"

namespace kelo::kelo_connect {

// state_lock guards state and health_lock guards health. health_interval is read without a lock,
// so it must not change after from_config has set it. Where both are needed, change_lock is taken
// before state_lock.
struct KeloConnectClient::Inner {
    runtime::AsyncRwLock state_lock;
    KeloConnectClientState state;
    runtime::AsyncRwLock health_lock;
    KeloConnectHealth health;
    runtime::Duration health_interval{};
    // Serialises address changes (file write, then swap) without holding up the readers of
    // the state while the file is written.
    runtime::AsyncRwLock change_lock;
    config::InsecureRemoteWarnings insecure_remote_warnings;
};

namespace client {

namespace {

// Any byte but the controls other than tab, and DEL.
bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    }
    return true;
}

// Does not return, which lets build_http_client use the built client right after its check.
[[noreturn]] void fatal(const char* message) {
    log::error("kelo_lib", "{}", message);
    std::fprintf(stderr, "fatal error: %s\n", message);
    std::exit(101);
}

}  // namespace

std::pair<std::string, std::shared_ptr<http::Client>> build_http_client(const KeloConnectConfig& config) {
    http::ClientOptions options;
    // A connector or proxy that echoes the request would hand the key back in its error body.
    if (config.api_key) support::hold_secret(support::Secret::ConnectorKey, *config.api_key);
    // A key with control characters such as a line break cannot stand in a header, so the client
    // is then built without the x-api-key header.
    if (config.api_key && valid_header_value(*config.api_key)) {
        options.default_headers.push_back({"x-api-key", *config.api_key});
    }
    options.timeout = config::to_duration(config.request_timeout);
    auto built = http::Client::create(std::move(options));
    if (!built) fatal("failed to build kelo-connect HTTP client");
    return {config::base_url_text(config), std::move(built).value()};
}

}  // namespace client

namespace {

// Tells only whether a key is set, never the key itself.
KeloConnectConfigView view_of(const KeloConnectConfig& config) {
    return KeloConnectConfigView{config.base_url.href(), config.api_key.has_value()};
}

}  // namespace

KeloConnectClient KeloConnectClient::create() { return from_config(KeloConnectConfig::from_env()); }

KeloConnectClient KeloConnectClient::from_config(KeloConnectConfig config) {
    auto inner = std::make_shared<Inner>();
    // The client and the interval must be taken from config before it is moved into the state
    // below.
    auto [text, http] = client::build_http_client(config);
    inner->health_interval = config::to_duration(config.health_interval);
    inner->state = KeloConnectClientState{std::move(text), std::move(http), std::move(config)};
    inner->health = health::initial_health();
    return KeloConnectClient(std::move(inner));
}

runtime::Task<KeloConnectSnapshot> KeloConnectClient::snapshot() const {
    // The coroutine holds its own reference, so Inner and its locks outlive a suspension even if
    // the client object is gone by then. Declared before the guard, it is also released after it.
    auto inner = inner_;
    auto reading = co_await inner->state_lock.read();
    // Both are read under one lock, so the text and the client belong to the same address.
    co_return KeloConnectSnapshot(inner->state.base_url_text, inner->state.http);
}

KeloConnectConfigView KeloConnectClient::config_view() const {
    auto reading = inner_->state_lock.read_blocking();
    return view_of(inner_->state.config);
}

runtime::Task<support::Result<KeloConnectConfigView, std::string>> KeloConnectClient::set_base_url(
    std::string text) const {
    auto inner = inner_;
    // A refused address returns here, before any lock is taken or anything is changed.
    KELO_CO_TRY(address, config::validate_base_url(text, inner->insecure_remote_warnings));

    // Held to the end, so two changes cannot interleave and leave the file with one address and
    // the state with the other.
    auto changing = co_await inner->change_lock.write();
    auto save = [address] { return config::save_base_url(address); };
    // Saving comes first: if it fails, the running client stays on the old address.
    KELO_CO_TRY_VOID(co_await runtime::run_blocking_result(std::move(save)));

    auto writing = co_await inner->state_lock.write();
    KeloConnectConfig& config = inner->state.config;
    config.base_url = address;
    // The key and timeout are fixed when a client is built, so the new one is made from the same
    // config with only the address changed.
    auto [base_url_text, http] = client::build_http_client(config);
    inner->state.base_url_text = std::move(base_url_text);
    inner->state.http = std::move(http);
    co_return view_of(config);
}

runtime::Duration KeloConnectClient::health_interval() const { return inner_->health_interval; }

runtime::Task<ConnectResult<SystemMetadata>> KeloConnectClient::check_health() const {
    co_return co_await with_retry(&KeloConnectClient::system_metadata);
}

runtime::Task<ConnectResult<std::uint64_t>> KeloConnectClient::ping() const {
    const auto started = runtime::clock().now();
    auto probe = co_await check_health();
    // Measured around the whole of check_health, so the latency includes whatever with_retry
    // spends on further attempts.
    const std::uint64_t latency = health::latency_ms(runtime::clock().now() - started);
    KeloConnectHealth record = health::health_from_probe(std::move(probe), latency);
    // Stored before the outcome is examined, so health() shows failed pings too.
    co_await store_health(record);
    if (record.status == HealthState::Online) co_return record.latency_ms.value_or(latency);
    // Each status other than Online becomes a network error, with an empty text if the record
    // gives no reason.
    co_return support::err(KeloConnectError::network(record.reason.value_or(std::string())));
}

runtime::Task<KeloConnectHealth> KeloConnectClient::health() const {
    auto inner = inner_;
    auto reading = co_await inner->health_lock.read();
    co_return inner->health;
}

runtime::Task<void> KeloConnectClient::store_health(const KeloConnectHealth& record) const {
    auto inner = inner_;
    auto writing = co_await inner->health_lock.write();
    inner->health = record;
}

runtime::Task<bool> KeloConnectClient::replace_health(const KeloConnectHealth& record) const {
    auto inner = inner_;
    auto writing = co_await inner->health_lock.write();
    // Compared and overwritten under the same write lock, so no other record can slip in between
    // and spoil the answer.
    const bool changed = health::is_change(inner->health, record);
    inner->health = record;
    co_return changed;
}

}  // namespace kelo::kelo_connect
