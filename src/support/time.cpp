/*
 * Formats UTC times as text by integer arithmetic alone, with no time zone data or locale. Each
 * public function first has split break the time point into a calendar date, the seconds of that
 * day and the leftover nanoseconds, then chooses how to write the fraction and the zone.
 */
#include "support/time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kelo::support {
namespace {

struct UtcParts {
    int year;
    unsigned month;
    unsigned day;
    std::int64_t seconds_of_day;
    std::int64_t nanoseconds;  // 0 to 999'999'999
};

UtcParts split(SystemTime t) {
    using namespace std::chrono;
    // Floor division by hand: a time before 1970 belongs to the previous day and second, and
    // the extreme time points must not overflow on the way.
    constexpr std::int64_t ns_per_day = 86'400'000'000'000;
    const std::int64_t count = time_point_cast<nanoseconds>(t).time_since_epoch().count();
    std::int64_t day_count = count / ns_per_day;
    std::int64_t in_day = count % ns_per_day;
    // C++ division rounds towards zero, so a negative remainder must borrow a day. One nanosecond
    // before 1970 gives day 0 and remainder -1, which become day -1 and 23:59:59.999999999.
    if (in_day < 0) {
        in_day += ns_per_day;
        --day_count;
    }
    const year_month_day ymd{sys_days{days{day_count}}};
    return UtcParts{
        static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()),
        static_cast<unsigned>(ymd.day()),
        in_day / 1'000'000'000,
        in_day % 1'000'000'000,
    };
}

std::string date_and_time(const UtcParts& p) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.seconds_of_day / 3600,
                       p.seconds_of_day / 60 % 60, p.seconds_of_day % 60);
}

}  // namespace

std::string log_timestamp(SystemTime t) {
    const UtcParts p = split(t);
    // Digits below a microsecond are dropped, not rounded, so the seconds never need a carry.
    return fmt::format("{}.{:06}Z", date_and_time(p), p.nanoseconds / 1000);
}

std::string record_timestamp(SystemTime t) {
    const UtcParts p = split(t);
    const std::int64_t ns = p.nanoseconds;
    if (ns == 0) return date_and_time(p) + "+00:00";
    // The coarsest unit is tried first, and zero padding keeps the place value: 5'000'000 ns is
    // written ".005".
    if (ns % 1'000'000 == 0) return fmt::format("{}.{:03}+00:00", date_and_time(p), ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format("{}.{:06}+00:00", date_and_time(p), ns / 1'000);
    return fmt::format("{}.{:09}+00:00", date_and_time(p), ns);
}

std::string utc_date(SystemTime t) {
    const UtcParts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

}  // namespace kelo::support
