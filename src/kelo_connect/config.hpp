// Which connector the client talks to, and how: the address (saved settings file, else
// KELO_CONNECT_URL, else http://localhost:5088), the API key, the request time-out and the
// health interval, all decided once at start-up. Every address, wherever it comes from, passes
// validate_base_url and is kept in its normalised form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/log_budget.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace kelo::kelo_connect {

// Whole seconds, as the environment gives them (up to the unsigned 64-bit maximum).
using Seconds = std::chrono::duration<std::uint64_t>;

struct KeloConnectConfig {
    support::url::Url base_url;          // http or https with a host, normalised
    std::optional<std::string> api_key;  // trimmed, never empty
    Seconds request_timeout{120};
    Seconds health_interval{15};

    // Reads the settings file and the four variables (once, at start-up). Cannot fail.
    static KeloConnectConfig from_env();
};

// The reply of "kelo_connect_get_config" and "kelo_connect_set_base_url".
struct KeloConnectConfigView {
    std::string base_url;  // canonical text, so an address without a path ends in "/"
    bool api_key_configured = false;

    nlohmann::ordered_json to_json() const;  // {"baseUrl", "apiKeyConfigured"}
};

namespace config {

inline constexpr std::string_view kTarget = "kelo_lib::kelo_connect::config";
inline constexpr std::string_view kDefaultBaseUrl = "http://localhost:5088";
inline constexpr std::string_view kSettingsFileName = "kelo-connect-settings.json";
// The largest settings file read back: room for any address "kelo_connect_set_base_url" accepts
// (an IPC line holds at most 16 MiB, which percent-encoding can make three times as long).
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024 * 1024;

// APPDATA/kelo/kelo-connect-settings.json, with "." for an unset (or not UTF-8) APPDATA.
std::filesystem::path settings_file_path();

// The validated address of the settings file; nothing for a missing, unreadable or malformed
// file, a missing or null baseUrl, or an address that fails validation, none of which is
// logged. Nothing too for a file that someone other than the user running the program (or
// root) could have written (another user's, or one its group or others may write), with one
// warning that names the file and why.
std::optional<support::url::Url> load_saved_base_url();

// Writes the settings file (its folder created first, private to the user) with the normalised
// address. The file is written to a temporary file beside it and renamed over it, so a crash
// never leaves half a file. The error is the system's own description of what failed.
support::Result<void, std::string> save_base_url(const support::url::Url& url);

// The insecure-remote warnings of one owner, kept together within a budget of their own as large
// as the one of the IPC host's clients: the connector's client holds one, since its clients may
// set the address again and again, as long as they like.
class InsecureRemoteWarnings {
public:
    InsecureRemoteWarnings();

    // Whether a line of `bytes` is written now, and what was left out before it.
    framework::LogByteBudget::Decision offer(std::size_t bytes);

private:
    std::mutex mutex_;
    framework::LogByteBudget budget_;
};

// Trims the text, puts "http://" in front when it has no "://", parses it and checks it: the
// normalised URL, or "URL is required", "Invalid URL: {}", "URL must use http:// or https://",
// "URL must include a host (e.g. localhost or 192.168.1.10)", "URL must not include a user name
// or password". May log the insecure-remote warning, within the budget of `warnings` (of its
// own without them).
support::Result<support::url::Url, std::string> validate_base_url(std::string_view text);
support::Result<support::url::Url, std::string> validate_base_url(std::string_view text,
                                                                  InsecureRemoteWarnings& warnings);

// The URL with every trailing "/" of its canonical text removed, where the result still parses
// ("http://h/" stays, since its empty path is written "/" again).
support::url::Url normalize_base_url(const support::url::Url& url);

// The canonical text of the configuration's address without trailing "/" characters.
std::string base_url_text(const KeloConnectConfig& config);

// One WARN record for plain http to a host other than localhost, 127.0.0.1 and [::1], within the
// budget of `warnings` (of its own without them).
void warn_if_insecure_remote(const support::url::Url& url);
void warn_if_insecure_remote(const support::url::Url& url, InsecureRemoteWarnings& warnings);

// An optional "+" and one or more ASCII digits, within 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_whole_seconds(std::string_view text);

// The seconds as a runtime duration, saturating at its largest value.
runtime::Duration to_duration(Seconds seconds);

}  // namespace config
}  // namespace kelo::kelo_connect
