// Texts shortened for events and log lines: cut at a byte budget, never inside a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelo::workflow {

// The longest beginning of `text` that has at most `max_bytes` bytes and does not end inside a
// UTF-8 sequence. Bytes that are not well-formed UTF-8 count as one character each.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace kelo::workflow
