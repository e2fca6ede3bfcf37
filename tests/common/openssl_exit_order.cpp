// OpenSSL keeps an error queue and random generators per thread and frees them as the thread
// ends, but only until its own exit handler has run. The process-wide runtime
// (runtime::global()) is a function-local static whose threads are joined by its destructor at
// exit; a test that first reaches OpenSSL (through libcurl's global initialisation, say) after
// that runtime was made has OpenSSL's exit handler run first, and those threads' state is never
// released. Initialising OpenSSL before main puts its exit handler after every destructor of a
// test program, so each thread's state goes with its thread. An option must be given: with
// none the call returns before OpenSSL registers its exit handler. Its error texts are loaded by
// every TLS user anyway.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool kOpenSslInitialisedFirst = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;

}  // namespace
