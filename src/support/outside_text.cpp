#include "support/outside_text.hpp"

#include <fmt/format.h>

#include "support/secrets.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::support {

namespace {

// The text with each character that acts on display escaped, while it fits within `max_bytes`;
// whether all of it did.
bool append_escaped(std::string& out, std::string_view text, std::size_t max_bytes) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        const std::string_view sequence = text.substr(start, pos - start);
        const std::string escape = visible_escape(sequence, cp);
        const std::string_view piece = escape.empty() ? sequence : std::string_view(escape);
        if (out.size() + piece.size() > max_bytes) return false;
        out += piece;
    }
    return true;
}

}  // namespace

std::string outside_text(std::string_view text) {
    std::string out;
    append_escaped(out, without_secrets(text), std::string::npos);
    return out;
}

std::string quoted_outside_text(std::string_view text, std::size_t max_bytes) {
    const std::string_view part = utf8_prefix(text, max_bytes);
    std::string out;
    const bool whole = append_escaped(out, without_secrets(part), max_bytes) && part.size() == text.size();
    if (!whole) out += fmt::format("\u2026 ({} bytes in all)", text.size());
    return out;
}

}  // namespace kelo::support
