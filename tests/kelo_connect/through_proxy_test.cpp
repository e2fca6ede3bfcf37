// The connector at an https address behind a forward proxy the environment names: a read on a
// pooled tunnel the proxy closed as the read arrived is answered, the connector seeing it once;
// a tunnel the proxy refuses, or a proxy certificate refused, is a network error naming the
// proxy, never retried; a proxy asking for Digest is answered in Digest. At an http address, a
// proxy's 407 reads as the refused tunnel's, and a proxy that quotes the request back gets no
// secret into the error texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/connect_proxy.hpp"
#include "fakes/http_server.hpp"
#include "fakes/note_connector.hpp"
#include "fakes/proxy_auth.hpp"
#include "fakes/tls_certificate.hpp"
#include "http/client.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"
#include "kelo_connect/note_write.hpp"

namespace kelo::kelo_connect {
namespace {

using fakes::ConnectProxy;
using fakes::FakeHttpServer;
using fakes::HttpReply;
using testing::block_on;
using testing::config_for;

constexpr const char* kProxiedAppointmentPath = "/api/v1/appointments/A7";

class ConnectThroughAProxy : public ::testing::Test {
protected:
    std::string read_through(const KeloConnectClient& client) {
        auto result = block_on(rt_, [client] {
            auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
            return client.with_retry(std::move(attempt));
        });
        return result ? "ok" : result.error().display();
    }

    testing::ScopedSettingsFolder folder_;
    runtime::Runtime rt_;
    fakes::TlsCertificate certificate_ = fakes::make_self_signed_certificate("IP:127.0.0.1", "kelo connect");
    FakeHttpServer server_{certificate_};
};

// The connector's client trusts the system's store; a client of the test's own, trusting the
// certificate as a store holding it would, stands in its snapshot.
TEST_F(ConnectThroughAProxy, AReadOnATunnelTheProxyClosedAsItArrivedIsAnswered) {
    server_.route("GET", kProxiedAppointmentPath, HttpReply::json(200, R"({"id":"A7"})"));
    ConnectProxy proxy;
    const fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url()}});
    fakes::TempFile trusted("kelo-connect-ca", certificate_.certificate_pem);
    http::ClientOptions options;
    options.extra_ca_file = trusted.path();
    const KeloConnectSnapshot s(server_.base_url(), *http::Client::create(std::move(options)));
    auto read = [&] { return block_on(rt_, [s] { return KeloConnectClient::get_appointment(s, "A7"); }); };
    auto opened = read();
    ASSERT_TRUE(opened) << opened.error().display();
    proxy.close_tunnels(ConnectProxy::Close::AtTheClientsNextBytes);
    auto reply = read();
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(server_.request_count(), 2u);
    EXPECT_EQ(proxy.closed_tunnels(), 1u);
}

// A refused tunnel, or an https:// proxy whose certificate is refused (the system's store does
// not hold it), is a network error that names the proxy, never retried.
TEST_F(ConnectThroughAProxy, ARefusedTunnelIsANetworkErrorNamingTheProxysStatus) {
    ConnectProxy::Options refusing;
    refusing.refuse_with = 403;
    ConnectProxy::Options asking;
    asking.credentials = "kelo:proxy-pass";
    ConnectProxy::Options asking_for_digest = asking;
    asking_for_digest.schemes = {ConnectProxy::Scheme::Digest};
    ConnectProxy::Options untrusted;
    untrusted.tls = certificate_;
    struct Case {
        ConnectProxy::Options options;
        const char* userinfo;
        const char* message;
        std::size_t connects;  // a network error is final: the CONNECTs of one try
    };
    const Case cases[] = {
        {refusing, "", "network error: error sending request: the proxy refused the connection (403 Forbidden)", 1},
        {asking, "", "network error: error sending request: the proxy asks for credentials (407)", 1},
        // Asked without credentials first, then once with them.
        {asking, "kelo:wrong", "network error: error sending request: the proxy asks for credentials (407)", 2},
        {asking_for_digest, "kelo:wrong", "network error: error sending request: the proxy asks for credentials (407)", 2},
        {untrusted, "", "network error: error sending request: the proxy's certificate was refused (self-signed certificate)", 0},
    };
    for (const Case& c : cases) {
        ConnectProxy proxy(c.options);
        const fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url(c.userinfo)}});
        const auto client = KeloConnectClient::from_config(config_for(server_.base_url()));
        EXPECT_EQ(read_through(client), c.message);
        EXPECT_EQ(proxy.requests().size(), c.connects) << c.message;
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

// A proxy that asks for Digest gets the credentials of its address in Digest.
TEST_F(ConnectThroughAProxy, AProxyAskingForDigestLetsTheReadThrough) {
    server_.route("GET", kProxiedAppointmentPath, HttpReply::json(200, R"({"id":"A7"})"));
    ConnectProxy::Options asking;
    asking.credentials = "kelo:proxy-pass";
    asking.schemes = {ConnectProxy::Scheme::Digest};
    ConnectProxy proxy(asking);
    const fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url("kelo:proxy-pass")}});
    fakes::TempFile trusted("kelo-connect-ca", certificate_.certificate_pem);
    http::ClientOptions options;
    options.extra_ca_file = trusted.path();
    const KeloConnectSnapshot s(server_.base_url(), *http::Client::create(std::move(options)));
    auto reply = block_on(rt_, [s] { return KeloConnectClient::get_appointment(s, "A7"); });
    ASSERT_TRUE(reply) << reply.error().display();
    const auto answers = proxy.requests();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].ends_with(" 200 Digest")) << answers[1];
    EXPECT_EQ(server_.request_count(), 1u);
}

// The connector (or a gateway at its address) asks for credentials itself, as a proxy would, in a
// tunnel through a proxy whose address holds some: libcurl would answer it by sending the POST
// again. The note goes out once, and the 407 is the connector's answer, at once.
TEST_F(ConnectThroughAProxy, TheConnectorsOwn407InATunnelIsItsAnswerToTheOnePost) {
    HttpReply asks = HttpReply::text(407, "<html><body>sign in</body></html>", "text/html");
    asks.headers.push_back({"Proxy-Authenticate", "Basic realm=\"gateway\""});
    auto connector = fakes::NoteConnector::install(server_, "/api/v1/appointments/A7/treatment-notes",
                                                   {.posts = {{.stores = true, .reply = asks}}});
    ConnectProxy proxy;
    const fakes::ScopedProxyVariables via({{"HTTPS_PROXY", proxy.url("kelo:proxy-pass")}});
    fakes::TempFile trusted("kelo-connect-ca", certificate_.certificate_pem);
    http::ClientOptions options;
    options.extra_ca_file = trusted.path();
    const KeloConnectSnapshot s(server_.base_url(), *http::Client::create(std::move(options)));
    treatment_notes::WritePmsTreatmentNoteRequest note;
    note.note = "Scale and polish";
    auto written = block_on(rt_, [s, note] { return note_write::write_on(s, "A7", note); });
    ASSERT_FALSE(written);
    // libcurl skipped the page to answer the challenge.
    EXPECT_EQ(written.error().display(), "server error (407): request failed");
    EXPECT_EQ(connector->posted(), 1u);
    EXPECT_EQ(connector->reads(), 1u);
    EXPECT_EQ(connector->texts(), std::vector<std::string>{"Scale and polish"});
}

// A read of appointment A7 with its retry, then a note written to it, as the commands make them.
auto read_and_write_a_note(const KeloConnectClient& client) {
    runtime::Runtime rt;
    auto read = block_on(rt, [client] {
        auto attempt = [](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, "A7"); };
        return client.with_retry(std::move(attempt));
    });
    treatment_notes::WritePmsTreatmentNoteRequest note;
    note.note = "Scale and polish";
    auto written = block_on(rt, [client, note] { return note_write::write_once(client, "A7", note); });
    return std::pair(std::move(read), std::move(written));
}

// A connector at an http address through http_proxy with a wrong password: the proxy's 407 is
// the network error the refused tunnel gives, not the connector's answer, and the note write
// says that its note was not sent.
TEST(ConnectThroughAProxyAsking, ItsAnswer407ReadsAsTheTunnelsRefusal) {
    ConnectProxy proxy(ConnectProxy::quoting("kelo:proxy-pass"));
    const fakes::ScopedProxyVariables via({{"http_proxy", proxy.url("kelo:wrong")}});
    FakeHttpServer server;
    const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
    auto [read, written] = read_and_write_a_note(client);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "network error: error sending request: the proxy asks for credentials (407)");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(),
              "network error: the note was not sent: error sending request: the proxy asks for credentials (407)");
    EXPECT_EQ(server.request_count(), 0u);
}

// The forms of the proxy's credentials that may come back: the password as written in the
// address and decoded, and the Basic token libcurl sends.
std::vector<std::string> proxy_secret_forms() {
    return {"pa%24%24word-42", "pa$$word-42", "a2Vsby11c2VyOnBhJCR3b3JkLTQy" /* kelo-user:pa$$word-42 */};
}

// A proxy that quotes the request in its error page hands back the Proxy-Authorization libcurl
// added for the credentials of the proxy address, in whatever scheme it asked for, and the
// connector key: none of them reaches the read's error text, nor the note write's ("the
// connector answered: …"), whether the page quotes the request head (its header lines) or
// each header in a table cell, the value cut over lines.
TEST(ConnectThroughAQuotingProxy, NeitherTheProxysCredentialsNorTheKeyComeBack) {
    using Scheme = ConnectProxy::Scheme;
    using Quote = ConnectProxy::Quote;
    struct Case {
        const char* name;
        Scheme scheme;
        Quote quote;
        const char* quoted;  // how the page shows Proxy-Authorization once redacted
    };
    const Case cases[] = {
        {"basic", Scheme::Basic, Quote::Head, R"(\r\nProxy-Authorization: [redacted]\r\n)"},
        {"digest", Scheme::Digest, Quote::Head, R"(\r\nProxy-Authorization: [redacted]\r\n)"},
        {"ntlm", Scheme::Ntlm, Quote::Head, R"(\r\nProxy-Authorization: [redacted]\r\n)"},
        {"digest_in_a_table", Scheme::Digest, Quote::Table, R"(<td>Proxy-Authorization</td><td>Digest username=)"},
        {"ntlm_in_a_table", Scheme::Ntlm, Quote::Table, R"(<td>Proxy-Authorization</td><td>NTLM [redacted]\n</td>)"},
    };
    for (const Case& c : cases) {
        ConnectProxy::Options options = ConnectProxy::quoting("kelo-user:pa$$word-42");
        options.schemes = {c.scheme};
        options.quote = c.quote;
        ConnectProxy proxy(options);
        const fakes::ScopedProxyVariables via({{"http_proxy", proxy.url("kelo-user:pa%24%24word-42")}});
        const std::string key = "kc_live_4d7e1a9c3b";
        // Nothing listens there: the proxy answers before it would connect.
        const auto client = KeloConnectClient::from_config(
            config_for("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()), key));
        auto [read, written] = read_and_write_a_note(client);
        ASSERT_FALSE(read) << c.name;
        ASSERT_FALSE(written) << c.name;
        const std::string texts[] = {read.error().display(), written.error().display()};
        EXPECT_TRUE(texts[0].starts_with("server error (502): <html>")) << c.name << ": " << texts[0];
        EXPECT_TRUE(texts[1].starts_with("server error (502): the note may have been saved")) << c.name << ": " << texts[1];
        EXPECT_NE(texts[1].find("; the connector answered: <html>"), std::string::npos) << c.name << ": " << texts[1];
        std::vector<std::string> secrets = proxy_secret_forms();
        secrets.push_back(key);
        const std::vector<std::string> authorizations = proxy.authorizations();
        std::vector<std::string> sent;
        for (const std::string& value : authorizations) sent.push_back(fakes::proxy_auth::proof_of(value));
        ASSERT_FALSE(sent.empty()) << c.name;
        if (c.scheme == Scheme::Ntlm) {
            // An NTLMv2 response, longer than the 24 bytes of NTLMv1's.
            const std::string message = fakes::proxy_auth::ntlm_message(authorizations.back());
            ASSERT_EQ(fakes::proxy_auth::ntlm_type(message), 3u);
            EXPECT_GT(static_cast<unsigned char>(message[20]) | (static_cast<unsigned char>(message[21]) << 8), 24) << c.name;
        }
        for (const std::string& text : texts) {
            // The page did quote them.
            EXPECT_NE(text.find(c.quoted), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find("x-api-key"), std::string::npos) << c.name << ": " << text;
            for (const std::string& secret : secrets) {
                for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
                    EXPECT_EQ(text.find(secret.substr(at, 8)), std::string::npos) << c.name << ": " << secret << ": " << text;
                }
            }
            for (const std::string& credential : sent) {
                for (std::size_t at = 0; at + 12 <= credential.size(); ++at) {
                    EXPECT_EQ(text.find(credential.substr(at, 12)), std::string::npos) << c.name << ": " << credential << ": " << text;
                }
            }
        }
        // The read, its retry, and the write's reads and POST all went through the proxy.
        EXPECT_GE(proxy.requests().size(), 4u) << c.name;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect
