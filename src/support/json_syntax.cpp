/*
 * Walks a JSON text once by recursive descent to find its first syntax fault, and finds and
 * rewrites escapes of half a surrogate pair. The parse methods share one cursor and one error
 * slot: a method that returns false has already stored the message and offset, so its callers only
 * pass the false upwards. No values are built, and numbers are converted only to test their range.
 * The surrogate functions scan the raw text without the checker. They matter to it because the
 * checker refuses a lone half but accepts the replacement escape.
 */
#include "support/json_syntax.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::support::json_read {
namespace {

constexpr int kDepthLimit = 128;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when a number that does not fit a double is too large (rather than too small, which
// reads as zero).
bool overflows(std::string_view number) {
    // Only the magnitude matters from here on, so the sign is dropped.
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    const auto exp_at = number.find_first_of("eE");
    if (number.substr(0, exp_at).find_first_of("123456789") == std::string_view::npos) return false;  // zero
    long long exponent = 0;
    if (exp_at != std::string_view::npos) {
        std::string_view e = number.substr(exp_at + 1);
        // std::from_chars reads a leading minus but not a plus, so "1e+400" would fail to convert
        // without this.
        if (!e.empty() && e.front() == '+') e.remove_prefix(1);
        const auto [ptr, ec] = std::from_chars(e.data(), e.data() + e.size(), exponent);
        (void)ptr;
        // The exponent does not even fit a long long, so its sign alone decides: a positive one is
        // too large, a negative one too small.
        if (ec == std::errc::result_out_of_range) return e.front() != '-';
        number = number.substr(0, exp_at);
    }
    const auto dot = number.find('.');
    const std::string_view integer = number.substr(0, dot);
    // The sum is the count of digits before the decimal point once the exponent is applied:
    // "12e400" gives 402, too large, and "12e-400" gives -398, too small. The caller has already
    // found the number out of range, so the sign of the sum is enough.
    if (integer != "0") return exponent + static_cast<long long>(integer.size()) > 0;
    // 0.000ddd: the first significant digit sits after the leading zeros.
    const std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
    // A nonzero digit is certain to be here, because an all-zero mantissa returned early and the
    // integer part is "0". For "0.001e400" the index is 2, and 400 - 2 is positive: too large.
    const auto first = fraction.find_first_not_of('0');
    return exponent - static_cast<long long>(first) > 0;
}

// A recursive-descent checker that stops at the first fault, in the order and with the
// positions of a streaming reader: "error" positions count the bytes consumed, "peek"
// positions include the byte looked at.
class Checker {
public:
    explicit Checker(std::string_view text) : s_(text) {}

    std::optional<SyntaxError> run() {
        // White space may follow the value, but nothing else: "1 2" fails at offset 3, with the
        // second digit counted.
        if (!value()) return std::move(error_);
        skip_whitespace();
        if (i_ < s_.size()) {
            peek_error("trailing characters");
            return std::move(error_);
        }
        return std::nullopt;
    }

    // The whole text is one number as the grammar writes it, whatever its size.
    bool whole_number() {
        // number_syntax starts past the sign, so it is consumed here. White space is not skipped
        // and the range is not tested, which is why " 1" fails and "1e400" passes.
        if (!at_end() && s_[i_] == '-') ++i_;
        return number_syntax() && at_end();
    }

private:
    // The offset is the cursor as it stands, so a caller that wants the offending byte counted
    // must step past it first. Returning false lets callers report and leave in one statement.
    bool error(std::string_view message) {
        error_ = SyntaxError{std::string(message), i_};
        return false;
    }
    bool peek_error(std::string_view message) {
        // At the end of the text there is no byte to look at, so the offset is held to the text's
        // size.
        error_ = SyntaxError{std::string(message), std::min(s_.size(), i_ + 1)};
        return false;
    }

    bool at_end() const { return i_ >= s_.size(); }

    void skip_whitespace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }

    bool value() {
        skip_whitespace();
        if (at_end()) return peek_error(kEofValue);
        switch (s_[i_]) {
            case 'n': ++i_; return ident("ull");
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            // The number's start is put back on the sign, so that the converted token includes it.
            case '-': ++i_; return number(i_ - 1);
            case '"': ++i_; return string();
            case '[':
            case '{': {
                // The counter is lowered before the test, so with a limit of 128 the 128th open
                // bracket reaches 0 and is refused while 127 pass. This bounds the recursion
                // through sequence and map. It is raised again on the way out, so siblings do not
                // add up.
                if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
                const bool is_array = s_[i_] == '[';
                ++i_;
                const bool ok = is_array ? sequence() : map();
                ++depth_left_;
                return ok;
            }
            default:
                if (is_digit(s_[i_])) return number(i_);
                return peek_error("expected value");
        }
    }

    bool ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end()) return error(kEofValue);
            if (s_[i_++] != expected) return error("expected ident");
        }
        return true;
    }

    bool digits() {
        while (!at_end() && is_digit(s_[i_])) ++i_;
        return true;
    }

    // `start` is the token's first byte, sign included, while the cursor is already past the sign.
    // A token too small for a double, such as "1e-400", is accepted.
    bool number(std::size_t start) {
        if (!number_syntax()) return false;
        const std::string_view token = s_.substr(start, i_ - start);
        double parsed = 0;
        const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
        (void)ptr;
        if (ec == std::errc::result_out_of_range && overflows(token)) return error("number out of range");
        return true;
    }

    // A number's digits, fraction and exponent, from just past its sign.
    bool number_syntax() {
        if (at_end()) return error(kEofValue);
        const char first = s_[i_++];
        if (first == '0') {
            // After a leading zero only a fraction, an exponent or the number's end may follow, so
            // "01" fails at offset 2.
            if (!at_end() && is_digit(s_[i_])) return peek_error("invalid number");
        } else if (is_digit(first)) {
            digits();
        } else {
            return error("invalid number");
        }
        if (!at_end() && s_[i_] == '.') {
            ++i_;
            if (at_end()) return peek_error(kEofValue);
            if (!is_digit(s_[i_])) return peek_error("invalid number");
            digits();
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (at_end()) return error(kEofValue);
            if (!is_digit(s_[i_++])) return error("invalid number");
            digits();
        }
        return true;
    }

    // Expects the cursor just past the opening quote; used for values and for object keys.
    bool string() {
        const std::size_t start = i_;
        // Plain bytes are skipped in a run. The cast to unsigned char keeps bytes from 0x80 up
        // from comparing as negative where char is signed, which would make them look like control
        // characters.
        while (true) {
            while (!at_end() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
            if (at_end()) return error(kEofString);
            const char c = s_[i_++];
            if (c == '"') {
                // UTF-8 is checked over the whole raw string only at its closing quote, so a bad
                // escape or control character in the same string is reported first. The length
                // leaves out the quote: for "ab" it is 4 - 1 - 1 = 2.
                if (!is_valid_utf8(s_.substr(start, i_ - 1 - start))) return error("invalid unicode code point");
                return true;
            }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
            if (!escape()) return false;
        }
    }

    bool escape() {
        if (at_end()) return error(kEofString);
        switch (s_[i_++]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
            case 'u': return unicode_escape();
            default: return error("invalid escape");
        }
    }

    bool hex4(int& out) {
        // With fewer than four bytes left the cursor moves to the end, so the offset counts the
        // whole text.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error(kEofString);
        }
        out = 0;
        bool valid = true;
        // All four bytes are consumed even after a bad one, so the fault's offset lies after the
        // fourth.
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit_value(s_[i_++]);
            valid = valid && d >= 0;
            out = out * 16 + (d < 0 ? 0 : d);
        }
        return valid ? true : error("invalid escape");
    }

    bool unicode_escape() {
        int first = 0;
        if (!hex4(first)) return false;
        if (first >= 0xDC00 && first <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (first < 0xD800 || first > 0xDBFF) return true;
        for (const char expected : {'\\', 'u'}) {
            if (at_end()) return error(kEofString);
            if (s_[i_++] != expected) return error("unexpected end of hex escape");
        }
        int second = 0;
        if (!hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return error("lone leading surrogate in hex escape");
        return true;
    }

    bool sequence() {
        bool first = true;
        while (true) {
            skip_whitespace();
            if (at_end()) return peek_error(kEofList);
            if (s_[i_] == ']') {
                ++i_;
                return true;
            }
            // A comma counts as a separator only after an element. In "[,1]" it falls through to
            // value(), which reports "expected value".
            if (!first && s_[i_] == ',') {
                ++i_;
                skip_whitespace();
            } else if (first) {
                first = false;
            } else {
                return peek_error("expected `,` or `]`");
            }
            if (at_end()) return peek_error(kEofValue);
            // Reached only after a comma, since a bracket closing an empty or finished list has
            // returned above.
            if (s_[i_] == ']') return peek_error("trailing comma");
            if (!value()) return false;
        }
    }

    // Takes the same steps as sequence, with a key and colon before each value. Repeated keys are
    // not looked for here.
    bool map() {
        bool first = true;
        while (true) {
            skip_whitespace();
            if (at_end()) return peek_error(kEofObject);
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            if (!first && s_[i_] == ',') {
                ++i_;
                skip_whitespace();
            } else if (first) {
                first = false;
            } else {
                return peek_error("expected `,` or `}`");
            }
            if (at_end()) return peek_error(kEofValue);
            if (s_[i_] == '}') return peek_error("trailing comma");
            if (s_[i_] != '"') return peek_error("key must be a string");
            ++i_;
            if (!string()) return false;
            skip_whitespace();
            if (at_end()) return peek_error(kEofObject);
            if (s_[i_] != ':') return peek_error("expected `:`");
            ++i_;
            if (!value()) return false;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    // Nesting levels left, counting the one that is refused.
    int depth_left_ = kDepthLimit;
    std::optional<SyntaxError> error_;
};

}  // namespace

std::optional<SyntaxError> find_syntax_error(std::string_view text) { return Checker(text).run(); }

std::optional<unsigned> utf16_unit(std::string_view text, std::size_t at) {
    const int unit = hex_value(text, at, 4);
    if (unit < 0) return std::nullopt;
    return static_cast<unsigned>(unit);
}

namespace {

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::vector<std::size_t> lone_surrogate_escapes(std::string_view text) {
    std::vector<std::size_t> found;
    // In JSON a backslash stands only in strings, where each begins an escape unless an escape
    // of a backslash ends with it: the "\u" at `at` is an escape when an odd run of backslashes
    // ends there.
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
        // Counts the backslashes ending at `at`, itself included. Two before the "u" are an
        // escaped backslash and a plain letter, so an even run is skipped; three are an escaped
        // backslash and then a real escape.
        std::size_t run = 1;
        while (run <= at && text[at - run] == '\\') ++run;
        if (run % 2 == 0) continue;
        const auto unit = utf16_unit(text, at + 2);
        if (!unit || (!is_high_surrogate(*unit) && !is_low_surrogate(*unit))) continue;
        if (is_high_surrogate(*unit) && text.compare(at + 6, 2, "\\u") == 0) {
            const auto next = utf16_unit(text, at + 8);
            if (next && is_low_surrogate(*next)) {
                at += 6;  // the pair's low half is read with it
                continue;
            }
        }
        found.push_back(at);
    }
    return found;
}

PeerJsonText::PeerJsonText(std::string_view text) : original_(text) {
    const std::vector<std::size_t> escapes = lone_surrogate_escapes(text);
    // Without such escapes no copy is made and text() views the caller's own bytes.
    if (escapes.empty()) return;
    replaced_.emplace(text);
    // Four digits replace four, so the offsets still to be visited stay right.
    for (const std::size_t at : escapes) replaced_->replace(at + 2, 4, "fffd");
}

bool is_json_number(std::string_view text) { return Checker(text).whole_number(); }

}  // namespace kelo::support::json_read
