// A lower-cased copy of a text that remembers where each of its characters came from, so that a
// match found in the lower-cased copy can be cut out of the text as it was typed, even where
// lower-casing changes a character's length ("İ" becomes "i̇", three bytes from two).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::workflow::parser {

class LoweredText {
public:
    // Full Unicode lower-casing (support::to_lower_full) of `source`.
    explicit LoweredText(std::string_view source);

    const std::string& text() const { return lowered_; }

    // The offset in the source just past the characters whose lower-case forms end at or
    // cover `lowered_offset`. A match that ends inside the lower-case form of one character
    // counts that character as matched. `lowered_offset` is clamped to the copy's length.
    std::size_t source_offset_after(std::size_t lowered_offset) const;

    // The source text after the match of the lower-cased copy that ends at `lowered_offset`.
    std::string_view source_after(std::size_t lowered_offset) const {
        return source_.substr(source_offset_after(lowered_offset));
    }

private:
    // Where the lower-case form of one source character starts and ends in each text.
    struct Span {
        std::size_t lowered_start;
        std::size_t lowered_end;
        std::size_t source_start;
        std::size_t source_end;
    };

    std::string_view source_;
    std::string lowered_;
    // One span per source character that is not ASCII, in order; ASCII characters keep their
    // length, so offsets between two spans map one to one.
    std::vector<Span> spans_;
};

}  // namespace kelo::workflow::parser
