// UTF-8 and UTF-16 conversions. Invalid input never fails: every ill-formed sequence becomes
// U+FFFD, one per maximal subpart (the WHATWG decoder's rule), so "\xF0\x9F\x98" is one U+FFFD
// and "\xC0\x80" is two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::support {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes the code point at `pos` and moves `pos` past it; an ill-formed sequence yields
// U+FFFD and moves past its maximal subpart (at least one byte). `pos` must be < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes) noexcept;

// The longest beginning of `text` that has at most `max_bytes` bytes and does not end inside a
// UTF-8 sequence: the one cut of a text at a byte budget. Bytes that are not well-formed UTF-8
// count as one character each.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

std::u16string utf8_to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);

// The UTF-16LE bytes of the text (as decoded by utf8_to_utf16), as an NTLM message carries a
// name.
std::string utf16le_bytes(std::string_view utf8);

// The number of UTF-16 code units of the text (as decoded by utf8_to_utf16).
std::size_t utf16_length(std::string_view utf8) noexcept;

// The number of code points of the text as next_code_point reads them (each ill-formed
// sequence counts as one).
std::size_t code_point_count(std::string_view utf8) noexcept;

}  // namespace kelo::support
