// Takes a secret (an API key) out of a text that a peer may have written it into: an error text
// that quotes a reply body, say. A peer that echoes the request can write the key escaped, cut
// or re-encoded, so the text is matched after decoding, and any long enough piece of the key
// counts:
//   - JSON escapes (\/, \", \\, \uXXXX with surrogate pairs) and percent-encoding are decoded
//     first (twice, for one inside the other), and line breaks (raw, \n, \r, %0A, %0D) dropped
//     with the spaces and tabs that indent the next line;
//   - letters match in either case;
//   - any kSecretPieceLength characters in a row of the key match (the whole key when shorter),
//     and so do those of its UTF-16LE form and of the Base64 forms of both (standard and URL
//     alphabets, at each of the three alignments inside a longer Base64 text, the two that
//     start inside a group only for a secret long enough to leave kSecretPieceLength
//     characters there).
//   - the text is searched as written and after each of the two decodings, so that an escape
//     that takes in a secret's first character ("%5f3a9c1e7b" for the key "5f3a9c1e7b") leaves
//     it whole in the text as written.
// Besides, the value of every Authorization and Proxy-Authorization header line the text quotes
// (the name at the start of the text or a line, or after the ">" of a markup tag) is taken out
// to the end of its line, whatever its scheme, with any folded (indented) lines after it.
// Each match is replaced, as it stands in the text, by "[redacted]".
//
//   redact_secret(R"({"echo":"kc\/live-9f8e7d6c5b4a"})", "kc/live-9f8e7d6c5b4a")
//       == R"({"echo":"[redacted]"})"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::support {

// The shortest piece of a secret that is matched on its own.
inline constexpr std::size_t kSecretPieceLength = 12;

// A text of which only the part from `secret_from` (a byte offset) on is secret: a piece of it
// counts only where it holds some of that part. "user:password" is one, whose user name is no
// secret; whole secrets start at 0.
struct SecretText {
    std::string text;
    std::size_t secret_from = 0;
    bool operator==(const SecretText&) const = default;
};

// The text with every form of `secret` and every credential header value replaced by
// "[redacted]"; an empty secret takes out the header values alone.
std::string redact_secret(std::string_view text, std::string_view secret);
// The same for several secrets at once (empty ones are passed over), the text decoded once.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);
// The same with texts secret in part besides.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets,
                           const std::vector<SecretText>& partly_secret);

// The texts whose every piece gives `secret` away, before letter case is folded: the secret,
// its UTF-16LE form and the Base64 forms of each (what a search of the text must look for).
std::vector<std::string> secret_forms(std::string_view secret);

}  // namespace kelo::support
