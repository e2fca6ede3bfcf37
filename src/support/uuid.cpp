/*
 * Generates random UUIDs as text and converts between UUID text and sixteen bytes. Parsing picks
 * the accepted form by length alone, removes any braces or URN prefix, and passes the rest to one
 * digit reader that either fills all sixteen bytes or yields nothing.
 */
#include "support/uuid.hpp"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "support/text.hpp"

namespace kelo::support {
namespace {

// Reads 2 * 16 hex digits, skipping hyphens at the given offsets.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) noexcept {
    // Each offset falls between two digit pairs of the 8-4-4-4-12 layout, so a pair never
    // straddles a hyphen.
    constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};
    Uuid out;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (hyphenated && std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end()) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Keeps both the read of the second digit and the write into bytes within bounds.
        if (i + 1 >= text.size() || byte >= out.bytes.size()) return std::nullopt;
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "7f" gives 7 * 16 + 15 = 127.
        out.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    if (byte != out.bytes.size()) return std::nullopt;
    return out;
}

}  // namespace

std::string Uuid::to_string() const {
    boost::uuids::uuid u{};
    std::copy(bytes.begin(), bytes.end(), u.begin());
    return boost::uuids::to_string(u);
}

std::string uuid_v4() {
    // The generator holds its own random state; one per thread avoids a lock.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
    constexpr std::string_view kUrn = "urn:uuid:";
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            // Without its two braces the text is exactly the 36-character hyphenated form.
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            // The prefix takes 9 of the 45 characters and must match exactly, in lower case.
            if (text.substr(0, kUrn.size()) != kUrn) return std::nullopt;
            return parse_digits(text.substr(kUrn.size()), true);
        default:
            return std::nullopt;
    }
}

}  // namespace kelo::support
