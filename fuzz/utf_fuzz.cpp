// The UTF-8 and UTF-16 conversions of support/utf.hpp against a straightforward decoder written
// from the WHATWG Encoding Standard (one U+FFFD per maximal subpart of an ill-formed sequence).
//
// Properties: the input read as UTF-8 decodes as the reference decodes it, by every entry
// point (code point walk, lossy text, UTF-16, UTF-16 length, validity); valid UTF-8 survives
// UTF-8 -> UTF-16 -> UTF-8 unchanged; invalid input gives replacement characters. The input
// read as UTF-16 code units converts with unpaired surrogates replaced, and back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "support/utf.hpp"

namespace {

namespace support = kelo::support;
constexpr char32_t kReplacement = support::kReplacementCharacter;

// The WHATWG UTF-8 decoder, byte by byte.
std::vector<char32_t> reference_decode(std::string_view bytes) {
    std::vector<char32_t> out;
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    // `lower` and `upper` bound the next continuation byte. Some lead bytes narrow them for the
    // byte right after; they return to 80..BF once that byte is taken or rejected.
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    // The header has no increment because a byte that breaks a sequence must be read a second time
    // as a possible start.
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (byte <= 0x7F) {
                out.push_back(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                // C0 and C1 are left out of the range above, since they could only encode values
                // below 0x80 in a longer form than needed.
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // After E0, a byte below A0 would give a value under 0x800, which has a two-byte
                // form. After ED, a byte above 9F would give a surrogate.
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                // After F0, a byte below 90 would give a value under 0x10000. After F4, a byte
                // above 8F would pass 0x10FFFF.
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x07;
            } else {
                // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each
                // gives one replacement of its own.
                out.push_back(kReplacement);
            }
            continue;
        }
        // Ends the broken sequence with a single replacement, however many of its bytes were
        // taken. For E2 82 41, the first two bytes give one U+FFFD and 41 is then read as "A".
        if (byte < lower || byte > upper) {
            // The byte is read again as the start of the next sequence.
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out.push_back(kReplacement);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        // Each continuation byte adds six bits. E2 82 AC starts at 2, becomes 2 * 64 + 2 = 130,
        // then 130 * 64 + 44 = 8364, which is U+20AC.
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++seen == needed) {
            out.push_back(code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    // Input that ends inside a sequence gives one replacement for the whole unfinished part, as
    // with F0 9F 98.
    if (needed != 0) out.push_back(kReplacement);
    return out;
}

// Expects Unicode scalar values and does not test for it: a surrogate would be written as three
// bytes. The decoders here and the scalar test in check_utf16 replace such values first.
std::string reference_utf8(const std::vector<char32_t>& code_points) {
    std::string out;
    for (char32_t cp : code_points) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::u16string reference_utf16(const std::vector<char32_t>& code_points) {
    std::u16string out;
    for (char32_t cp : code_points) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Taking away 0x10000 leaves 20 bits, split ten and ten. For U+1F600 that is 0xF600:
            // the high part 0x3D gives D83D and the low part 0x200 gives DE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// UTF-16 code units to code points, an unpaired surrogate as U+FFFD.
std::vector<char32_t> reference_decode16(std::u16string_view units) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        // The length is tested before the next unit is read, so a high surrogate at the very end
        // counts as unpaired.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only the unpaired unit is used up. D800 0041 gives U+FFFD and then "A".
            out.push_back(kReplacement);
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

void check_utf8(std::string_view bytes) {
    const std::vector<char32_t> expected = reference_decode(bytes);
    const std::string expected_text = reference_utf8(expected);
    // Writing the decoded text again gives the same bytes only if nothing was replaced. A U+FFFD
    // properly encoded in the input comes back unchanged and still counts as valid.
    const bool valid = expected_text == bytes;

    std::vector<char32_t> walked;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t before = pos;
        walked.push_back(support::next_code_point(bytes, pos));
        // Without progress this loop would never end, so the position is checked at every step and
        // not only the decoded result.
        KELO_FUZZ_CHECK(pos > before && pos <= bytes.size(), "each code point moves forward within the text");
    }
    KELO_FUZZ_CHECK(walked == expected, "the code point walk decodes as the WHATWG decoder does");

    KELO_FUZZ_CHECK(support::is_valid_utf8(bytes) == valid, "validity is that of the WHATWG decoder");
    const std::string lossy = support::utf8_lossy(bytes);
    KELO_FUZZ_CHECK(lossy == expected_text, "the lossy text is the WHATWG decoder's");
    KELO_FUZZ_CHECK(support::is_valid_utf8(lossy), "the lossy text is valid UTF-8");
    // Holds in one direction only, since valid input may contain U+FFFD itself.
    if (!valid) KELO_FUZZ_CHECK(lossy.find("\xEF\xBF\xBD") != std::string::npos, "invalid input gives U+FFFD");

    const std::u16string utf16 = support::utf8_to_utf16(bytes);
    KELO_FUZZ_CHECK(utf16 == reference_utf16(expected), "UTF-16 holds the WHATWG decoder's code points");
    KELO_FUZZ_CHECK(support::utf16_length(bytes) == utf16.size(), "the UTF-16 length is that of the conversion");
    const std::string back = support::utf16_to_utf8(utf16);
    // Compared with the lossy text because ill-formed bytes were already replaced on the way to
    // UTF-16.
    KELO_FUZZ_CHECK(back == lossy, "UTF-8 -> UTF-16 -> UTF-8 gives the lossy text");
    if (valid) KELO_FUZZ_CHECK(back == bytes, "valid UTF-8 survives UTF-16 unchanged");
}

void check_utf16(std::string_view bytes) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Takes the low byte first, so 3D D8 makes the unit D83D. An odd last byte is left out.
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    const std::vector<char32_t> expected = reference_decode16(units);
    const std::string utf8 = support::utf16_to_utf8(units);
    KELO_FUZZ_CHECK(utf8 == reference_utf8(expected), "UTF-16 converts with unpaired surrogates as U+FFFD");
    // The units expected back are those after replacement, not the input's: a lone D800 returns as
    // FFFD.
    KELO_FUZZ_CHECK(support::utf8_to_utf16(utf8) == reference_utf16(expected), "and converts back to the same units");

    // Every code point value, surrogates and values past U+10FFFF included.
    if (bytes.size() >= 4) {
        char32_t cp = 0;
        // Here the first byte is the highest, so 00 01 F6 00 gives U+1F600. Using all 32 bits also
        // reaches values that no decoder produces.
        for (int i = 0; i < 4; ++i) cp = (cp << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        std::string one;
        support::append_utf8(one, cp);
        // Surrogates and values past U+10FFFF have no UTF-8 form, so append_utf8 is expected to
        // write U+FFFD for them.
        const bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        KELO_FUZZ_CHECK(one == reference_utf8({scalar ? cp : kReplacement}), "a code point is written as UTF-8");
    }
}

}  // namespace

// Both checks read the same bytes, so one input serves once as UTF-8 and once as UTF-16.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kelo::fuzz::as_text(data, size);
    check_utf8(bytes);
    check_utf16(bytes);
    return 0;
}
