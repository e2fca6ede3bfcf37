// Unicode text helpers on ICU: White_Space trimming, full lower-casing and debug quoting; the
// value of an ASCII hex digit, and a list of texts that holds each once. Inputs are UTF-8;
// ill-formed bytes are treated as U+FFFD (never white space).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::support {

// The Unicode White_Space property (tab, line feed, U+0085, U+00A0, U+2028, U+3000, ...).
bool is_unicode_whitespace(char32_t cp) noexcept;

// The text without White_Space code points at both ends (resp. the start, the end).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// Full Unicode lower-case mapping, independent of any locale: one code point may become several
// ("İ" becomes "i̇"), and a capital sigma becomes "ς" at the end of a word, "σ" elsewhere.
std::string to_lower_full(std::string_view text);

// What a terminal or a log viewer acts on rather than shows: the control characters (C0, DEL
// and C1), the format characters (general category Cf: the zero-width ones U+200B-U+200F, the
// bidirectional embeddings and overrides U+202A-U+202E and isolates U+2066-U+2069, U+2060-U+2064,
// the byte order mark U+FEFF, ...) and the line and paragraph separators. A right-to-left
// override reorders what a reader sees of a line; a zero-width one hides text in it.
bool acts_on_display(char32_t cp) noexcept;

// How the log, and every text that quotes what a peer wrote, shows a character that acts on
// display: line feed, carriage return and tab as "\n", "\r", "\t", any other such character as
// "\u{hex}" ("\u{1b}", "\u{9b}", "\u{202e}"), and each byte of ill-formed UTF-8 as "\x{hex}".
// `sequence` is the character's bytes as next_code_point read them (ill-formed bytes read as
// U+FFFD). Empty for a character that is shown as it is.
std::string visible_escape(std::string_view sequence, char32_t cp);

// The text in double quotes with a debugger's escapes: \" \\ \t \n \r \0, and \u{hex} for
// other control, format, separator, unassigned, private-use and combining code points.
// The result never spans lines.
std::string debug_quote(std::string_view text);

// The most of a value an error text quotes. Error texts go back in replies, out in events to
// every web view and into log lines; a value of megabytes (a 10 MiB string where a list was
// expected) is named by its beginning.
inline constexpr std::size_t kMaxQuotedValueBytes = 256;

// The part of a value that an error text quotes: the value, or its first kMaxQuotedValueBytes
// bytes cut before a character (support::utf8_prefix).
std::string_view quoted_part(std::string_view value) noexcept;
// What follows the closing quote of that part: "" for a value quoted whole, else
// "… (N bytes in all)".
std::string cut_mark(std::string_view value);
// debug_quote of the quoted part, then the cut mark: "aaaa"… (10485760 bytes in all).
std::string debug_quote_cut(std::string_view value);
// The quoted part as it is, then the cut mark: aaaa… (10485760 bytes in all).
std::string cut_value(std::string_view value);

// Appends the value unless it is empty or the list holds it already.
void add_once(std::vector<std::string>& out, std::string_view value);

// Whether the texts are equal once ASCII capitals are taken as lower-case letters (header
// names, URL escapes, keywords); every other byte compares as it is.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of an ASCII hex digit in either case (0 to 15), or -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number the `count` (at most 7) hex digits at `at` write, or -1 when there are not that
// many hex digits there.
constexpr int hex_value(std::string_view text, std::size_t at, std::size_t count) noexcept {
    if (at > text.size() || count > text.size() - at) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = hex_digit_value(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace kelo::support
