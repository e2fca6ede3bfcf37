// The client through a forward proxy that the environment names, as a practice's IT sets one:
// which variables libcurl follows, tunnels the proxy closes while idle, tunnels it refuses, and
// the texts of transport failures, which read as they do on a direct connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/connect_proxy.hpp"
#include "fakes/http_server.hpp"
#include "fakes/proxy_auth.hpp"
#include "fakes/tls_certificate.hpp"
#include "http/client.hpp"
#include "support/secrets.hpp"

namespace kelo::http {
namespace {

using fakes::ConnectProxy;
using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::ScopedProxyVariables;
using namespace std::chrono_literals;

// A TLS server for 127.0.0.1 and a CA file naming its certificate.
struct TlsPeer {
    fakes::TlsCertificate certificate = fakes::make_self_signed_certificate("IP:127.0.0.1");
    FakeHttpServer server{certificate};
    fakes::TempFile trusted{"kelo-proxy-ca", certificate.certificate_pem};

    std::shared_ptr<Client> client(ClientOptions options = {}) const {
        options.extra_ca_file = trusted.path();
        auto made = Client::create(std::move(options));
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? *made : nullptr;
    }
};

// A proxy that asks for `credentials` ("user:password") in these schemes, closing the
// connection after its 407 or keeping it open, and quotes a plain request back.
ConnectProxy::Options asking_for(std::string credentials, std::vector<ConnectProxy::Scheme> schemes, bool keep_open) {
    ConnectProxy::Options options = ConnectProxy::quoting(std::move(credentials));
    options.schemes = std::move(schemes);
    options.keep_open_after_407 = keep_open;
    return options;
}

// A request through such a proxy with the credentials of its address: the message it fails
// with, or none when tunnelled and answered, and the proxy's answers to one request.
struct AskingCase {
    const char* name;
    ConnectProxy::Options options;
    std::string userinfo;
    const char* message;
    std::vector<std::string> answers;
};

Request request(std::string method, std::string url, bool repeatable = false) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.repeatable = repeatable;
    if (r.method == "POST") r.body = "{}";
    return r;
}

// libcurl reads the proxy variables itself; these rows pin which ones it follows for which
// address, as the README states them. An http address is sent to the proxy as a request for
// the whole URL (the test proxy answers 501), an https one through a CONNECT tunnel.
TEST(HttpClientThroughAProxy, FollowsTheVariablesLibcurlReads) {
    TlsPeer https;
    https.server.route("GET", "/r", HttpReply::json(200, "{}"));
    FakeHttpServer http;
    http.route("GET", "/r", HttpReply::json(200, "{}"));
    ConnectProxy proxy;
    const std::string via = proxy.url();
    const std::string localhost = "http://localhost:" + std::to_string(http.port()) + "/r";
    // Where nothing listens: a request sent there would fail.
    const std::string dead = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string url;
        bool through_the_proxy;
    };
    const Case cases[] = {
        {"HTTPS_PROXY_https", {{"HTTPS_PROXY", via}}, https.server.base_url() + "/r", true},
        {"https_proxy_https", {{"https_proxy", via}}, https.server.base_url() + "/r", true},
        {"ALL_PROXY_https", {{"ALL_PROXY", via}}, https.server.base_url() + "/r", true},
        {"all_proxy_https", {{"all_proxy", via}}, https.server.base_url() + "/r", true},
        {"ALL_PROXY_http", {{"ALL_PROXY", via}}, http.base_url() + "/r", true},
        {"ALL_PROXY_localhost", {{"ALL_PROXY", via}}, localhost, true},
        {"http_proxy_http", {{"http_proxy", via}}, http.base_url() + "/r", true},
        {"HTTP_PROXY_http", {{"HTTP_PROXY", via}}, http.base_url() + "/r", false},
        {"HTTPS_PROXY_http", {{"HTTPS_PROXY", via}}, http.base_url() + "/r", false},
        {"http_proxy_https", {{"http_proxy", via}}, https.server.base_url() + "/r", false},
        {"NO_PROXY", {{"ALL_PROXY", via}, {"NO_PROXY", "127.0.0.1"}}, https.server.base_url() + "/r", false},
        {"no_proxy", {{"HTTPS_PROXY", via}, {"no_proxy", "127.0.0.1"}}, https.server.base_url() + "/r", false},
        {"NO_PROXY_localhost", {{"ALL_PROXY", via}, {"NO_PROXY", "localhost"}}, localhost, false},
        // The lower-case name first, then the scheme's own before all_proxy.
        {"https_proxy_first", {{"https_proxy", via}, {"HTTPS_PROXY", dead}}, https.server.base_url() + "/r", true},
        {"HTTPS_PROXY_before_all_proxy", {{"HTTPS_PROXY", via}, {"all_proxy", dead}}, https.server.base_url() + "/r", true},
        {"all_proxy_first", {{"all_proxy", via}, {"ALL_PROXY", dead}}, https.server.base_url() + "/r", true},
        {"no_proxy_first", {{"ALL_PROXY", dead}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "elsewhere.example"}},
         https.server.base_url() + "/r", false},
        // The forms of a NO_PROXY entry libcurl honours, and those it ignores, so that the
        // request still goes through the proxy.
        {"NO_PROXY_leading_dot", {{"ALL_PROXY", via}, {"NO_PROXY", ".localhost"}}, localhost, false},
        {"NO_PROXY_any_case_spaced", {{"ALL_PROXY", via}, {"NO_PROXY", "elsewhere.example , LocalHost"}}, localhost, false},
        {"NO_PROXY_star", {{"ALL_PROXY", via}, {"NO_PROXY", "*"}}, https.server.base_url() + "/r", false},
        {"NO_PROXY_ipv4_cidr", {{"ALL_PROXY", via}, {"NO_PROXY", "127.0.0.0/8"}}, https.server.base_url() + "/r", false},
        {"NO_PROXY_port_ignored", {{"ALL_PROXY", via}, {"NO_PROXY", "127.0.0.1:" + std::to_string(https.server.port())}},
         https.server.base_url() + "/r", true},
        {"NO_PROXY_star_in_a_list_ignored", {{"ALL_PROXY", via}, {"NO_PROXY", "elsewhere.example,*"}}, https.server.base_url() + "/r", true},
        {"NO_PROXY_wildcard_name_ignored", {{"ALL_PROXY", via}, {"NO_PROXY", "*.localhost"}}, localhost, true},
    };
    for (const Case& c : cases) {
        const std::size_t before = proxy.requests().size();
        const ScopedProxyVariables set(c.variables);
        auto reply = https.client()->send_blocking(request("GET", c.url));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
        EXPECT_EQ(proxy.requests().size(), before + (c.through_the_proxy ? 1 : 0)) << c.name;
        // The proxy does not pass a request for a whole URL on.
        const bool plain_through_proxy = c.through_the_proxy && c.url.starts_with("http:");
        EXPECT_EQ(reply->status, plain_through_proxy ? 501 : 200) << c.name;
    }
    // An IPv6 address: only its bare form is honoured. Nothing listens there; only the route
    // is looked at.
    const std::string ipv6 = "https://[::1]:" + std::to_string(fakes::unused_loopback_port()) + "/r";
    for (const auto& [entry, through_the_proxy] :
         {std::pair{"::1", false}, std::pair{"[::1]", true}, std::pair{"::1/128", true}, std::pair{"::/0", true}}) {
        const std::size_t before = proxy.requests().size();
        const ScopedProxyVariables set({{"ALL_PROXY", via}, {"NO_PROXY", entry}});
        (void)https.client()->send_blocking(request("GET", ipv6));
        EXPECT_EQ(proxy.requests().size(), before + (through_the_proxy ? 1 : 0)) << entry;
    }
}

// A pooled tunnel that the proxy's idle time-out closed: before the next request (libcurl
// sees the close and opens another), or just as the next request arrives, which the proxy
// never passes on. A read, or a repeatable request, goes once more on a fresh tunnel, so each
// call reaches the peer exactly once. A write goes on a tunnel of its own, which no idle close
// met.
TEST(HttpClientThroughAProxy, ARequestOnATunnelTheProxyClosedWhileIdleIsAnswered) {
    for (const auto when : {ConnectProxy::Close::Now, ConnectProxy::Close::AtTheClientsNextBytes}) {
        const std::string label = when == ConnectProxy::Close::Now ? "closed_while_idle" : "closed_as_the_request_arrives";
        TlsPeer peer;
        peer.server.route("GET", "/r", HttpReply::json(200, "{}"));
        peer.server.route("POST", "/r", HttpReply::json(200, "{}"));
        ConnectProxy proxy;
        const ScopedProxyVariables set({{"HTTPS_PROXY", proxy.url()}});
        auto client = peer.client();
        const std::string url = peer.server.base_url() + "/r";
        for (const auto& [method, repeatable] : {std::pair{"GET", false}, std::pair{"POST", true}, std::pair{"POST", false}}) {
            const std::string name = label + " " + method + (repeatable ? " repeatable" : "");
            auto opened = client->send_blocking(request("GET", url));
            ASSERT_TRUE(opened) << name << ": " << opened.error().message;
            const std::size_t seen = peer.server.request_count();
            proxy.close_tunnels(when);
            auto reply = client->send_blocking(request(method, url, repeatable));
            ASSERT_TRUE(reply) << name << ": " << reply.error().message;
            EXPECT_EQ(reply->status, 200) << name;
            const auto requests = peer.server.requests();
            ASSERT_EQ(requests.size(), seen + 1) << name;
            EXPECT_NE(requests[seen].connection, requests[seen - 1].connection) << name;
        }
        // Closed as it came: the pooled tunnel of each read and repeatable request; a write's
        // own tunnel was never in the pool.
        EXPECT_EQ(proxy.closed_tunnels(), when == ConnectProxy::Close::Now ? 3u : 2u) << label;
    }
}

// A proxy that refuses the tunnel: nothing of the request was sent, the failure is the
// connection's and names the proxy's status, a read is not tried again, and neither the
// proxy's address nor its credentials reach the text. Credentials go out only once the proxy
// has asked for them, in a scheme it named.
TEST(HttpClientThroughAProxy, ARefusedTunnelNamesTheProxysStatus) {
    TlsPeer peer;
    peer.server.route("GET", "/r", HttpReply::json(200, "{}"));
    peer.server.route("POST", "/r", HttpReply::json(200, "{}"));
    auto refusing = [](int status) {
        ConnectProxy::Options options;
        options.refuse_with = status;
        return options;
    };
    ConnectProxy::Options asking;
    asking.credentials = "kelo:s3cret-proxy";
    const std::string unused_port = std::to_string(fakes::unused_loopback_port());
    const std::string unreachable = "https://127.0.0.1:" + unused_port + "/r";
    struct Case {
        const char* name;
        ConnectProxy::Options options;
        std::string userinfo;
        std::string url;
        const char* message;  // none: tunnelled and answered
        std::vector<std::string> answers;  // the proxy's, to the CONNECTs of one request
    };
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(peer.server.port());
    const Case cases[] = {
        {"forbidden", refusing(403), "", peer.server.base_url() + "/r",
         "error sending request: the proxy refused the connection (403 Forbidden)", {target + " 403"}},
        {"unreachable_target", {}, "", unreachable, "error sending request: the proxy refused the connection (502 Bad Gateway)",
         {"CONNECT 127.0.0.1:" + unused_port + " 502"}},
        {"unusual_status", refusing(418), "", peer.server.base_url() + "/r",
         "error sending request: the proxy refused the connection (418)", {target + " 418"}},
        {"no_credentials", asking, "", peer.server.base_url() + "/r",
         "error sending request: the proxy asks for credentials (407)", {target + " 407"}},
        {"wrong_credentials", asking, "kelo:wrong-pass", peer.server.base_url() + "/r",
         "error sending request: the proxy asks for credentials (407)", {target + " 407", target + " 407 Basic"}},
        {"right_credentials", asking, "kelo:s3cret-proxy", peer.server.base_url() + "/r", nullptr,
         {target + " 407", target + " 200 Basic"}},
    };
    for (const Case& c : cases) {
        ConnectProxy proxy(c.options);
        const ScopedProxyVariables set({{"HTTPS_PROXY", proxy.url(c.userinfo)}});
        auto client = peer.client();
        for (const auto& [method, repeatable] : {std::pair{"GET", false}, std::pair{"POST", true}, std::pair{"POST", false}}) {
            const std::string name = std::string(c.name) + " " + method + (repeatable ? " repeatable" : "");
            const std::size_t seen = peer.server.request_count();
            const std::size_t asked = proxy.requests().size();
            auto reply = client->send_blocking(request(method, c.url, repeatable));
            // A tunnel the proxy opened is pooled: the repeatable request after the read takes it.
            const auto answers = proxy.requests();
            if (c.message != nullptr || std::string_view(method) == "GET") {
                EXPECT_EQ(std::vector<std::string>(answers.begin() + static_cast<std::ptrdiff_t>(asked), answers.end()), c.answers) << name;
            }
            if (c.message == nullptr) {
                ASSERT_TRUE(reply) << name << ": " << reply.error().message;
                EXPECT_EQ(peer.server.request_count(), seen + 1) << name;
                continue;
            }
            ASSERT_FALSE(reply) << name;
            EXPECT_EQ(reply.error().kind, ErrorKind::Connect) << name;
            EXPECT_EQ(reply.error().message, c.message) << name;
            EXPECT_EQ(peer.server.request_count(), seen) << name;
        }
    }
}

// A proxy asked to pass a request for an http address on (http_proxy) that asks for credentials
// answers 407 as the request's reply: it reads as the 407 to a CONNECT does, never as a reply
// of the peer, the proxy's page unquoted, and nothing reached the peer.
TEST(HttpClientThroughAProxy, AProxysAnswer407ToARequestItWasToPassOnReadsAsToATunnel) {
    FakeHttpServer peer;
    peer.route("GET", "/r", HttpReply::json(200, "{}"));
    peer.route("POST", "/r", HttpReply::json(200, "{}"));
    const std::string url = peer.base_url() + "/r";
    using Scheme = ConnectProxy::Scheme;
    auto asking = [](Scheme scheme, bool keep_open) { return asking_for("kelo:s3cret-proxy", {scheme}, keep_open); };
    const std::string target = " " + url + " 407";
    const char* const refusal = "error sending request: the proxy asks for credentials (407)";
    const AskingCase cases[] = {
        {"no_credentials", asking(Scheme::Basic, false), "", refusal, {target}},
        {"wrong_basic", asking(Scheme::Basic, false), "kelo:wrong", refusal, {target, target + " Basic"}},
        {"wrong_basic_keeping_the_connection", asking(Scheme::Basic, true), "kelo:wrong", refusal, {target, target + " Basic"}},
        {"wrong_digest", asking(Scheme::Digest, true), "kelo:wrong", refusal, {target, target + " Digest"}},
    };
    for (const AskingCase& c : cases) {
        ConnectProxy proxy(c.options);
        const ScopedProxyVariables set({{"http_proxy", proxy.url(c.userinfo)}});
        auto client = Client::create({});
        ASSERT_TRUE(client);
        for (const auto& [method, repeatable] : {std::pair{"GET", false}, std::pair{"POST", true}, std::pair{"POST", false}}) {
            const std::string name = std::string(c.name) + " " + method + (repeatable ? " repeatable" : "");
            const std::size_t asked = proxy.requests().size();
            auto reply = (*client)->send_blocking(request(method, url, repeatable));
            ASSERT_FALSE(reply) << name << ": " << reply->status;
            EXPECT_EQ(reply.error().kind, ErrorKind::Connect) << name;
            EXPECT_EQ(reply.error().message, c.message) << name;
            EXPECT_FALSE(reply.error().sent) << name;
            const auto answers = proxy.requests();
            std::vector<std::string> expected;
            for (const std::string& answer : c.answers) expected.push_back(method + answer);
            EXPECT_EQ(std::vector<std::string>(answers.begin() + static_cast<std::ptrdiff_t>(asked), answers.end()), expected) << name;
        }
    }
    EXPECT_EQ(peer.request_count(), 0u);
}

// A peer (or a gateway at its address) that answers 407 itself, reached with no proxy between,
// directly or in a tunnel: the request reached it, and the 407 is its reply like any other
// status, body and all, the request sent once.
TEST(HttpClientThroughAProxy, A407OfThePeerItselfIsItsReply) {
    const std::string page = "<!DOCTYPE html><p>Sign in</p>";
    FakeHttpServer plain;
    TlsPeer tls;
    // A gateway that asks as a proxy would, naming a scheme: libcurl, holding credentials for
    // the proxy it tunnels through, would answer it by sending the request again.
    HttpReply asks = HttpReply::text(407, page, "text/html");
    asks.headers.push_back({"Proxy-Authenticate", "Basic realm=\"gateway\""});
    for (FakeHttpServer* peer : {&plain, &tls.server}) peer->route("POST", "/asks", asks);
    ConnectProxy proxy;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        FakeHttpServer& peer;
        std::size_t tunnels;  // CONNECTs the proxy saw, at least
        bool body = true;     // the reply keeps the peer's page
    };
    const Case cases[] = {
        {"direct", {}, plain, 0},
        {"exempt_from_the_proxy", {{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, plain, 0},
        {"exempt_with_credentials", {{"http_proxy", proxy.url("kelo:proxy-pass")}, {"no_proxy", "127.0.0.1"}}, plain, 0},
        {"direct_https", {}, tls.server, 0},
        {"in_a_tunnel", {{"https_proxy", proxy.url()}}, tls.server, 1},
        // libcurl skips the page to answer the challenge, and may open a tunnel for the send
        // that is stopped before it leaves.
        {"in_a_tunnel_with_credentials", {{"https_proxy", proxy.url("kelo:proxy-pass")}}, tls.server, 1, false},
    };
    for (const Case& c : cases) {
        const ScopedProxyVariables set(c.variables);
        auto client = tls.client();
        const std::size_t seen = c.peer.request_count();
        const std::size_t asked = proxy.requests().size();
        for (const bool repeatable : {false, true}) {
            auto reply = client->send_blocking(request("POST", c.peer.base_url() + "/asks", repeatable));
            ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
            EXPECT_EQ(reply->status, 407) << c.name;
            EXPECT_EQ(reply->body, c.body ? page : "") << c.name;
            EXPECT_EQ(reply->header("Proxy-Authenticate").value_or(""), "Basic realm=\"gateway\"") << c.name;
        }
        EXPECT_EQ(c.peer.request_count(), seen + 2) << c.name;
        EXPECT_GE(proxy.requests().size(), asked + 2 * c.tunnels) << c.name;
        if (c.body) {
            EXPECT_EQ(proxy.requests().size(), asked + 2 * c.tunnels) << c.name;
        }
    }
}

// A proxy that asks for credentials in a scheme other than Basic, as squid with its
// digest_file_auth helper does: the client answers in the strongest scheme the proxy names, with
// the credentials of the proxy's address (percent-decoded), whether the proxy closes the
// connection after its 407 or keeps it for the answer, and a write on its own connection does
// the same. Wrong credentials stay a refusal after one answer.
TEST(HttpClientThroughAProxy, AProxyThatAsksForDigestIsAnsweredInDigest) {
    using Scheme = ConnectProxy::Scheme;
    TlsPeer peer;
    peer.server.route("GET", "/r", HttpReply::json(200, "{}"));
    peer.server.route("POST", "/r", HttpReply::json(200, "{}"));
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(peer.server.port());
    auto asking = [](std::vector<Scheme> schemes, bool keep_open) {
        return asking_for("kelo:s3cret:@proxy", std::move(schemes), keep_open);
    };
    const std::string right = "kelo:s3cret%3A%40proxy";
    const AskingCase cases[] = {
        {"digest_closing_after_its_407", asking({Scheme::Digest}, false), right, nullptr, {target + " 407", target + " 200 Digest"}},
        {"digest_keeping_the_connection", asking({Scheme::Digest}, true), right, nullptr, {target + " 407", target + " 200 Digest"}},
        {"digest_before_basic", asking({Scheme::Basic, Scheme::Digest}, true), right, nullptr, {target + " 407", target + " 200 Digest"}},
        {"basic_keeping_the_connection", asking({Scheme::Basic}, true), right, nullptr, {target + " 407", target + " 200 Basic"}},
        {"ntlm", asking({Scheme::Ntlm}, false), right, nullptr, {target + " 407", target + " 407 NTLM", target + " 200 NTLM"}},
        {"ntlm_before_basic", asking({Scheme::Basic, Scheme::Ntlm}, true), right, nullptr,
         {target + " 407", target + " 407 NTLM", target + " 200 NTLM"}},
        {"digest_wrong_password", asking({Scheme::Digest}, true), "kelo:wrong", "error sending request: the proxy asks for credentials (407)",
         {target + " 407", target + " 407 Digest"}},
        {"digest_wrong_user", asking({Scheme::Digest}, false), "other:s3cret%3A%40proxy",
         "error sending request: the proxy asks for credentials (407)", {target + " 407", target + " 407 Digest"}},
    };
    for (const AskingCase& c : cases) {
        ConnectProxy proxy(c.options);
        const ScopedProxyVariables set({{"HTTPS_PROXY", proxy.url(c.userinfo)}});
        auto client = peer.client();
        // A write goes on a connection of its own, which asks anew.
        for (const std::string method : {"GET", "POST"}) {
            const std::string name = std::string(c.name) + " " + method;
            const std::size_t seen = peer.server.request_count();
            const std::size_t asked = proxy.requests().size();
            auto reply = client->send_blocking(request(method, peer.server.base_url() + "/r"));
            const auto answers = proxy.requests();
            EXPECT_EQ(std::vector<std::string>(answers.begin() + static_cast<std::ptrdiff_t>(asked), answers.end()), c.answers) << name;
            if (c.message == nullptr) {
                ASSERT_TRUE(reply) << name << ": " << reply.error().message;
                EXPECT_EQ(reply->status, 200) << name;
                EXPECT_EQ(peer.server.request_count(), seen + 1) << name;
                // What the CONNECTs gave the proxy is held while the reply lives.
                const auto given = proxy.authorizations();
                ASSERT_FALSE(given.empty()) << name;
                const std::string proof = fakes::proxy_auth::proof_of(given.back());
                EXPECT_EQ(support::without_secrets("sent " + proof), "sent [redacted]") << name;
                reply = support::err(Error{ErrorKind::Send, "gone"});
                if (c.options.schemes.back() != Scheme::Basic) {
                    EXPECT_EQ(support::without_secrets(proof), proof) << name;
                }
                continue;
            }
            ASSERT_FALSE(reply) << name;
            EXPECT_EQ(reply.error().kind, ErrorKind::Connect) << name;
            EXPECT_EQ(reply.error().message, c.message) << name;
            EXPECT_FALSE(reply.error().sent) << name;
            EXPECT_EQ(peer.server.request_count(), seen) << name;
        }
    }
}

// An https:// proxy whose certificate is refused: nothing of the request leaves, and the text
// says it is the proxy's certificate, with the reason, so that IT looks at the proxy and not at
// the service. The client's own CA file vouches for its service alone: a proxy that shows a
// certificate only that file trusts is refused all the same, while the service itself, reached
// directly, is trusted through it.
TEST(HttpClientThroughAProxy, AnHttpsProxyIsTrustedThroughTheSystemsStoreAlone) {
    TlsPeer peer;
    peer.server.route("GET", "/r", HttpReply::json(200, "{}"));
    peer.server.route("POST", "/r", HttpReply::json(200, "{}"));
    const std::string url = peer.server.base_url() + "/r";
    auto direct = peer.client()->send_blocking(request("GET", url));
    ASSERT_TRUE(direct) << direct.error().message;
    const std::size_t seen = peer.server.request_count();
    auto with_certificate = [](fakes::TlsCertificate certificate) {
        ConnectProxy::Options options;
        options.tls = std::move(certificate);
        return options;
    };
    struct Case {
        const char* name;
        ConnectProxy::Options options;
    };
    const Case cases[] = {
        {"unknown_to_the_client", with_certificate(fakes::make_self_signed_certificate("IP:127.0.0.1", "kelo test proxy"))},
        {"trusted_only_through_the_clients_ca_file", with_certificate(peer.certificate)},
    };
    for (const Case& c : cases) {
        ConnectProxy proxy(c.options);
        const ScopedProxyVariables set({{"HTTPS_PROXY", proxy.url()}});
        auto client = peer.client();
        for (const auto& [method, repeatable] : {std::pair{"GET", false}, std::pair{"POST", true}, std::pair{"POST", false}}) {
            const std::string name = std::string(c.name) + " " + method + (repeatable ? " repeatable" : "");
            auto reply = client->send_blocking(request(method, url, repeatable));
            ASSERT_FALSE(reply) << name;
            EXPECT_EQ(reply.error().message, "error sending request: the proxy's certificate was refused (self-signed certificate)") << name;
            EXPECT_EQ(reply.error().kind, ErrorKind::Connect) << name;
            EXPECT_FALSE(reply.error().sent) << name;
        }
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(peer.server.request_count(), seen);
}

// A loopback port that takes connections into its backlog and never answers: a TLS handshake
// there never ends.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/r"; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Every transport failure reads the same through a proxy as on a direct connection: what it
// says of sending, of the reply's head and of the body, and the peer sees the request as often.
TEST(HttpClientThroughAProxy, TransportFailuresReadAsTheyDoDirect) {
    TlsPeer peer;
    HttpReply late = HttpReply::json(200, "{}");
    late.delay = 4s;
    HttpReply stalls_in_the_body = HttpReply::json(200, std::string(100, 'x'));
    stalls_in_the_body.truncate_body_at = 10;
    stalls_in_the_body.stall_after_truncation = 4s;
    HttpReply truncated = HttpReply::json(200, std::string(100, 'x'));
    truncated.truncate_body_at = 10;
    peer.server.route("GET", "/ok", HttpReply::json(200, "{}"));
    peer.server.route("GET", "/late", late);
    peer.server.route("GET", "/stalls-in-the-body", stalls_in_the_body);
    peer.server.route("GET", "/silent", HttpReply::stalled());
    peer.server.route("GET", "/truncated", truncated);
    peer.server.route("GET", "/huge", HttpReply::huge(200, 4096));
    peer.server.route("POST", "/dropped", HttpReply::abrupt_close());
    HttpReply big_head = HttpReply::json(200, "{}");
    big_head.headers.emplace_back("X-Big", std::string(kMaxReplyHeaderLineBytes, 'a'));
    peer.server.route("GET", "/big-head", big_head);
    const SilentListener silent;
    ClientOptions two_seconds;
    two_seconds.timeout = 2s;
    ClientOptions stall_limit;
    stall_limit.timeout = runtime::Duration::max();
    // Room for the first TLS handshake, which receives no byte of a reply.
    stall_limit.stall_limit = 4s;
    ClientOptions small_replies;
    small_replies.max_reply_bytes = 1024;
    struct Case {
        const char* name;
        std::string method;
        std::string url;
        ClientOptions options;
        const char* message;
        bool trusted = true;
    };
    const std::string base = peer.server.base_url();
    const Case cases[] = {
        {"no_answer_in_time", "GET", base + "/late", two_seconds, "error sending request: Timeout was reached (sent, no answer came within 2 s)"},
        {"connecting_takes_too_long", "GET", silent.url(), two_seconds,
         "error sending request: Timeout was reached (not sent, connecting took over 2 s)"},
        {"body_stalls_past_the_time_out", "GET", base + "/stalls-in-the-body", two_seconds, "error reading response body: Timeout was reached"},
        {"nothing_received_for_the_stall_limit", "GET", base + "/silent", stall_limit,
         "error sending request: Timeout was reached (nothing received for 4 s)"},
        {"truncated_body", "GET", base + "/truncated", {}, "error reading response body: Transferred a partial file"},
        {"reply_too_large", "GET", base + "/huge", small_replies, "error reading response body: reply too large (over 1024 bytes)"},
        {"reply_head_too_large", "GET", base + "/big-head", {},
         "error reading response body: reply header too large (a line of 102400 bytes or more)"},
        {"write_dropped", "POST", base + "/dropped", {}, "error sending request: Server returned nothing (no headers, no data)"},
        {"untrusted_certificate", "GET", base + "/late", {},
         "error sending request: SSL peer certificate or SSH remote key was not OK (self-signed certificate)", false},
    };
    ConnectProxy proxy;
    for (const Case& c : cases) {
        struct Seen {
            std::optional<Error> error;
            std::size_t requests = 0;
        };
        auto attempt = [&](bool through_the_proxy) {
            const ScopedProxyVariables set(through_the_proxy ? std::vector<std::pair<std::string, std::string>>{{"HTTPS_PROXY", proxy.url()}}
                                                             : std::vector<std::pair<std::string, std::string>>{});
            auto client = c.trusted ? peer.client(c.options) : *Client::create(c.options);
            // A client's first TLS handshake loads the system's store, which takes seconds on a
            // busy sanitizer build: done before the time-outs count, on the connection the
            // request then takes from the pool.
            Request warm_up = request("GET", peer.server.base_url() + "/ok");
            warm_up.timeout = 60s;
            (void)client->send_blocking(warm_up);
            const std::size_t before = peer.server.request_count();
            auto reply = client->send_blocking(request(c.method, c.url));
            Seen seen;
            if (!reply) seen.error = reply.error();
            seen.requests = peer.server.request_count() - before;
            return seen;
        };
        const std::size_t tunnels = proxy.tunnel_count();
        const Seen direct = attempt(false);
        const Seen proxied = attempt(true);
        EXPECT_GT(proxy.tunnel_count(), tunnels) << c.name;
        ASSERT_TRUE(direct.error && proxied.error) << c.name;
        EXPECT_EQ(direct.error->message, c.message) << c.name;
        EXPECT_EQ(proxied.error->message, direct.error->message) << c.name;
        EXPECT_EQ(proxied.error->kind, direct.error->kind) << c.name;
        EXPECT_EQ(proxied.requests, direct.requests) << c.name;
    }
}

}  // namespace
}  // namespace kelo::http
