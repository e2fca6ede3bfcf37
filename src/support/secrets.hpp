// Every secret the program holds or was given, kept in one place so that one redaction takes
// them all out of a text a peer wrote before that text is quoted anywhere (an error text, an
// event, a log line): a connector, gateway, proxy or service that echoes a request can hand
// back the key the request carried, or the proxy credentials libcurl added to it.
//
// The held secrets are the connector key, the model services' keys, the speech service's key
// and the refresh token, each put here by the code that sends or keeps it. The proxy
// credentials are read from the environment at each redaction, as libcurl reads the proxy
// address there whenever it opens a connection (http_proxy, https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY): the user name and the password as written and percent-decoded, and
// "user:password" decoded, whose Base64 form is the Basic token of Proxy-Authorization.
//
//   support::hold_secret(support::Secret::ConnectorKey, key);
//   support::without_secrets(body)  // every form of each one replaced by "[redacted]"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelo::support {

enum class Secret { ConnectorKey, AnthropicKey, GeminiKey, SpeechKey, RefreshToken };

// Holds the secret of that kind in place of the one held before. An empty value holds nothing
// in its place.
void hold_secret(Secret kind, std::string_view value);

// What libcurl sends of the credentials in one proxy address ("http://user:pa%40ss@host:3128",
// or without a scheme): the user name and the password as written, the same percent-decoded,
// and "user:password" decoded. None when the address carries no credentials.
std::vector<std::string> proxy_credentials(std::string_view proxy_address);

// The text with every held secret and every credential of the environment's proxy addresses
// taken out in each form support::redact_secrets knows.
std::string without_secrets(std::string_view text);

}  // namespace kelo::support
