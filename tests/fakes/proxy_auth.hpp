// What the test proxy needs of the schemes it asks for credentials in: Base64, Digest's MD5
// and parameters (RFC 7616), NTLM's messages (a type-2 challenge, the user name of a type 3).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kelo::fakes::proxy_auth {

std::string base64(std::string_view bytes);

std::string md5_hex(std::string_view text);
// A fresh nonce.
std::string random_hex();
// The parameters of a Digest answer (`username="kelo", nc=00000001, ...`), unquoted.
std::map<std::string, std::string> digest_parameters(std::string_view text);

// What a Proxy-Authorization value proves: the token after its scheme, or a Digest answer's
// response.
std::string proof_of(std::string_view authorization);

// The message of an "NTLM <Base64>" value, decoded.
std::string ntlm_message(std::string_view authorization);
// The type of an NTLM message, 0 when it is none.
std::size_t ntlm_type(std::string_view message);
// A type-2 challenge in Base64, with a target (a domain name), Unicode and extended security:
// libcurl answers it with an NTLMv2 response and the user name in UTF-16LE.
std::string ntlm_challenge();
// The user name of a type-3 message, as it carries it in UTF-16LE (ASCII).
std::string ntlm_user(std::string_view message);

}  // namespace kelo::fakes::proxy_auth
