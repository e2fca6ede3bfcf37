// A forward proxy on loopback, as a practice's IT runs one for HTTPS: it answers CONNECT by
// opening a tunnel to the named host and port ("200 Connection established") and passes bytes
// both ways, or refuses the tunnel with a status of its own and a small error page, as squid
// and tinyproxy do. It can ask for credentials (407) in Basic, Digest or NTLM, as squid's
// basic_ncsa_auth, digest_file_auth and ntlm_fake_auth helpers do, closing the connection
// after the 407 or keeping it for the next try; speak TLS to the client (an https:// proxy, as
// stunnel in front of tinyproxy is); and close its tunnels as its idle time-out would. A request other than
// CONNECT (what libcurl sends a proxy for an http address) is recorded and answered 501: this
// proxy only tunnels.
//
//   fakes::ConnectProxy proxy;
//   fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url()}});
//   ... a client made now reaches https://127.0.0.1:<port> through the proxy ...
//   proxy.close_tunnels(fakes::ConnectProxy::Close::AtTheClientsNextBytes);
//   proxy.requests();  // "CONNECT 127.0.0.1:<port> 200" a line
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/tls_certificate.hpp"

namespace kelo::fakes {

class ConnectProxy {
public:
    // Digest: RFC 7616 with MD5 and qop "auth", as squid's digest_file_auth asks for it.
    // Ntlm: the NTLMv2 handshake (a type-2 challenge naming a target, so that libcurl answers
    // with an NTLMv2 response), the connection kept between its messages; the proxy takes the
    // user name of the type-3 message for proof, as squid's ntlm_fake_auth does.
    enum class Scheme { Basic, Digest, Ntlm };
    // How a quoting page shows the request: its head as it came, or each header in a table
    // row of its own, the value in a cell of its own cut over lines every 40 characters.
    enum class Quote { Head, Table };

    struct Options {
        // Answers every CONNECT with this status (403, 502, ...) and opens no tunnel; 0: tunnels.
        int refuse_with = 0;
        // "user:password": a CONNECT without them, in one of `schemes`, is answered 407 with a
        // challenge of each scheme, in that order.
        std::optional<std::string> credentials;
        std::vector<Scheme> schemes = {Scheme::Basic};
        // After a 407 the connection stays open for the next try (squid with persistent
        // connections on); otherwise the proxy closes it.
        bool keep_open_after_407 = false;
        // Speaks TLS to the client with this certificate: an https:// proxy.
        std::optional<TlsCertificate> tls;
        // Answers a request other than CONNECT (one it is asked to pass on) as a CONNECT: 407
        // while it lacks the `credentials` asked for, then 502 and a page that quotes its head
        // back, its Proxy-Authorization included (as a proxy's error page may). Otherwise such a
        // request is answered 501.
        bool quote_plain_requests = false;
        Quote quote = Quote::Head;
    };

    ConnectProxy();  // tunnels every CONNECT
    // Asks for `credentials` ("user:password", decoded) in Basic, as libcurl offers them only to
    // a proxy that asks, then quotes every plain request back in its 502 page.
    static Options quoting(std::string credentials);
    explicit ConnectProxy(Options options);
    ~ConnectProxy();  // stops; open tunnels are closed
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" ("https://" with TLS), or with "user:password@" before the host.
    std::string url(const std::string& userinfo = {}) const;

    // One line a request, as it was answered, with the scheme of the credentials it carried:
    // "CONNECT 127.0.0.1:8443 200", "CONNECT 127.0.0.1:8443 407",
    // "CONNECT 127.0.0.1:8443 200 Digest", "GET http://127.0.0.1:8080/r 501". A client that
    // gives up in the TLS handshake sends none.
    std::vector<std::string> requests() const;
    // The Proxy-Authorization values received, in order.
    std::vector<std::string> authorizations() const;
    // Tunnels opened so far.
    std::size_t tunnel_count() const;

    // A proxy's idle time-out running out on every open tunnel, at a moment the test chooses:
    // each is closed both ways now (the client sees the close before it sends again; this
    // returns once they are closed), or at the client's next bytes, which go nowhere (the close
    // crossing the client's next request).
    enum class Close { Now, AtTheClientsNextBytes };
    void close_tunnels(Close when);
    // The tunnels close_tunnels has closed so far.
    std::size_t closed_tunnels() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Sets the given proxy variables, and clears every other one libcurl reads (http_proxy,
// HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, NO_PROXY, no_proxy, HTTP_PROXY), for the
// scope; each is as before afterwards. libcurl reads them whenever it opens a connection.
class ScopedProxyVariables {
public:
    explicit ScopedProxyVariables(const std::vector<std::pair<std::string, std::string>>& variables);
    ~ScopedProxyVariables();
    ScopedProxyVariables(const ScopedProxyVariables&) = delete;
    ScopedProxyVariables& operator=(const ScopedProxyVariables&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

}  // namespace kelo::fakes
