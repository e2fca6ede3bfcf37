/*
 * Pins the exact text of three number writers, two shortest forms and one positional, with fixed
 * strings plus a read back through std::from_chars. Both shortest forms turn NaN and infinities
 * into null, while the positional form spells them as words.
 */
#include "support/float_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace kelo::support {
namespace {

TEST(FormatF32Shortest, WritesTheShortestRoundTripText) {
    struct Case {
        float in;
        const char* out;
    };
    // For floats the switch to an exponent lies between 1e12, still written out with ".0", and
    // 1e13; on the small side 0.000001 is written out and 1.5e-7 is not.
    const Case cases[] = {
        {0.95f, "0.95"},     {0.2f, "0.2"},         {1.0f, "1.0"},          {0.0f, "0.0"},
        {-0.0f, "-0.0"},     {-1.5f, "-1.5"},       {1e20f, "1e20"},        {1.5e-7f, "1.5e-7"},
        {123456.7f, "123456.7"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {0.000001f, "0.000001"},
        {3.4028235e38f, "3.4028235e38"}, {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32_shortest(c.in), c.out) << c.out;
}

TEST(FormatF32Shortest, ReadsBackAsTheSameFloat) {
    for (float f : {0.1f, 0.7f, 1.1f, 3.14159f, 1e-30f, 9.999999e-5f, 65504.0f, 1.17549435e-38f}) {
        const std::string text = format_f32_shortest(f);
        float back = 0;
        // The parse result is not looked at: back starts at 0 and no input is 0, so a failed parse
        // shows as a mismatch.
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, f) << text;
    }
}

TEST(FormatF64Shortest, WritesTheShortestRoundTripText) {
    EXPECT_EQ(format_f64_shortest(0.1), "0.1");
    EXPECT_EQ(format_f64_shortest(3.0), "3.0");
    EXPECT_EQ(format_f64_shortest(1e300), "1e300");
    EXPECT_EQ(format_f64_shortest(1e16), "1e16");
    EXPECT_EQ(format_f64_shortest(1e15), "1000000000000000.0");
    EXPECT_EQ(format_f64_shortest(0.0001), "0.0001");
    EXPECT_EQ(format_f64_shortest(5e-324), "5e-324");
    // Widening keeps the float's rounding error, so the double needs more digits than 0.95f does.
    EXPECT_EQ(format_f64_shortest(static_cast<double>(0.95f)), "0.949999988079071");
    EXPECT_EQ(format_f64_shortest(-std::numeric_limits<double>::infinity()), "null");
}

TEST(FormatF64Positional, NeverUsesAnExponent) {
    EXPECT_EQ(format_f64_positional(2.5), "2.5");
    EXPECT_EQ(format_f64_positional(3.0), "3.0");
    EXPECT_EQ(format_f64_positional(-0.0), "-0.0");
    EXPECT_EQ(format_f64_positional(1e20), "100000000000000000000.0");
    // 2^64 ends in 1616, but the shortest digits that read back are 18446744073709552, filled up
    // with zeros.
    EXPECT_EQ(format_f64_positional(18446744073709551616.0), "18446744073709552000.0");
    EXPECT_EQ(format_f64_positional(1e-7), "0.0000001");
    EXPECT_EQ(format_f64_positional(123.456), "123.456");
    EXPECT_EQ(format_f64_positional(std::nan("")), "NaN");
    EXPECT_EQ(format_f64_positional(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace kelo::support
