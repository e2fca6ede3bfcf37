// The appointment search's argument checks, made before any request goes to the connector so
// that a bad query is refused locally with a precise message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelo_connect/error.hpp"

namespace kelo::kelo_connect::validation {

inline constexpr std::int32_t kSearchDefaultLimit = 50;
inline constexpr std::int32_t kSearchMaxLimit = 200;
inline constexpr std::int64_t kSearchMaxSpanDays = 30;

// The search's arguments as the web interface sent them.
struct AppointmentSearchArgs {
    std::optional<std::string> date = std::nullopt;
    std::optional<std::string> from = std::nullopt;
    std::optional<std::string> to = std::nullopt;
    std::optional<std::string> time = std::nullopt;
    std::optional<std::string> provider = std::nullopt;
    std::optional<std::int32_t> status = std::nullopt;
    std::optional<std::int32_t> limit = std::nullopt;
};

// What a checked search sends: every text exactly as received (the checks trim only to read),
// from and to falling back to the date, and the effective limit.
struct AppointmentSearchQuery {
    std::optional<std::string> date = std::nullopt;
    std::optional<std::string> time = std::nullopt;
    std::optional<std::string> from = std::nullopt;
    std::optional<std::string> to = std::nullopt;
    std::optional<std::string> provider = std::nullopt;
    std::optional<std::int32_t> status = std::nullopt;
    std::int32_t limit = kSearchDefaultLimit;

    friend bool operator==(const AppointmentSearchQuery&, const AppointmentSearchQuery&) = default;
};

// Runs the search's checks in their order (limit, date, time, from, to, the range, the
// provider code), stopping at the first failure; status is not checked. The range checked is the
// one sent, with a missing bound taken from the date.
ConnectResult<AppointmentSearchQuery> check_search(const AppointmentSearchArgs& args);

// Succeeds when the text, untrimmed, matches "^[A-Za-z0-9._-]{1,32}$".
support::Result<void, KeloConnectError> validate_provider_code(std::string_view code);

// Bounds given as texts (trimmed to read; blank counts as not given). With both given, `to`
// must not be earlier than `from` and the span must not exceed `max_span_days` whole days.
support::Result<void, KeloConnectError> validate_date_range(const std::optional<std::string>& from,
                                                            const std::optional<std::string>& to,
                                                            std::int64_t max_span_days);

// A calendar date in the form "%Y-%m-%d", as days since 1970-01-01; nothing when the text is
// not one (2026-02-30 included).
std::optional<std::int64_t> parse_date(std::string_view text);
// A time of day in the form "%H:%M:%S".
bool is_time_of_day(std::string_view text);

}  // namespace kelo::kelo_connect::validation
