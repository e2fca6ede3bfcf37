/*
 * Turns floating-point numbers into their shortest round-trip text. shortest_decimal takes the
 * digits from std::to_chars and separates them from the decimal point's position; the layout
 * functions then only place the point, zeros or exponent. They deal with zero and non-finite
 * values first, because the digit form has no place for those.
 */
#include "support/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kelo::support {
namespace {

// A finite non-zero number as its shortest significant digits and the position of the decimal
// point: value = 0.DIGITS x 10^point.
struct Decimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};

template <class F>
Decimal shortest_decimal(F value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice for the shortest scientific form
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    Decimal d;
    if (!text.empty() && text.front() == '-') {
        d.negative = true;
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') d.digits.push_back(c);
    }
    int exponent = 0;
    const std::string_view exp_text = text.substr(e + 1);
    // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    const char* first = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
    std::from_chars(first, exp_text.data() + exp_text.size(), exponent);
    // 1234.5 arrives as 1.2345e+03: digits 12345 and exponent 3, so the point is 4, as in 0.12345
    // x 10^4.
    d.point = exponent + 1;
    return d;
}

// The layout of a JSON writer: positional while the point is within [low, high], scientific
// beyond.
template <class F>
std::string json_layout(F value, int low, int high) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    const Decimal d = shortest_decimal(value);
    const int length = static_cast<int>(d.digits.size());
    std::string out = d.negative ? "-" : "";
    // Whole numbers: 100 has the digit 1 and point 3, so two zeros and ".0" follow.
    if (d.point >= length && d.point <= high) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - length), '0');
        out += ".0";
    } else if (d.point > 0 && d.point <= high) {
        out += std::string_view(d.digits).substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        // The lower limit is exclusive. With low = -6, 1e-6 has point -5 and becomes 0.000001,
        // while 1.5e-7 has point -6 and goes to the scientific branch.
        out += std::string_view(d.digits).substr(static_cast<std::size_t>(d.point));
    } else if (d.point > low && d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else {
        out += d.digits.front();
        if (length > 1) {
            out += '.';
            out += std::string_view(d.digits).substr(1);
        }
        out += 'e';
        out += std::to_string(d.point - 1);
    }
    return out;
}

}  // namespace

std::string format_f32_shortest(float value) { return json_layout(value, -6, 13); }

// The upper limit is inclusive: 1e15 has point 16 and stays positional, 1e16 becomes "1e16".
std::string format_f64_shortest(double value) { return json_layout(value, -5, 16); }

// Uses the same three positional layouts without limits, so the text grows with the exponent.
std::string format_f64_positional(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    const Decimal d = shortest_decimal(value);
    const int length = static_cast<int>(d.digits.size());
    std::string out = d.negative ? "-" : "";
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - length), '0');
        out += ".0";
    } else {
        out += std::string_view(d.digits).substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += std::string_view(d.digits).substr(static_cast<std::size_t>(d.point));
    }
    return out;
}

}  // namespace kelo::support
