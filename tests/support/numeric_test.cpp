/*
 * Checks the numeric helpers where plain C++ conversion or arithmetic would be undefined, wrap or
 * lose its sign. Tables and single expectations feed in values on, just inside and just past a
 * type's limits, and expect the nearest representable result. NaN has no nearest value and must
 * become 0. The last test carries the same clamping over to steady-clock deadlines.
 */
#include "support/numeric.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelo::support {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, FloatToIntegerTruncatesAndSaturates) {
    struct Case {
        const char* name;
        double in;
        std::int64_t i32;
        std::uint64_t u8;
    };
    const Case cases[] = {
        {"truncates_up", 3.9, 3, 3},
        {"truncates_toward_zero", -3.9, -3, 0},
        {"negative_fraction_is_zero_unsigned", -0.9, 0, 0},
        {"nan", kNaN, 0, 0},
        {"plus_inf", kInf, INT32_MAX, 255},
        {"minus_inf", -kInf, INT32_MIN, 0},
        {"just_above_i32", 2147483648.0, INT32_MAX, 255},
        {"i32_max_exact", 2147483647.0, INT32_MAX, 255},
        {"i32_min_exact", -2147483648.0, INT32_MIN, 0},
        {"u8_top", 255.99, 255, 255},
        {"u8_above", 256.0, 256, 255},
    };
    // Each input goes through both targets, so one row can fit one and clamp in the other: 256.0
    // stays 256 as int32 but becomes 255 as uint8.
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_cast<std::int32_t>(c.in), c.i32) << c.name;
        EXPECT_EQ(saturating_cast<std::uint8_t>(c.in), c.u8) << c.name;
    }
}

TEST(SaturatingCast, SixtyFourBitLimitsFromFloats) {
    EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), INT64_MAX);
    EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.9e19), UINT64_MAX);
    // Above INT64_MAX yet below 2^64 (about 1.845e19), so a conversion that went through a signed
    // 64-bit value would fail here.
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8e19), 18000000000000000000ULL);
    EXPECT_EQ(saturating_cast<std::int32_t>(3.5f), 3);
    EXPECT_EQ(saturating_cast<std::int64_t>(std::numeric_limits<float>::infinity()), INT64_MAX);
}

TEST(SaturatingCast, IntegerToInteger) {
    EXPECT_EQ(saturating_cast<std::uint8_t>(-1), 0);
    EXPECT_EQ(saturating_cast<std::uint8_t>(300), 255);
    EXPECT_EQ(saturating_cast<std::int8_t>(-300), -128);
    // Needs a sign-aware comparison: UINT64_MAX reinterpreted as signed is -1, which would pass
    // for an in-range int32.
    EXPECT_EQ(saturating_cast<std::int32_t>(UINT64_MAX), INT32_MAX);
    EXPECT_EQ(saturating_cast<std::uint64_t>(INT64_MIN), 0u);
    EXPECT_EQ(saturating_cast<std::int64_t>(UINT64_MAX), INT64_MAX);
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::int64_t{4294967295}), 4294967295u);
}

TEST(RoundHalfAwaySaturating, RoundsHalvesAwayFromZero) {
    // Ties tell the rounding modes apart: half-to-even would give 2 here, and floor(x + 0.5) would
    // turn the -2.5 below into -2.
    EXPECT_EQ(round_half_away_saturating<std::int64_t>(2.5), 3);
    EXPECT_EQ(round_half_away_saturating<std::int64_t>(-2.5), -3);
    EXPECT_EQ(round_half_away_saturating<std::int64_t>(2.4999), 2);
    EXPECT_EQ(round_half_away_saturating<std::int64_t>(0.5), 1);
    EXPECT_EQ(round_half_away_saturating<std::int64_t>(kNaN), 0);
    EXPECT_EQ(round_half_away_saturating<std::int64_t>(1e30), INT64_MAX);
    EXPECT_EQ(round_half_away_saturating<std::uint32_t>(-0.4), 0u);
    EXPECT_EQ(round_half_away_saturating<std::uint32_t>(-7.0), 0u);
    // 1.25 dollars in micro-dollars.
    EXPECT_EQ(round_half_away_saturating<std::int64_t>(1.25 * 1e6), 1250000);
}

TEST(SaturatingArithmetic, ClampsAtTheTop) {
    EXPECT_EQ(saturating_add<std::uint64_t>(UINT64_MAX, 1), UINT64_MAX);
    EXPECT_EQ(saturating_add<std::uint32_t>(1, 2), 3u);
    EXPECT_EQ(saturating_mul<std::uint64_t>(1ULL << 32, 1ULL << 32), UINT64_MAX);
    // 300 * 300 is 90000, which wrapped to 16 bits would be 24464.
    EXPECT_EQ(saturating_mul<std::uint16_t>(300, 300), 65535);
    EXPECT_EQ(saturating_mul<std::uint64_t>(0, UINT64_MAX), 0u);
    EXPECT_EQ(saturating_sub<std::uint32_t>(1, 2), 0u);
}

TEST(SaturatingAdd, ADeadlineStopsAtTheLatestTimePointAndNeverGoesBack) {
    using namespace std::chrono_literals;
    using SteadyTime = std::chrono::steady_clock::time_point;
    // Starts past the epoch so that adding the longest nanosecond duration overshoots the clock's
    // range rather than just reaching its end.
    const SteadyTime t = SteadyTime{} + 1h;
    EXPECT_EQ(saturating_add(t, 5s), t + 5s);
    EXPECT_EQ(saturating_add(t, std::chrono::nanoseconds::max()), SteadyTime::max());
    EXPECT_EQ(saturating_add(SteadyTime::max() - 1s, 1s), SteadyTime::max());
    EXPECT_EQ(saturating_add(t, std::chrono::nanoseconds::zero()), t);
    // A negative wait counts as none: the deadline stays at t.
    EXPECT_EQ(saturating_add(t, -5s), t);
}

}  // namespace
}  // namespace kelo::support
