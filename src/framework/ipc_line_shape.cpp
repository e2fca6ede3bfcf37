#include "framework/ipc_line_shape.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/ipc_protocol.hpp"
#include "support/json_syntax.hpp"

namespace kelo::framework::ipc {
namespace {

using nlohmann::json;

// The key a string token (quotes included) names.
TopKey top_key_token(std::string_view token) {
    std::string_view name = token.substr(1, token.size() - 2);
    // Declared outside the branch because name may end up viewing the string inside it, which has
    // to live until top_key has compared it.
    json unescaped;
    if (name.find('\\') != std::string_view::npos) {
        // Written with escapes ("\u0069d"): the key as the JSON reader reads it.
        unescaped = json::parse(token, nullptr, false);
        // With exceptions off, a token that fails to parse comes back as a discarded value, which
        // is no string and so counts as Other.
        if (!unescaped.is_string()) return TopKey::Other;
        name = unescaped.get_ref<const std::string&>();
    }
    return top_key(name);
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool in_number(char c) { return starts_number(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

using support::json_read::utf16_unit;

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

TopKey top_key(std::string_view name) {
    if (name == "id") return TopKey::Id;
    if (name == "cmd") return TopKey::Cmd;
    if (name == "args") return TopKey::Args;
    if (name == "bytes") return TopKey::Bytes;
    return TopKey::Other;
}

// Brackets, commas and colons count only outside strings. Malformed text is scanned to its end
// too, since nothing here rejects it.
Shape shape_of(std::string_view text) {
    Shape shape;
    int depth = 0;
    bool top_ended = false;   // the first top-level value has closed
    bool in_string = false;
    bool escaped = false;
    bool expect_key = false;  // at the top level of an object: the next string is a key
    bool id_key = false;      // that key was "id"
    bool id_string = false;   // the string being read is the value of the "id" key
    std::size_t string_start = 0;
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t high_at = kNone;  // the escape of a high surrogate, waiting for its low half
    auto lone_high = [&] {
        if (high_at != kNone) shape.lone_surrogates.push_back(high_at);
        high_at = kNone;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool top = depth == 1 && !top_ended;
        if (in_string) {
            if (escaped) {
                escaped = false;
                // Other escapes leave a waiting high surrogate in place; the distance check below
                // then keeps it from pairing across them.
                if (c != 'u') continue;
                const std::size_t at = i - 1;
                const auto unit = utf16_unit(text, i + 1);
                if (high_at != kNone && high_at + 6 == at && unit && is_low_surrogate(*unit)) {
                    high_at = kNone;
                    continue;
                }
                lone_high();
                if (unit && is_high_surrogate(*unit)) high_at = at;
                else if (unit && is_low_surrogate(*unit)) shape.lone_surrogates.push_back(at);
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                // A high surrogate cannot pair with anything beyond its own string.
                lone_high();
                if (top && expect_key) {
                    const TopKey key = top_key_token(text.substr(string_start, i + 1 - string_start));
                    id_key = key == TopKey::Id;
                    shape.keys.count(key);
                } else if (top && id_string) {
                    shape.has_id = true;
                    shape.id_at = string_start;
                    shape.id_end = i + 1;
                }
                id_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                string_start = i;
                break;
            case '[':
            case '{':
                // Read on past it all the same: a second "id" after it still counts.
                if (++depth > kMaxNesting && !shape.too_deep) {
                    shape.too_deep = true;
                    shape.too_deep_at = i;
                }
                if (depth == 1 && !top_ended) expect_key = c == '{';
                break;
            case ']':
            case '}':
                // A stray closer ends the top level as well, so nothing after it is taken for a
                // key or an id.
                if (--depth <= 0) top_ended = true;
                break;
            case ',':
                if (top) expect_key = true;
                break;
            case ':': {
                if (!top) break;
                expect_key = false;
                if (!std::exchange(id_key, false)) break;
                std::size_t start = i + 1;
                while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
                    ++start;
                // A repeated "id" key replaces what the earlier one found, even when its own value
                // is neither number nor string.
                shape.has_id = false;
                shape.id_is_number = false;
                if (start < text.size() && starts_number(text[start])) {
                    std::size_t end = start;
                    while (end < text.size() && in_number(text[end])) ++end;
                    shape.has_id = true;
                    shape.id_is_number = true;
                    shape.id_at = start;
                    shape.id_end = end;
                    // The loop's own increment then lands on the character after the number, so a
                    // comma or brace there is still handled.
                    i = end - 1;
                } else if (start < text.size() && text[start] == '"') {
                    id_string = true;
                }
                break;
            }
            default:
                break;
        }
    }
    return shape;
}

std::string with_lone_surrogates_replaced(std::string_view line, const std::vector<std::size_t>& escapes) {
    std::string text(line);
    for (const std::size_t at : escapes) text.replace(at + 2, 4, "FFFD");
    return text;
}

}  // namespace kelo::framework::ipc
