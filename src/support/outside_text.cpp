#include "support/outside_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/secrets.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::support {

namespace {

// What support::redact_secrets writes in place of a secret.
constexpr std::string_view kRedactedMark = "[redacted]";

// The text with each character that acts on display escaped, while it fits within `max_bytes`;
// how many bytes of the text that took.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t max_bytes) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // A mark is quoted whole or not at all.
        if (text.substr(pos).starts_with(kRedactedMark)) {
            if (out.size() + kRedactedMark.size() > max_bytes) return start;
            out += kRedactedMark;
            pos += kRedactedMark.size();
            continue;
        }
        const char32_t cp = next_code_point(text, pos);
        const std::string_view sequence = text.substr(start, pos - start);
        const std::string escape = visible_escape(sequence, cp);
        const std::string_view piece = escape.empty() ? sequence : std::string_view(escape);
        if (out.size() + piece.size() > max_bytes) return start;
        out += piece;
    }
    return text.size();
}

}  // namespace

std::string outside_text(std::string_view text) {
    std::string out;
    append_escaped(out, without_secrets(text), std::string::npos);
    return out;
}

std::string quoted_outside_text(std::string_view text, std::size_t max_bytes) {
    // The secrets are taken out before the cut: one that the cut would split keeps no piece in
    // the part quoted. Of a long text, a part many times the quote is redacted, and the quote
    // keeps to the first half of what that leaves, so that a secret split by the end of the
    // part (whose last characters no piece matches there) is never reached.
    const bool whole = text.size() / kRedactedPerQuotedByte < max_bytes;
    const std::string redacted = without_secrets(whole ? text : text.substr(0, max_bytes * kRedactedPerQuotedByte));
    std::string out;
    const std::size_t used = append_escaped(out, redacted, whole ? max_bytes : std::min(max_bytes, redacted.size() / 2));
    if (!whole || used < redacted.size()) out += fmt::format("\u2026 ({} bytes in all)", text.size());
    return out;
}

}  // namespace kelo::support
