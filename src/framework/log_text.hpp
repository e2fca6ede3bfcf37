// Text that came from an IPC client, made fit for one line of the log: it can neither start a
// line of its own, nor hide or reorder what stands around it, nor fill the log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::framework {

// Longest text a client may put into one log line, escapes included.
inline constexpr std::size_t kMaxLoggedClientText = 512;

// Printable UTF-8 stays as it is. A backslash becomes "\\"; line feed, carriage return and tab
// "\n", "\r", "\t"; other control, format and line or paragraph separator characters
// "\u{hex}"; every byte of ill-formed UTF-8 "\x{hex}". What passes kMaxLoggedClientText is cut
// at a character and replaced by "… (N more bytes)", N counting the client's bytes.
std::string loggable(std::string_view client_text);

// The same cut without the escaping, for a text that its log line escapes by rules of its own
// (the connector's audit fields quote theirs).
std::string cut_for_log(std::string_view client_text);
std::optional<std::string> cut_optional_for_log(const std::optional<std::string>& client_text);

}  // namespace kelo::framework
