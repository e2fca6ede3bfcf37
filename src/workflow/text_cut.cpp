/*
 * Cuts text at the last code point boundary that fits the byte budget.
 */
#include "workflow/text_cut.hpp"

#include "support/utf.hpp"

namespace kelo::workflow {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        support::next_code_point(text, pos);
        // For "aé" and 2 bytes, pos reaches 1, then 3, so only "a" is kept.
        if (pos > max_bytes) break;
        end = pos;
    }
    return text.substr(0, end);
}

}  // namespace kelo::workflow
