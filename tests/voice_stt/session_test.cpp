// The three voice commands through the registry against the fake speech service.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/planted_ca_file.hpp"
#include "fakes/connect_proxy.hpp"
#include "fakes/http_server.hpp"
#include "runtime/test_support.hpp"
#include "voice_fixture.hpp"

namespace kelo::voice_stt::testing {
namespace {

using Session = VoiceFixture;

TEST_F(Session, OpensTheListenRequestWithTheKeyAndOnlyTheHandshakeHeaders) {
    ASSERT_EQ(start({{"query", "model=nova-2&encoding=linear16&sample_rate=16000&interim_results=true"}}), "");
    EXPECT_EQ(next_event(), R"({"kind":"open"})");
    ASSERT_TRUE(service_.wait_for_frames(0, 1));
    const auto conn = service_.connection(0);
    EXPECT_EQ(conn.target, "/v1/listen?model=nova-2&encoding=linear16&sample_rate=16000&interim_results=true");
    EXPECT_EQ(conn.server_name, "localhost");
    EXPECT_EQ(conn.header("Authorization"), "Token " + std::string(kKey));
    EXPECT_EQ(conn.header("Host"), service_.host_and_port());
    EXPECT_EQ(conn.header("Upgrade"), "websocket");
    EXPECT_EQ(conn.header("Sec-WebSocket-Version"), "13");
    std::vector<std::string> names;
    for (const auto& [name, value] : conn.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version", "Authorization"}));
    // The first tick of the keep-alive timer is due at once.
    EXPECT_EQ(frames(0), std::vector<std::string>{kKeepAliveFrame});
}

TEST_F(Session, TheQueryGoesIntoTheRequestLineVerbatim) {
    struct Case {
        json args;
        std::string target;
    };
    const Case cases[] = {
        {{{"query", ""}}, "/v1/listen?"},
        {{{"query", "keyterm=caf\xC3\xA9&x=%20\"y\"&z=1%23not-a-fragment"}, {"listenUrl", nullptr}},
         "/v1/listen?keyterm=caf\xC3\xA9&x=%20\"y\"&z=1%23not-a-fragment"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(start(c.args), "");
        if (index == 0) {
            EXPECT_EQ(next_event(), kOpenEvent);
        } else {
            // The earlier session was stopped; the service closed it.
            EXPECT_EQ(next_events(2), (std::multiset<std::string>{kOpenEvent, kClosedEvent}));
        }
        ASSERT_TRUE(service_.wait_for_connections(index + 1));
        EXPECT_EQ(service_.connection(index).target, c.target);
        ++index;
    }
}

TEST_F(Session, TheAustralianEndpointIsReachedByAddressWithoutSni) {
    const std::string url = "wss://127.0.0.1:" + std::to_string(service_.port()) + "/v1/listen";
    ASSERT_EQ(start({{"query", "a=1"}, {"listenUrl", url}}), "");
    ASSERT_TRUE(service_.wait_for_frames(0, 1));
    EXPECT_EQ(service_.connection(0).server_name, "");
    EXPECT_EQ(service_.connection(0).header("Host"), "127.0.0.1:" + std::to_string(service_.port()));
}

// The speech connection uses no proxy: it reaches the service directly while every proxy
// variable names one that refuses every tunnel.
TEST_F(Session, ConnectsDirectlyWhateverProxyTheEnvironmentNames) {
    fakes::ConnectProxy::Options refusing;
    refusing.refuse_with = 403;
    fakes::ConnectProxy proxy(refusing);
    const fakes::ScopedProxyVariables via(
        {{"HTTPS_PROXY", proxy.url()}, {"https_proxy", proxy.url()}, {"ALL_PROXY", proxy.url()}, {"all_proxy", proxy.url()}});
    ASSERT_EQ(start(), "");
    EXPECT_EQ(next_event(), R"({"kind":"open"})");
    ASSERT_TRUE(service_.wait_for_frames(0, 1));
    EXPECT_EQ(service_.connection(0).header("Authorization"), "Token " + std::string(kKey));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(Session, ChunksGoOutAsBinaryMessagesAndStopClosesTheStream) {
    start_session(0);
    ASSERT_EQ(send_pcm({1, 2, 3}), "");
    ASSERT_EQ(send_pcm({}), "");  // an empty chunk is an empty message
    ASSERT_EQ(send_pcm({255}), "");
    ASSERT_TRUE(service_.wait_for_frames(0, 4));
    ASSERT_EQ(stop(), "");
    ASSERT_TRUE(service_.wait_for_frames(0, 6));
    EXPECT_EQ(frames(0), (std::vector<std::string>{kKeepAliveFrame, "binary 3", "binary 0", "binary 1",
                                                   kCloseStreamFrame, "close"}));
    const auto conn = service_.connection(0);
    EXPECT_EQ(conn.frames[1].bytes, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(conn.frames[3].bytes, "\xFF");
    EXPECT_EQ(send_pcm({1}), "Voice STT session not started");
    // A second stop, and one with nothing stored, change nothing.
    EXPECT_EQ(stop(), "");
    EXPECT_EQ(stop(), "");
    ASSERT_TRUE(service_.wait_until_ended(0));
    EXPECT_EQ(service_.connection(0).frames.size(), 6u);
    EXPECT_EQ(next_event(), kClosedEvent);
    EXPECT_TRUE(no_more_events());
}

// A listen host setting holding more than a host and an optional port would move the request's
// path or query; it is refused before anything connects, with what is wrong.
TEST_F(Session, AListenHostWithMoreThanHostAndPortIsRefusedBeforeConnecting) {
    const std::string host = service_.host_and_port();
    struct Case {
        const char* name;
        std::string host;
        std::string error;
    };
    const Case cases[] = {
        {"path", host + "/other", "listen host contains a path ('/'), which is not allowed"},
        {"query", host + "?x=", "listen host contains a query ('?'), which is not allowed"},
        {"fragment", host + "#x", "listen host contains a fragment ('#'), which is not allowed"},
        {"user_info", "user@" + host, "listen host contains user information ('@'), which is not allowed"},
        {"space", host + " ", "listen host contains a space or control character"},
        {"tab", "\t" + host, "listen host contains a space or control character"},
        {"header_injection", host + "\r\nX-Injected: 1", "listen host contains a space or control character"},
        {"delete", host + "\x7f", "listen host contains a space or control character"},
        {"bad_port", "localhost:99999", "invalid port number"},
        // Bracketed hosts that are no IPv6 address never reach the resolver as host names.
        {"ipv6_three_colons", "[:::]", "invalid IPv6 address"},
        {"ipv6_two_pieces", "[1:2]", "invalid IPv6 address"},
        {"ipv6_piece_too_long", "[12345::]:" + std::to_string(service_.port()), "invalid IPv6 address"},
        {"ipv6_not_hex", "[zz]", "invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        config::DeploymentSettings settings = config::deployment();
        settings.deepgram_listen_host = c.host;
        config::set_deployment_for_testing(settings);
        EXPECT_EQ(start(), "Invalid Deepgram URL: " + c.error) << c.name;
        // The endpoint named by its own (bad) URL is refused the same way.
        EXPECT_EQ(start({{"query", "a=1"}, {"listenUrl", "wss://" + c.host + "/v1/listen"}}),
                  "Invalid Deepgram URL: " + c.error)
            << c.name;
    }
    EXPECT_EQ(service_.connection_count(), 0u);
    EXPECT_EQ(send_pcm({1}), "Voice STT session not started");
}

TEST_F(Session, ArgumentsAreCheckedBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        json args;
        std::string prefix;
    };
    const Case cases[] = {
        {"voice_stt_start", json::object(), "invalid args `query` for command `voice_stt_start`: "},
        {"voice_stt_start", {{"query", 5}}, "invalid args `query` for command `voice_stt_start`: "},
        {"voice_stt_start", {{"query", nullptr}}, "invalid args `query` for command `voice_stt_start`: "},
        {"voice_stt_start", {{"query", ""}, {"listenUrl", 7}}, "invalid args `listenUrl` for command `voice_stt_start`: "},
        {"voice_stt_send_pcm", json::object(), "invalid args `data` for command `voice_stt_send_pcm`: "},
        {"voice_stt_send_pcm", {{"data", {1, 256}}}, "invalid args `data` for command `voice_stt_send_pcm`: "},
        {"voice_stt_send_pcm", {{"data", {-1}}}, "invalid args `data` for command `voice_stt_send_pcm`: "},
        {"voice_stt_send_pcm", {{"data", "AAEC"}}, "invalid args `data` for command `voice_stt_send_pcm`: "},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply.ok) << c.args.dump();
        EXPECT_EQ(reply.value.get<std::string>().rfind(c.prefix, 0), 0u) << reply.value.dump();
    }
    EXPECT_EQ(service_.connection_count(), 0u);
}

TEST_F(Session, AStartStopsTheRunningSessionOnceEvenWhenItFails) {
    const auto unused = std::to_string(fakes::unused_loopback_port());
    struct Case {
        const char* name;
        json args;
        std::string error;
        bool key_with_newline = false;
    };
    const Case cases[] = {
        {"listen_url", {{"query", "a=1"}, {"listenUrl", default_url() + "/"}}, "Unsupported Deepgram listen URL"},
        {"url", {{"query", "a=1 b"}}, "Invalid Deepgram URL: query contains a space or control character"},
        {"fragment", {{"query", "a=1#frag"}}, "Invalid Deepgram URL: query contains a fragment ('#'), which is not allowed"},
        {"auth_header", {{"query", "a=1"}}, "Invalid Deepgram auth header: failed to parse header value", true},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        start_session(index);
        std::optional<framework::testing::ScopedEnv> bad_key;
        if (c.key_with_newline) bad_key.emplace("DEEPGRAM_API_KEY", "abc\ndef");
        EXPECT_EQ(start(c.args), c.error) << c.name;
        ASSERT_TRUE(service_.wait_for_frames(index, 3)) << c.name;
        EXPECT_EQ(frames(index), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"})) << c.name;
        EXPECT_EQ(next_event(), kClosedEvent) << c.name;
        EXPECT_EQ(send_pcm({1}), "Voice STT session not started") << c.name;
        ++index;
    }
    EXPECT_EQ(service_.connection_count(), index);  // none of the failed starts connected

    start_session(index);
    config::DeploymentSettings settings = config::deployment();
    settings.deepgram_listen_host = "localhost:" + unused;
    config::set_deployment_for_testing(settings);
    const std::string error = start(json{{"query", "a=1"}});
    EXPECT_EQ(error.rfind("Deepgram connection failed: ", 0), 0u) << error;
    ASSERT_TRUE(service_.wait_for_frames(index, 3));
    EXPECT_EQ(frames(index), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"}));
    EXPECT_EQ(next_event(), kClosedEvent);
}

TEST_F(Session, WithoutAKeyNothingHappensAndTheRunningSessionGoesOn) {
    start_session(0);
    {
        framework::testing::ScopedEnv no_key("DEEPGRAM_API_KEY", std::nullopt);
        EXPECT_EQ(start(), "Deepgram API key not configured. Add DEEPGRAM_API_KEY to your .env file.");
    }
    ASSERT_EQ(send_pcm({9}), "");
    ASSERT_TRUE(service_.wait_for_frames(0, 2));
    EXPECT_EQ(frames(0), (std::vector<std::string>{kKeepAliveFrame, "binary 1"}));
    EXPECT_EQ(service_.connection_count(), 1u);
}

// A refusal's reason phrase is the service's own words: one that echoes the Authorization
// header, with a C1 CSI and a right-to-left override in it, reaches the error text without
// the key and with both characters shown as escapes.
TEST_F(Session, ARefusalsReasonComesBackWithoutTheKeyAndWithItsCharactersEscaped) {
    service_.set_behaviour(
        fakes::FakeSpeechService::Behaviour::refusing(403, "Token " + std::string(kKey) + " \xc2\x9b" "2J \xe2\x80\xae" "refused"));
    EXPECT_EQ(start(), R"(Deepgram connection failed: the service declined the WebSocket upgrade: HTTP 403 Token [redacted] \u{9b}2J \u{202e}refused)");
}

TEST_F(Session, TheServicesRefusalsAndTheCertificateChecksAreConnectionFailures) {
    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::refusing(401));
    std::string refused = start();
    EXPECT_EQ(refused.rfind("Deepgram connection failed: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    EXPECT_EQ(send_pcm({1}), "Voice STT session not started");
    service_.set_behaviour({});

    // A certificate nobody trusts, and a trusted one for another name.
    const auto other = fakes::make_self_signed_certificate("DNS:localhost,IP:127.0.0.1");
    fakes::TempFile other_file("kelo-other-ca", other.certificate_pem);
    const auto elsewhere = fakes::make_self_signed_certificate("DNS:elsewhere.example");
    fakes::FakeSpeechService misnamed(elsewhere);
    fakes::TempFile elsewhere_file("kelo-elsewhere-ca", elsewhere.certificate_pem);
    struct Case {
        const char* name;
        std::string host;
        std::string ca_file;
    };
    const Case cases[] = {
        {"untrusted", service_.host_and_port(), other_file.path()},
        {"no_extra_file", service_.host_and_port(), ""},
        {"wrong_name", misnamed.host_and_port(), elsewhere_file.path()},
    };
    for (const auto& c : cases) {
        config::DeploymentSettings settings;
        settings.deepgram_listen_host = c.host;
        if (!c.ca_file.empty()) settings.deepgram_ca_file = c.ca_file;
        config::set_deployment_for_testing(settings);
        const std::string error = start();
        EXPECT_EQ(error.rfind("Deepgram connection failed: TLS handshake with localhost failed: ", 0), 0u)
            << c.name << ": " << error;
        EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_FALSE(misnamed.connection(0).upgraded);
    EXPECT_EQ(send_pcm({1}), "Voice STT session not started");
}

// Trust comes from the system's certificate store and the deployment's CA file alone:
// SSL_CERT_FILE and SSL_CERT_DIR, which a .env can set, add none. A service with a certificate
// only they name is refused before it sees the request, and so the key.
TEST_F(Session, TheEnvironmentAddsNoTrustedCertificate) {
    const fakes::TempCertificateFolder hashed(loopback_certificate().certificate_pem);
    const auto unrelated = fakes::make_self_signed_certificate("DNS:unrelated.example", "unrelated test authority");
    const fakes::TempFile unrelated_file("kelo-unrelated-ca", unrelated.certificate_pem);
    struct Case {
        const char* name;
        const char* variable;
        std::string value;
    };
    const Case cases[] = {
        {"cert_file", "SSL_CERT_FILE", trusted_.path()},
        {"cert_dir", "SSL_CERT_DIR", hashed.path()},
    };
    config::DeploymentSettings without_ca_file = config::deployment();
    without_ca_file.deepgram_ca_file.reset();
    for (const auto& c : cases) {
        framework::testing::ScopedEnv env(c.variable, c.value);
        config::set_deployment_for_testing(without_ca_file);
        const std::string error = start();
        EXPECT_EQ(error.rfind("Deepgram connection failed: TLS handshake with localhost failed: ", 0), 0u)
            << c.name << ": " << error;
        EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_EQ(service_.connection_count(), 0u);
    EXPECT_EQ(service_.connection(0).header("Authorization"), std::nullopt);
    EXPECT_EQ(send_pcm({1}), "Voice STT session not started");

    // The deployment's CA file is still trusted, whatever the environment names.
    framework::testing::ScopedEnv file_env("SSL_CERT_FILE", unrelated_file.path());
    framework::testing::ScopedEnv dir_env("SSL_CERT_DIR", "/nonexistent");
    config::DeploymentSettings with_ca_file = without_ca_file;
    with_ca_file.deepgram_ca_file = trusted_.path();
    config::set_deployment_for_testing(with_ca_file);
    // Each refused connection was accepted, and so has its index.
    start_session(std::size(cases));
    EXPECT_EQ(service_.connection(std::size(cases)).header("Authorization"), "Token " + std::string(kKey));
}

// The deployment's CA file is trusted only when the user's own: one another user could have
// written (or that is no file at all) is ignored, named in one warning, and explained in the
// failed handshake; each start reads it again, so that the service (whose certificate it holds)
// never sees the upgrade and its key, twice. The user's own file is trusted, by an absolute name
// or by a name relative to the deployment file.
TEST_F(Session, ACaFileAnotherUserCouldHaveWrittenIsNeverTrusted) {
    const fakes::TempFolder root("kelo-voice-ca");
    foreign::CaFileRows rows(root.path(), loopback_certificate().certificate_pem, "deepgramCaFile");
    const config::DeploymentSettings base = config::deployment();
    std::size_t opened = 0;
    for (const auto& row : foreign::CaFileRows::rows()) {
        SCOPED_TRACE(row.name);
        const auto planted = rows.plant_into(base, row);
        if (!planted) continue;
        runtime::testing::ScopedRecordingLogger logs;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string error = start();
            if (row.reason == nullptr) {
                EXPECT_EQ(error, "");
                ASSERT_TRUE(service_.wait_for_connections(++opened));
                EXPECT_EQ(service_.connection(opened - 1).header("Authorization"), "Token " + std::string(kKey));
                continue;
            }
            EXPECT_TRUE(error.starts_with("Deepgram connection failed: TLS handshake with localhost failed: ")) << error;
            EXPECT_TRUE(error.ends_with("; the CA file " + planted->named + " (deepgramCaFile) was ignored: " + planted->reason))
                << error;
        }
        EXPECT_EQ(service_.connection_count(), opened);
        const std::vector<std::string> warnings = foreign::ca_file_warnings(logs->lines());
        if (row.reason == nullptr) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{"Ignoring CA file " + planted->named + " (deepgramCaFile): " + planted->reason});
        }
    }
}

// A CA file in a folder another user may write, swapped with theirs between two starts: the
// next start checks what it reads, and trusts it only when it passes.
TEST_F(Session, ACaFileSwappedBetweenTwoStartsIsCheckedAgain) {
    const fakes::TempFolder root("kelo-voice-swap");
    const foreign::SwappedCaFile ca_file(root.path(), loopback_certificate().certificate_pem);
    config::DeploymentSettings settings = config::deployment();
    settings.deepgram_ca_file = ca_file.path();
    config::set_deployment_for_testing(settings);
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(service_.wait_for_connections(1));

    const std::string reason = ca_file.swap_in_theirs();
    const std::string error = start();
    EXPECT_TRUE(error.ends_with("; the CA file " + ca_file.path() + " (deepgramCaFile) was ignored: " + reason)) << error;
    EXPECT_EQ(service_.connection_count(), 1u);

    ca_file.swap_in_own();
    EXPECT_EQ(start(), "");
    EXPECT_TRUE(service_.wait_for_connections(2));
}

// The program offers no WebSocket extension; a reply that says one is in use fails the start,
// rather than the session's first frame shaped by it.
TEST_F(Session, AHandshakeReplyNamingAnExtensionNotOfferedFailsTheStart) {
    struct Case {
        const char* value;
        std::string reason;
    };
    const Case cases[] = {
        {"permessage-deflate", "extension permessage-deflate, which was not offered"},
        {"permessage-deflate; client_max_window_bits=15; server_no_context_takeover",
         "extension permessage-deflate, which was not offered"},
        {"x-webkit-deflate-frame, permessage-deflate",
         "extensions x-webkit-deflate-frame, permessage-deflate, which were not offered"},
        {"=deflate", "extension \"=deflate\", which was not offered"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        service_.set_behaviour(fakes::FakeSpeechService::Behaviour::claiming_extensions(c.value));
        EXPECT_EQ(start(), "Deepgram connection failed: WebSocket handshake failed: the service's reply names the " + c.reason)
            << c.value;
        ASSERT_TRUE(service_.wait_until_ended(index)) << c.value;
        EXPECT_TRUE(service_.connection(index).upgraded) << c.value;
        EXPECT_EQ(frames(index), std::vector<std::string>{}) << c.value;
        EXPECT_EQ(send_pcm({1}), "Voice STT session not started") << c.value;
        ++index;
    }
    EXPECT_TRUE(no_more_events());  // no "open"
    service_.set_behaviour({});
    start_session(index);
}

TEST_F(Session, AStartThatFinishesSecondDisplacesTheFirstAndStopsIt) {
    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::holding_upgrade());
    auto first = call_async("voice_stt_start", {{"query", "n=1"}});
    ASSERT_TRUE(service_.wait_for_connections(1));
    auto second = call_async("voice_stt_start", {{"query", "n=2"}});
    ASSERT_TRUE(service_.wait_for_connections(2));

    service_.release_upgrade(0);
    ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(first.get().ok);
    service_.release_upgrade(1);
    ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(second.get().ok);
    // The displaced session closes its stream instead of lingering, and the service closes it.
    EXPECT_EQ(next_events(3), (std::multiset<std::string>{kOpenEvent, kOpenEvent, kClosedEvent}));
    ASSERT_TRUE(service_.wait_for_frames(0, 3));
    EXPECT_EQ(frames(0), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"}));
    ASSERT_EQ(send_pcm({5, 5}), "");
    ASSERT_TRUE(service_.wait_for_frames(1, 2));
    EXPECT_EQ(frames(1), (std::vector<std::string>{kKeepAliveFrame, "binary 2"}));
    EXPECT_EQ(service_.connection(1).target, "/v1/listen?n=2");
    EXPECT_EQ(frames(0).size(), 3u);
}

}  // namespace
}  // namespace kelo::voice_stt::testing
