/*
 * Formats fixed instants as log timestamps, record timestamps and UTC dates and compares the exact
 * text. Most instants come from one base second plus a fraction, so a row varies only in the
 * digits after the point.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

namespace kelo::support {
namespace {

using namespace std::chrono;

// 2026-01-31T08:15:02 UTC
SystemTime at(nanoseconds fraction) {
    return SystemTime{sys_days{2026y / January / 31} + hours(8) + minutes(15) + seconds(2) + fraction};
}

TEST(TimeTest, LogTimestampAlwaysHasSixDigitsAndZ) {
    // Digits past the microsecond are cut off, not rounded: 123456789 ns gives .123456, and 999 ns
    // gives .000000.
    EXPECT_EQ(log_timestamp(at(nanoseconds(123'456'789))), "2026-01-31T08:15:02.123456Z");
    EXPECT_EQ(log_timestamp(at(nanoseconds(0))), "2026-01-31T08:15:02.000000Z");
    EXPECT_EQ(log_timestamp(at(nanoseconds(999))), "2026-01-31T08:15:02.000000Z");
}

TEST(TimeTest, RecordTimestampUsesTheFewestExactFractionDigits) {
    struct Case {
        nanoseconds fraction;
        const char* expected;
    };
    // The fraction has 0, 3, 6 or 9 digits, the first that loses nothing: 120 ms is .120, not .12,
    // and 120001 us needs six.
    const Case cases[] = {
        {nanoseconds(0), "2026-01-31T08:15:02+00:00"},
        {milliseconds(120), "2026-01-31T08:15:02.120+00:00"},
        {milliseconds(1), "2026-01-31T08:15:02.001+00:00"},
        {microseconds(123'456), "2026-01-31T08:15:02.123456+00:00"},
        {microseconds(120'001), "2026-01-31T08:15:02.120001+00:00"},
        {nanoseconds(123'456'789), "2026-01-31T08:15:02.123456789+00:00"},
        {nanoseconds(1), "2026-01-31T08:15:02.000000001+00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(record_timestamp(at(c.fraction)), c.expected) << c.expected;
}

TEST(TimeTest, UtcDateAndDayBoundaries) {
    EXPECT_EQ(utc_date(at(nanoseconds(0))), "2026-01-31");
    const SystemTime midnight{sys_days{2026y / February / 1}};
    // Rounding this last nanosecond up would carry it into the next day.
    EXPECT_EQ(utc_date(midnight - nanoseconds(1)), "2026-01-31");
    EXPECT_EQ(utc_date(midnight), "2026-02-01");
    EXPECT_EQ(log_timestamp(midnight - nanoseconds(1)), "2026-01-31T23:59:59.999999Z");
}

TEST(TimeTest, TimesBefore1970CountBackwards) {
    // One millisecond before the epoch is second -1 plus 999 ms; division that truncates towards
    // zero would put it in 1970.
    const SystemTime just_before_epoch = SystemTime{} - milliseconds(1);
    EXPECT_EQ(utc_date(just_before_epoch), "1969-12-31");
    EXPECT_EQ(log_timestamp(just_before_epoch), "1969-12-31T23:59:59.999000Z");
    EXPECT_EQ(record_timestamp(just_before_epoch), "1969-12-31T23:59:59.999+00:00");
}

TEST(TimeTest, ExtremeTimePointsDoNotCrash) {
    // Only a non-empty result is asked for, as the ends of the range depend on the clock's tick.
    EXPECT_FALSE(utc_date(SystemTime::max()).empty());
    EXPECT_FALSE(record_timestamp(SystemTime::min()).empty());
}

}  // namespace
}  // namespace kelo::support
