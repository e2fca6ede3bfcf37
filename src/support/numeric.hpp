// Numeric conversions that never overflow: out-of-range values clamp to the target's limits.
//
//   saturating_cast<std::int32_t>(3.9)        == 3            (truncates toward zero)
//   saturating_cast<std::uint8_t>(-5)         == 0
//   saturating_cast<std::int64_t>(NaN)        == 0
//   round_half_away_saturating<std::int64_t>(2.5) == 3       (micro-dollar costs)
//   saturating_add<std::uint64_t>(UINT64_MAX, 1) == UINT64_MAX
//   saturating_add(steady_clock::now(), nanoseconds::max()) == steady_clock::time_point::max()
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelo::support {

template <class T>
concept SaturatingInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;

template <SaturatingInteger To, class From>
    requires(SaturatingInteger<From> || std::floating_point<From>)
constexpr To saturating_cast(From value) noexcept {
    using Limits = std::numeric_limits<To>;
    if constexpr (std::integral<From>) {
        if (std::cmp_less(value, Limits::min())) return Limits::min();
        if (std::cmp_greater(value, Limits::max())) return Limits::max();
        return static_cast<To>(value);
    } else {
        if (std::isnan(value)) return 0;
        // 2^digits is the first value above To's range and is exact in every floating type
        // wide enough to matter; comparing against it avoids rounding Limits::max() upwards.
        const From upper = std::ldexp(From{1}, Limits::digits);
        if (value >= upper) return Limits::max();
        if constexpr (std::is_signed_v<To>) {
            if (value <= -upper) return Limits::min();
        } else {
            if (value <= From{-1}) return 0;
        }
        return static_cast<To>(value);  // truncates toward zero; in range by the checks above
    }
}

// Rounds to the nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3), then saturates;
// NaN gives 0.
template <SaturatingInteger To>
To round_half_away_saturating(double value) noexcept {
    if (std::isnan(value)) return 0;
    return saturating_cast<To>(std::round(value));
}

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) noexcept {
    T sum{};
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<T>::max();
    return sum;
}

// The time point `d` after `t`, at most the latest one there is, so that a deadline of any wait
// stays in the future rather than wrapping into the past; a span of zero or less leaves `t`.
constexpr std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                               std::chrono::nanoseconds d) noexcept {
    if (d <= std::chrono::nanoseconds::zero()) return t;
    if (std::chrono::steady_clock::time_point::max() - t < d) return std::chrono::steady_clock::time_point::max();
    return t + d;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) noexcept {
    T product{};
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<T>::max();
    return product;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) noexcept {
    return a > b ? static_cast<T>(a - b) : T{0};
}

}  // namespace kelo::support
