/*
 * Turns UTF-8 text into trimmed, lower-cased, escaped or shortened forms, with ICU supplying the
 * character properties and case mappings. Most functions walk the text with next_code_point, which
 * moves a byte position past one character at a time, and judge each by its Unicode category.
 * Trimming and cutting return views into the caller's text, so that text must outlive them; the
 * escaping and lower-casing functions build new strings.
 */
#include "support/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "support/utf.hpp"

namespace kelo::support {
namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool needs_unicode_escape(char32_t cp) {
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return cp != U' ';
        default:
            return false;
    }
}

}  // namespace

bool acts_on_display(char32_t cp) noexcept {
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

std::string visible_escape(std::string_view sequence, char32_t cp) {
    // Ill-formed bytes also read as U+FFFD, so only the bytes tell them from a U+FFFD really
    // written in the text. A lone 0xFF gives \x{ff}, while EF BF BD falls through to the empty
    // result.
    if (cp == kReplacementCharacter && sequence != "\xEF\xBF\xBD") {
        std::string bytes;
        for (const unsigned char byte : sequence) bytes += fmt::format("\\x{{{:02x}}}", byte);
        return bytes;
    }
    switch (cp) {
        case U'\n': return "\\n";
        case U'\r': return "\\r";
        case U'\t': return "\\t";
        default: break;
    }
    if (acts_on_display(cp)) return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    return {};
}

bool is_unicode_whitespace(char32_t cp) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_start(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        // The probe moves a copy, so pos still stands before the first character that is kept.
        if (!is_unicode_whitespace(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
    // Decoding forwards keeps ill-formed bytes (never white space) where they are.
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // After each character that is not white space, end moves just past it: for "a b  " it
        // becomes 1, then 3, and the last two spaces leave it there. Text of white space alone
        // keeps end at 0 and gives an empty view.
        if (!is_unicode_whitespace(next_code_point(text, pos))) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::string to_lower_full(std::string_view text) {
    // For ASCII the full mapping changes only A to Z, so the trip through UTF-16 can be skipped.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const std::u16string source = utf8_to_utf16(text);
    std::u16string lowered(source.size() + source.size() / 2 + 4, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale ("") applies the language-independent mappings only.
        const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                            static_cast<int32_t>(source.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the length it needs, so the second attempt fits exactly. The
            // terminator then has no room, which ICU treats as a warning and not a failure.
            lowered.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        lowered.resize(static_cast<std::size_t>(length));
        return utf16_to_utf8(lowered);
    }
    return std::string(text);
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        // Printable ASCII is copied directly; DEL (0x7F) is left out of the range so that it gets
        // escaped as a control character.
        if (cp >= 0x20 && cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (needs_unicode_escape(cp)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            append_utf8(out, cp);
        }
    }
    out.push_back('"');
    return out;
}

std::string_view quoted_part(std::string_view value) noexcept { return utf8_prefix(value, kMaxQuotedValueBytes); }

std::string cut_mark(std::string_view value) {
    // A value of exactly 256 bytes gets no mark; one of 257 does, and the count given is that of
    // the whole value, not of the part shown.
    if (value.size() <= kMaxQuotedValueBytes) return {};
    return fmt::format("\u2026 ({} bytes in all)", value.size());
}

std::string debug_quote_cut(std::string_view value) { return debug_quote(quoted_part(value)) + cut_mark(value); }

std::string cut_value(std::string_view value) { return std::string(quoted_part(value)) + cut_mark(value); }

void add_once(std::vector<std::string>& out, std::string_view value) {
    if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
}

}  // namespace kelo::support
