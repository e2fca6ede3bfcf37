#include "exact/patient_title.hpp"

#include <unicode/uchar.h>

#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::exact::patient_title {

namespace {

constexpr std::string_view kDobMarker = " - dob";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A surname that begins with the letters (" - Dobson", " - dobre") is no date of birth: DOB counts
// only as a word of its own, where the title ends or what follows is not a letter.
bool ends_a_word(std::string_view title, std::size_t after) {
    if (after == title.size()) return true;
    return u_isalpha(static_cast<UChar32>(support::next_code_point(title, after))) == 0;
}

std::size_t find_marker(std::string_view title) {
    if (title.size() < kDobMarker.size()) return std::string_view::npos;
    for (std::size_t at = 0; at + kDobMarker.size() <= title.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; i < kDobMarker.size() && same; ++i) same = ascii_lower(title[at + i]) == kDobMarker[i];
        if (same && ends_a_word(title, at + kDobMarker.size())) return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> patient_name_from_title(std::string_view title) {
    // Only the first marker counts, even when a later one would give a name.
    const std::size_t marker = find_marker(title);
    if (marker == std::string_view::npos) return std::nullopt;
    const std::size_t bracket = title.substr(0, marker).rfind('[');
    if (bracket == std::string_view::npos) return std::nullopt;
    const std::string_view name = support::trim_unicode_whitespace(title.substr(bracket + 1, marker - bracket - 1));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace kelo::exact::patient_title
