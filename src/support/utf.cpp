/*
 * Converts between UTF-8 and UTF-16, and validates, counts and cuts UTF-8 text. Every function
 * that reads UTF-8 does so through one decoder, which moves a position held by the caller forward
 * by at least one byte, so the loops end on any input. Validation, counting and cutting therefore
 * agree on where a sequence ends. UTF-8 is written through one encoder, which replaces values that
 * have no encoding.
 */
#include "support/utf.hpp"

namespace kelo::support {
namespace {

constexpr bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t needed = 0;
    char32_t cp = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lower = 0xA0;  // overlong
        if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lower = 0x90;  // overlong
        if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        // Reached by a continuation byte (80-BF) with no lead before it, and by C0, C1 and F5-FF,
        // which well-formed UTF-8 never contains.
        ++pos;
        return kReplacementCharacter;
    }
    ++pos;
    for (std::size_t i = 0; i < needed; ++i) {
        if (pos >= text.size()) return kReplacementCharacter;
        const unsigned char b = byte(pos);
        if (b < lower || b > upper) return kReplacementCharacter;  // b starts the next sequence
        // The range narrowed by the lead byte applies to the first continuation byte only; later
        // ones may be anything from 80 to BF.
        lower = 0x80;
        upper = 0xBF;
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    // Must precede the length choice, so that the replacement is written by the three-byte branch.
    if (is_surrogate(cp) || cp > 0x10FFFF) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // The decoder returns U+FFFD both for an error and for a real one, so the start is kept to
        // look at the source bytes.
        const std::size_t start = pos;
        if (next_code_point(bytes, pos) == kReplacementCharacter) {
            // A genuine U+FFFD is three bytes long: EF BF BD.
            if (pos - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
    return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: a sequence never yields more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = next_code_point(utf8, pos);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 leaves v = 0xF600, which splits into 0xD83D and 0xDE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, unit);  // an unpaired surrogate appends U+FFFD
        }
    }
    return out;
}

std::string utf16le_bytes(std::string_view utf8) {
    std::string out;
    for (const char16_t unit : utf8_to_utf16(utf8)) {
        // Low byte first, whatever the host's byte order: U+20AC gives AC 20.
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

std::size_t utf16_length(std::string_view utf8) noexcept {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) units += next_code_point(utf8, pos) >= 0x10000 ? 2 : 1;
    return units;
}

std::size_t code_point_count(std::string_view utf8) noexcept {
    std::size_t count = 0;
    // The decoded value is dropped; the call is made only to advance pos.
    for (std::size_t pos = 0; pos < utf8.size(); ++count) next_code_point(utf8, pos);
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        // By now pos is past the sequence that did not fit, while end still marks the last one
        // that did. For "a" followed by a three-byte character and a budget of 3, pos reaches 4
        // and end stays 1.
        if (pos > max_bytes) break;
        end = pos;
    }
    return text.substr(0, end);
}

}  // namespace kelo::support
