// The credentials in a request head libcurl sends a proxy (its Proxy-Authorization lines, on a
// CONNECT or on a request the proxy passes on), as the secrets to take out of the texts worded
// from the reply: a proxy that quotes the request back hands them over otherwise. Internal to
// the http module.
//
//   add_sent_credentials("CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: NTLM TlRMTVNT...\r\n\r\n", held)
//   // held: {"TlRMTVNT..."}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelo::http {

// Appends, once each, what the head's Proxy-Authorization values prove: the token of a scheme
// that sends one (Basic, NTLM, Negotiate), and the response of a Digest answer (its other
// parameters are the user name, the proxy's own realm and nonce and the address).
void add_sent_credentials(std::string_view head, std::vector<std::string>& out);

}  // namespace kelo::http
