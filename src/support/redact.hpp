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
//     alphabets, at each of the three alignments inside a longer Base64 text; at the two that
//     start inside a group, the letters made of the secret's bits alone, looked for when there
//     are at least kSecretPieceLength of them). A secret of more than
//     kMaxSecretBytesInEveryForm bytes is looked for as it stands alone;
//   - the text is searched as written and after each of the two decodings, and from inside each
//     escape on, so that an escape that takes in a secret's first characters ("%5f3a9c1e7b" for
//     the key "5f3a9c1e7b", "100%29D%27G" for the key "29D'G") does not hide the rest.
// Besides, the value of every Authorization, Proxy-Authorization and x-api-key header line the
// text quotes (the name at the start of the text or a line, or after the ">" of a markup tag) is
// taken out to the end of its line, whatever its scheme or length, with any folded (indented)
// lines after it.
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

// The longest secret looked for in every form. Each piece of each form takes a slot of a table,
// about 1 KB a byte of the secret in all; one that is longer (no key or token the program is
// given comes near it, and no store or peer would take one that long) is looked for only as it
// stands, which takes at most 64 bytes a byte.
inline constexpr std::size_t kMaxSecretBytesInEveryForm = 4096;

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
