// A text a peer wrote (a connector's, gateway's or proxy's reply body, a model or speech
// service's words), made fit to quote in an error text, an event or a log line: it can carry
// back no secret the program holds or was given, and it can neither hide nor reorder what the
// operator reads around it, nor act on a terminal that shows it.
//   - every secret is taken out first (support::without_secrets);
//   - every character that acts on display (support::acts_on_display: the C0 controls, DEL and
//     the C1 controls, the format characters, which hold the zero-width ones U+200B-U+200F,
//     U+2060-U+2064 and U+FEFF and the bidirectional embeddings, overrides and isolates
//     U+202A-U+202E and U+2066-U+2069, and the line and paragraph separators) is then written
//     as the log writes it (support::visible_escape): "\n", "\r", "\t", "\u{1b}", "\u{202e}",
//     and "\x{ff}" for each byte of ill-formed UTF-8. Backslashes stay as the peer wrote them.
//
//   // with the connector key "kc-9f8e7d6c5b4a" held:
//   outside_text("bad\x1b[2J key kc-9f8e7d6c5b4a") == "bad\\u{1b}[2J key [redacted]"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::support {

std::string outside_text(std::string_view text);

// Of a text longer than this many times the bytes a quote may hold, only the first bytes so
// many times the quote are redacted and quoted from: redacting a reply of many megabytes whole
// would cost far more than the quote it yields.
inline constexpr std::size_t kRedactedPerQuotedByte = 16;

// The same, cut to at most `max_bytes` bytes (escapes and "[redacted]" marks included) before a
// character: a text that is not quoted whole ends with "… (N bytes in all)", N counting the
// peer's bytes. The secrets are taken out of the whole text before it is cut (of a text over
// kRedactedPerQuotedByte times `max_bytes`, out of that many bytes, the quote then keeping to
// the first half of what is left), so that none that straddles the cut leaves its first
// characters.
std::string quoted_outside_text(std::string_view text, std::size_t max_bytes);

}  // namespace kelo::support
