#include "workflow/parser/lowered_text.hpp"

#include <algorithm>

#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::workflow::parser {

LoweredText::LoweredText(std::string_view source) : source_(source) {
    std::string by_character;
    by_character.reserve(source.size());
    std::size_t pos = 0;
    while (pos < source.size()) {
        const unsigned char byte = static_cast<unsigned char>(source[pos]);
        if (byte < 0x80) {
            by_character.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        std::string character;
        support::append_utf8(character, support::next_code_point(source, pos));
        const std::size_t lowered_start = by_character.size();
        by_character += support::to_lower_full(character);
        spans_.push_back({lowered_start, by_character.size(), start, pos});
    }
    // Lower-casing the whole text applies the one context rule (a capital sigma at the end of a
    // word), which never changes a length; should the lengths differ anyway, the character-by-
    // character copy is kept so that the spans stay exact.
    std::string whole = support::to_lower_full(source);
    lowered_ = whole.size() == by_character.size() ? std::move(whole) : std::move(by_character);
}

std::size_t LoweredText::source_offset_after(std::size_t lowered_offset) const {
    const std::size_t offset = std::min(lowered_offset, lowered_.size());
    const auto span = std::lower_bound(spans_.begin(), spans_.end(), offset,
                                       [](const Span& s, std::size_t value) { return s.lowered_end < value; });
    if (span != spans_.end() && offset > span->lowered_start) return span->source_end;
    // In a stretch of ASCII characters after the previous span (or from the start).
    std::size_t lowered_base = 0;
    std::size_t source_base = 0;
    if (span != spans_.begin()) {
        const Span& previous = *std::prev(span);
        lowered_base = previous.lowered_end;
        source_base = previous.source_end;
    }
    return source_base + (offset - lowered_base);
}

}  // namespace kelo::workflow::parser
