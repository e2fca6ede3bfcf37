/*
 * Checks search arguments before a request is made and turns them into the query to send.
 * parse_date and is_time_of_day walk the text with one shared position, which digits and literal
 * advance, and accept it only when the whole text is used up. check_search first checks each
 * argument alone, then fills the missing range bounds from the date and checks the resulting
 * range. The first failed check returns its error, so the order of the checks decides which
 * message the user sees.
 */
#include "kelo_connect/validation.hpp"

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kelo::kelo_connect::validation {
namespace {

std::string date_format_error(std::string_view key) {
    return fmt::format("'{}' must be YYYY-MM-DD (e.g. 2026-05-28)", key);
}

// One to `max_digits` ASCII digits at `text[at]`, advancing `at`.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t min_digits, std::size_t max_digits) {
    // Cannot overflow, as the callers ask for at most four digits. A digit past the maximum is
    // left unread for the caller's next check to meet.
    int value = 0;
    std::size_t count = 0;
    while (at < text.size() && count < max_digits && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++count;
    }
    if (count < min_digits) return std::nullopt;
    return value;
}

bool literal(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// Checks a trimmed date argument; nothing when it reads.
std::optional<KeloConnectError> check_date(std::string_view key, const std::optional<std::string>& value) {
    // An argument left out passes, but a blank one is an error here, unlike in
    // validate_date_range, which takes it as no bound.
    if (!value) return std::nullopt;
    if (parse_date(support::trim_unicode_whitespace(*value))) return std::nullopt;
    return KeloConnectError::validation(date_format_error(key));
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view text) {
    std::size_t at = 0;
    const auto y = digits(text, at, 4, 4);
    if (!y || !literal(text, at, '-')) return std::nullopt;
    const auto m = digits(text, at, 1, 2);
    if (!m || !literal(text, at, '-')) return std::nullopt;
    const auto d = digits(text, at, 1, 2);
    // The end test refuses leftovers: in "2026-05-281" the day reads as 28 and the last "1"
    // remains. One-digit months and days do read, so "2026-5-8" is a date.
    if (!d || at != text.size()) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // The digits alone let through a month 13 or a 30 February; ok() knows the calendar, leap
    // years included.
    if (!day.ok()) return std::nullopt;
    // Days since 1970-01-01, which is 0 itself; earlier dates are negative, so failure is the
    // empty optional and not a special number.
    return std::chrono::sys_days(day).time_since_epoch().count();
}

// Takes one or two digits for each part, so "9:5:0" passes, while "24:00:00" fails on the hour and
// "09:15" on the missing seconds.
bool is_time_of_day(std::string_view text) {
    std::size_t at = 0;
    const auto h = digits(text, at, 1, 2);
    if (!h || *h > 23 || !literal(text, at, ':')) return false;
    const auto m = digits(text, at, 1, 2);
    if (!m || *m > 59 || !literal(text, at, ':')) return false;
    const auto s = digits(text, at, 1, 2);
    return s && *s <= 59 && at == text.size();
}

support::Result<void, KeloConnectError> validate_provider_code(std::string_view code) {
    // Compiled once, on the first check; a function-local static is initialised exactly once
    // even when several searches start together.
    static const std::regex provider_code_regex("^[A-Za-z0-9._-]{1,32}$");
    if (std::regex_match(code.begin(), code.end(), provider_code_regex)) return {};
    return support::err(KeloConnectError::validation("provider code must be 1-32 alphanumeric characters (._- allowed)"));
}

support::Result<void, KeloConnectError> validate_date_range(const std::optional<std::string>& from,
                                                            const std::optional<std::string>& to,
                                                            std::int64_t max_span_days) {
    // Gives three outcomes: an error for text that is no date, an empty optional for a missing or
    // blank bound, and otherwise the day number.
    const auto bound = [](std::string_view key, const std::optional<std::string>& value)
        -> support::Result<std::optional<std::int64_t>, KeloConnectError> {
        if (!value) return std::optional<std::int64_t>{};
        const std::string_view trimmed = support::trim_unicode_whitespace(*value);
        if (trimmed.empty()) return std::optional<std::int64_t>{};
        const auto day = parse_date(trimmed);
        if (!day) return support::err(KeloConnectError::validation(date_format_error(key)));
        return day;
    };
    KELO_TRY(first, bound("from", from));
    KELO_TRY(last, bound("to", to));
    // With one side open there is neither an order nor a span to check.
    if (!first || !last) return {};
    if (*last < *first) return support::err(KeloConnectError::validation("'to' must be on or after 'from'"));
    // The difference leaves out one end: from 1 May to 31 May is 30, so a limit of 30 still allows
    // that range of 31 calendar days.
    if (*last - *first > max_span_days) {
        return support::err(KeloConnectError::validation(fmt::format("date range must not exceed {} days", max_span_days)));
    }
    return {};
}

ConnectResult<AppointmentSearchQuery> check_search(const AppointmentSearchArgs& args) {
    const std::int32_t limit = args.limit.value_or(kSearchDefaultLimit);
    if (limit < 1 || limit > kSearchMaxLimit) {
        return support::err(KeloConnectError::validation(fmt::format("limit must be between 1 and {}", kSearchMaxLimit)));
    }
    if (auto e = check_date("date", args.date)) return support::err(std::move(*e));
    if (args.time && !is_time_of_day(support::trim_unicode_whitespace(*args.time))) {
        return support::err(KeloConnectError::validation("'time' must be HH:mm:ss (e.g. 09:15:00)"));
    }
    if (auto e = check_date("from", args.from)) return support::err(std::move(*e));
    if (auto e = check_date("to", args.to)) return support::err(std::move(*e));

    AppointmentSearchQuery query;
    query.date = args.date;
    query.time = args.time;
    // A date alone gives a range of that one day, with a span of 0. With "from" 2026-05-01 and the
    // date 2026-05-28 the range ends on the 28th, a span of 27. Without a date, a missing bound
    // stays open.
    query.from = args.from ? args.from : args.date;
    query.to = args.to ? args.to : args.date;
    query.provider = args.provider;
    query.status = args.status;
    query.limit = limit;
    // The range that goes out: a bound left out has been filled from the date.
    KELO_TRY_VOID(validate_date_range(query.from, query.to, kSearchMaxSpanDays));
    if (args.provider) KELO_TRY_VOID(validate_provider_code(*args.provider));
    return query;
}

}  // namespace kelo::kelo_connect::validation
