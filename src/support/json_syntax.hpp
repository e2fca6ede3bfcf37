// Finds the first syntax error of a JSON text and words it as the program's peers do
// ("expected `,` or `}`", "EOF while parsing a string", ...), with the byte offset the
// position is taken at. Used to explain why a parse failed; and whether a text is a number.
// And a peer's text with the escapes of half a surrogate pair read as U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::support::json_read {

struct SyntaxError {
    std::string message;
    std::size_t offset = 0;  // the position is that of this many bytes read
};

// Nothing when the text is one valid JSON value (nested at most 127 levels) with only white
// space around it.
std::optional<SyntaxError> find_syntax_error(std::string_view text);

// Whether the text is one JSON number as the grammar writes it, with nothing around it, whatever
// its size: "-0", "1.50" and "1e400" are; "-", "1.", "1e" and "01" are not.
bool is_json_number(std::string_view text);

// The UTF-16 code unit that the four hex digits at `at` write (those of a "\u" escape), if
// there are four hex digits there.
std::optional<unsigned> utf16_unit(std::string_view text, std::size_t at);

// Where each escape of half a UTF-16 surrogate pair in the text's strings begins: a high half
// not followed at once by the escape of a low one ("\ud83e" alone), or a low half not after a
// high one. An escaped backslash before a "u" ("\\ud83e") is no escape.
std::vector<std::size_t> lone_surrogate_escapes(std::string_view text);

// A JSON text as read from a peer (the connector, the model services, the speech service). A
// peer's JSON writer (JSON.stringify, .NET's serialiser, Python's json) writes the half of a
// surrogate pair that a text cut inside one leaves as an escape of its own ("\ud83e"), which
// the grammar allows (RFC 8259 section 8.2): each such escape reads as U+FFFD, written "\ufffd"
// in a copy of the text, as long as the escape it stands for, so that every position stays where
// it was. Without one, the text itself. Keep it alive while its text() is read.
class PeerJsonText {
public:
    explicit PeerJsonText(std::string_view text);
    PeerJsonText(const PeerJsonText&) = delete;
    PeerJsonText& operator=(const PeerJsonText&) = delete;

    std::string_view text() const { return replaced_ ? std::string_view(*replaced_) : original_; }

private:
    std::string_view original_;
    std::optional<std::string> replaced_;
};

}  // namespace kelo::support::json_read
