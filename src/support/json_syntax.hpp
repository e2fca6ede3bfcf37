// Finds the first syntax error of a JSON text and words it as the program's peers do
// ("expected `,` or `}`", "EOF while parsing a string", ...), with the byte offset the
// position is taken at. Used to explain why a parse failed.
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

}  // namespace kelo::support::json_read
