/*
 * Settles which connector address, key and durations the program uses, and checks, saves and
 * reloads an address changed later. Address text, whether from the environment, the settings file
 * or a caller, goes through validate_base_url, which ends in normalize_base_url; save_base_url
 * writes that form and load_saved_base_url puts it through the same checks on the way back. A bad
 * setting leads to the next source or a fallback, while a failed check or save is returned as
 * text. The only state kept between calls is the log budget in InsecureRemoteWarnings, which its
 * owner passes in.
 */
#include "kelo_connect/config.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "framework/ipc_host.hpp"
#include "framework/log_budget.hpp"
#include "framework/log_text.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "support/json_reader.hpp"
#include "support/own_file.hpp"
#include "support/text.hpp"
#include "support/user_folders.hpp"
#include "support/utf.hpp"

namespace kelo::kelo_connect {

namespace url = support::url;

namespace {

struct KeloConnectSettingsFile {
    std::optional<std::string> base_url;
};

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    // The pointer belongs to the environment, so the text is copied out at once. A variable set to
    // nothing gives an empty string, not nullopt.
    const char* value = std::getenv(name);
    if (value == nullptr || !support::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

Seconds seconds_from_env(const char* name, std::uint64_t fallback) {
    const auto text = env_text(name);
    if (!text) return Seconds(fallback);
    // A value that does not parse, such as "15s", gives the fallback without a word; "0" does
    // parse and gives zero seconds.
    return Seconds(config::parse_whole_seconds(*text).value_or(fallback));
}

}  // namespace

nlohmann::ordered_json KeloConnectConfigView::to_json() const {
    nlohmann::ordered_json out;
    out["baseUrl"] = base_url;
    out["apiKeyConfigured"] = api_key_configured;
    return out;
}

KeloConnectConfig KeloConnectConfig::from_env() {
    KeloConnectConfig config;
    // The saved address wins, and KELO_CONNECT_URL is not even read when there is one. An invalid
    // variable falls through to the default instead of stopping start-up.
    std::optional<url::Url> chosen = config::load_saved_base_url();
    if (!chosen) {
        if (auto env = env_text("KELO_CONNECT_URL")) {
            if (auto valid = config::validate_base_url(*env)) chosen = std::move(valid).value();
        }
    }
    // The result is unwrapped unchecked, so kDefaultBaseUrl must remain a URL that parses.
    if (!chosen) chosen = std::move(url::parse(config::kDefaultBaseUrl)).value();
    config.base_url = config::normalize_base_url(*chosen);
    config::warn_if_insecure_remote(config.base_url);

    if (auto key = env_text("KELO_CONNECT_API_KEY")) {
        // The view points into *key and is copied before that goes away. A key of whitespace alone
        // counts as unset.
        const std::string_view trimmed = support::trim_unicode_whitespace(*key);
        if (!trimmed.empty()) config.api_key = std::string(trimmed);
    }
    config.request_timeout = seconds_from_env("KELO_CONNECT_REQUEST_TIMEOUT_SECS", 120);
    config.health_interval = seconds_from_env("KELO_CONNECT_HEALTH_INTERVAL_SECS", 15);
    return config;
}

namespace config {

std::filesystem::path settings_file_path() {
    const auto appdata = support::folder_variable(env_text("APPDATA"));
    const std::filesystem::path root = appdata ? std::filesystem::path(*appdata) : std::filesystem::path(".");
    return root / "kelo" / kSettingsFileName;
}

std::optional<url::Url> load_saved_base_url() {
    // The saved address receives the connector's key: only a file of the user's own (or root's)
    // is taken.
    const auto path = settings_file_path();
    const auto read = support::read_own_file(path, kMaxSettingsFileBytes, support::Writers::this_user);
    if (!read) {
        if (support::is_refused_for_its_writers(read.error())) {
            log::warn(kTarget, "Ignoring connector settings file {}: {}", path.string(), support::reason_with_mend(read.error(), path));
        }
        return std::nullopt;
    }
    const std::string& text = *read;
    if (!support::is_valid_utf8(text)) return std::nullopt;
    // Built on the first call and reused. The key is optional to the reader, so a file without it
    // still reads and is turned away by the base_url test below.
    static const auto reader = support::json_read::Record<KeloConnectSettingsFile>("struct KeloConnectSettingsFile")
                                   .optional("baseUrl", &KeloConnectSettingsFile::base_url);
    auto file = support::json_read::read_text(text, reader);
    if (!file || !file->base_url) return std::nullopt;
    auto valid = validate_base_url(*file->base_url);
    if (!valid) return std::nullopt;
    return std::move(valid).value();
}

support::Result<void, std::string> save_base_url(const url::Url& address) {
    const auto path = settings_file_path();
    if (auto created = support::create_private_folders(path.parent_path()); !created) {
        return support::err(created.error().message());
    }
    const std::string canonical = normalize_base_url(address).href();
    const std::string text = "{\n  \"baseUrl\": " + nlohmann::json(canonical).dump() + "\n}";
    if (auto written = support::replace_own_file(path, text); !written) return support::err(written.error().message());
    return {};
}

support::Result<url::Url, std::string> validate_base_url(std::string_view text) {
    InsecureRemoteWarnings alone;
    return validate_base_url(text, alone);
}

support::Result<url::Url, std::string> validate_base_url(std::string_view text, InsecureRemoteWarnings& warnings) {
    const std::string_view trimmed = support::trim_unicode_whitespace(text);
    if (trimmed.empty()) return support::err(std::string("URL is required"));
    const std::string candidate =
        trimmed.find("://") == std::string_view::npos ? "http://" + std::string(trimmed) : std::string(trimmed);
    auto parsed = url::parse(candidate);
    if (!parsed) return support::err(fmt::format("Invalid URL: {}", url::describe(parsed.error())));
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return support::err(std::string("URL must use http:// or https://"));
    }
    const auto host = parsed->host();
    if (!host || host->empty()) return support::err(std::string("URL must include a host (e.g. localhost or 192.168.1.10)"));
    // A password would otherwise be stored in the settings file, shown and logged.
    if (parsed->has_credentials()) return support::err(std::string("URL must not include a user name or password"));
    // Comes after the checks, so a refused address logs nothing and one with a password does not
    // reach the log from here.
    warn_if_insecure_remote(*parsed, warnings);
    return normalize_base_url(*parsed);
}

url::Url normalize_base_url(const url::Url& address) {
    const std::string canonical = address.href();
    std::string_view shortened = canonical;
    while (!shortened.empty() && shortened.back() == '/') shortened.remove_suffix(1);
    if (shortened.size() == canonical.size()) return address;
    auto reparsed = url::parse(shortened);
    if (!reparsed) return address;
    return std::move(reparsed).value();
}

std::string base_url_text(const KeloConnectConfig& config) {
    std::string text = config.base_url.href();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

InsecureRemoteWarnings::InsecureRemoteWarnings()
    : budget_(framework::kClientLogBytesPerSecond, framework::kClientLogBurstBytes, framework::kClientLogSummaryInterval) {}

framework::LogByteBudget::Decision InsecureRemoteWarnings::offer(std::size_t bytes) {
    // The clock is read under the lock, so that concurrent callers hand their times to the budget
    // in order.
    std::lock_guard lock(mutex_);
    return budget_.offer(runtime::clock().now(), bytes);
}

void warn_if_insecure_remote(const url::Url& address) {
    InsecureRemoteWarnings alone;
    warn_if_insecure_remote(address, alone);
}

// The address is cut as every client text in the log.
void warn_if_insecure_remote(const url::Url& address, InsecureRemoteWarnings& warnings) {
    if (address.scheme() != "http") return;
    const auto host = address.host().value_or(std::string());
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return;
    // Tested before the budget is asked, so a warning that is switched off uses none of it.
    if (!log::enabled(log::Level::Warn, kTarget)) return;
    constexpr std::string_view kWarning =
        "Kelo Connect base URL uses http:// in a release build; prefer https:// for remote connectors";
    std::string url = framework::cut_for_log(address.href());
    const auto decision = warnings.offer(kWarning.size() + url.size());
    // The count of dropped lines goes out ahead of this warning, and does so even when this
    // warning is itself held back.
    if (decision.left_out.lines > 0) {
        log::warn(kTarget, "IPC clients caused {} more log lines ({} bytes) that were not logged", decision.left_out.lines,
                  decision.left_out.bytes);
    }
    if (decision.write) log::event(log::Level::Warn, kTarget, kWarning, {{"url", std::move(url)}});
}

std::optional<std::uint64_t> parse_whole_seconds(std::string_view text) {
    // One sign only: "+15" gives 15, while "++15" fails in the loop and a lone "+" at the next
    // test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // "120" builds up as 1, 12, 120. For "18446744073709551616" the last multiplication still
        // fits, at 18446744073709551610, and adding 6 overflows, so the result is nothing and not
        // a wrapped number.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

runtime::Duration to_duration(Seconds seconds) {
    return runtime::saturating_duration<std::chrono::seconds>(seconds.count());
}

}  // namespace config
}  // namespace kelo::kelo_connect
