// The wording of the HTTP client's failures: each finished transfer's libcurl result becomes
// the reply or an Error whose text says what failed and where (before the reply's head or in
// its body), whether a request that timed out had been sent, why a certificate was refused
// (the peer's or an https:// proxy's), and with which status a forward proxy refused a tunnel
// (or, with 407, a request it was to pass on), from libcurl's fixed texts, OpenSSL's and the
// system's only: never the address or a header value. Internal to the http module.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http/client.hpp"
#include "http/transfer.hpp"

namespace kelo::http {

// The reply of a transfer libcurl has finished with `code`, or its failure, with whether the
// request may have reached the peer (`sent`).
support::Result<Response, Error> outcome_of(Transfer& transfer, CURLcode code);

}  // namespace kelo::http
