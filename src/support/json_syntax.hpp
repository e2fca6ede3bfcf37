// Finds the first syntax error of a JSON text and words it as the program's peers do
// ("expected `,` or `}`", "EOF while parsing a string", ...), with the byte offset the
// position is taken at. Used to explain why a parse failed; and whether a text is a number.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kelo::support::json_read
