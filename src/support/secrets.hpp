// Every secret the program holds or was given, kept in one place so that one redaction takes
// them all out of a text a peer wrote before that text is quoted anywhere (an error text, an
// event, a log line): a connector, gateway, proxy or service that echoes a request can hand
// back the key the request carried, or the proxy credentials libcurl added to it.
//
// The held secrets are the connector key, the model services' keys, the speech service's key
// and the refresh token, each put here by the code that sends or keeps it: every value held is
// kept (a key changed while the program runs may still come back in an echo of a request sent
// with the old one). A value of fewer than kMinSecretLength characters is held in no
// form, as a short proxy password is not: matched whole in any case wherever its letters stand,
// a key such as "abcde" would take letters out of every text. One of more than
// kMaxSecretBytesInEveryForm bytes is looked for only as it stands, so that what it costs stays
// bounded; a store that cannot take a value refuses it before it is held.
//
// The proxy credentials are read from the environment at each redaction, as
// libcurl reads the proxy address there whenever it opens a connection (http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY): "user:password" decoded, whose Base64 form
// is the Basic token of Proxy-Authorization, and the password alone as written and
// percent-decoded when it has at least kMinSecretLength characters. The user name alone
// is no secret, and a shorter password, matched whole in any case wherever its letters stand,
// would take letters out of every text. What libcurl sent a proxy in another scheme (NTLM,
// Digest) is held for as long as the reply it was sent for is kept (hold_secrets_while), under
// the same least length (a token or a Digest response is far longer; a short Basic token is
// that of a short "user:password", taken out as such).
//
//   support::hold_secret(support::Secret::ConnectorKey, key);
//   support::without_secrets(body)  // every form of each one replaced by "[redacted]"
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/redact.hpp"

namespace kelo::support {

enum class Secret { ConnectorKey, AnthropicKey, GeminiKey, SpeechKey, RefreshToken };

// The fewest characters (code points) of a secret taken out of a text on its own: of a value
// held (hold_secret, hold_secrets_while), a shorter one is held in no form, and of a proxy
// password (percent-decoded), a shorter one is taken out only within "user:password".
inline constexpr std::size_t kMinSecretLength = 8;

// Holds the secret of that kind besides every one held before. A value of fewer than
// kMinSecretLength code points (an empty one too) holds nothing.
void hold_secret(Secret kind, std::string_view value);

// Secrets held while the returned handle or a copy of it lives: the credentials sent with one
// request, held as long as its reply is kept. Values of fewer than kMinSecretLength code
// points are passed over; none left, no handle.
class HeldWhile;
using SecretHold = std::shared_ptr<const HeldWhile>;
SecretHold hold_secrets_while(std::vector<std::string> values);

// What is taken out of a text of the credentials in one proxy address
// ("http://user:pa%40ss@host:3128", or without a scheme): "user:password" decoded, which
// libcurl sends in Basic, secret from the password on (a piece of it that lies within the user
// name is no secret), and the password as written and decoded when it has at least
// kMinSecretLength characters. None when the address carries no credentials.
std::vector<SecretText> proxy_credentials(std::string_view proxy_address);

// The text with every held secret and every credential of the environment's proxy addresses
// taken out in each form support::redact_secrets knows, and the value of every Authorization
// and Proxy-Authorization header line it quotes.
std::string without_secrets(std::string_view text);

}  // namespace kelo::support
