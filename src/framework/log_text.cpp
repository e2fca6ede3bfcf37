#include "framework/log_text.hpp"

#include <fmt/format.h>

#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::framework {
namespace {

std::string escaped(std::string_view sequence, char32_t cp) {
    // A backslash of the client's own is doubled, so that no text it sends reads as an escape.
    if (cp == U'\\') return "\\\\";
    std::string escape = support::visible_escape(sequence, cp);
    return escape.empty() ? std::string(sequence) : escape;
}

// Each character of the text as `piece` gives it, until the next one would pass the limit.
template <class Piece>
std::string cut(std::string_view client_text, Piece piece_of) {
    std::string out;
    std::size_t pos = 0;
    while (pos < client_text.size()) {
        const std::size_t start = pos;
        const char32_t cp = support::next_code_point(client_text, pos);
        std::string piece = piece_of(client_text.substr(start, pos - start), cp);
        if (out.size() + piece.size() > kMaxLoggedClientText) {
            out += fmt::format("… ({} more bytes)", client_text.size() - start);
            break;
        }
        out += piece;
    }
    return out;
}

}  // namespace

std::string loggable(std::string_view client_text) { return cut(client_text, escaped); }

std::string cut_for_log(std::string_view client_text) {
    if (client_text.size() <= kMaxLoggedClientText) return std::string(client_text);
    const std::string_view kept = support::utf8_prefix(client_text, kMaxLoggedClientText);
    return fmt::format("{}… ({} more bytes)", kept, client_text.size() - kept.size());
}

std::optional<std::string> cut_optional_for_log(const std::optional<std::string>& client_text) {
    if (!client_text) return std::nullopt;
    return cut_for_log(*client_text);
}

}  // namespace kelo::framework
