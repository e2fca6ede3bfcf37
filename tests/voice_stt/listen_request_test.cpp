/*
 * Checks the steps that turn deployment settings and a caller's query into the address and the
 * Authorization value of a speech request. listen_endpoints makes three URLs from the host
 * settings, select_listen_url lets a caller name one of them, and listen_request_url joins the
 * chosen one to the query and gives back its parts. parse_websocket_url is tested by itself on the
 * same kind of URL, with the spellings it must refuse. Most tests walk a table of rows and expect
 * either exact parts or one fixed error text, so a change to an error's wording breaks them.
 */
#include "voice_stt/listen_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/tls_certificate.hpp"
#include "voice_stt/websocket_url.hpp"

namespace kelo::voice_stt {
namespace {

// Settings built with no values already carry the three hosts, so a deployment without a file gets
// working URLs.
TEST(ListenEndpoints, DefaultToTheServicesOwnHosts) {
    const auto endpoints = listen_endpoints(config::DeploymentSettings{});
    EXPECT_EQ(endpoints.default_url, "wss://api.deepgram.com/v1/listen");
    EXPECT_EQ(endpoints.australian_url, "wss://api.au.deepgram.com/v1/listen");
    EXPECT_EQ(endpoints.european_url, "wss://api.eu.deepgram.com/v1/listen");
}

TEST(ListenEndpoints, ComeFromTheSettingsWithAnOptionalPort) {
    config::DeploymentSettings settings;
    settings.deepgram_listen_host = "stt.example:8443";
    settings.deepgram_listen_host_eu = "eu.stt.example";
    const auto endpoints = listen_endpoints(settings);
    EXPECT_EQ(endpoints.default_url, "wss://stt.example:8443/v1/listen");
    // Each host setting stands alone: the Australian one was not set, so it keeps its default
    // although the two others changed.
    EXPECT_EQ(endpoints.australian_url, "wss://api.au.deepgram.com/v1/listen");
    EXPECT_EQ(endpoints.european_url, "wss://eu.stt.example/v1/listen");
}

TEST(ListenEndpoints, AreReadFromTheDeploymentFile) {
    fakes::TempFile file("kelo-deployment", R"({"deepgramListenHost":"localhost:9443","deepgramListenHostEu":7,
                                               "deepgramCaFile":"/etc/kelo/speech-ca.pem"})");
    const auto settings = config::read_deployment_settings(file.path());
    EXPECT_EQ(settings.deepgram_listen_host, "localhost:9443");
    EXPECT_EQ(settings.deepgram_listen_host_au, "api.au.deepgram.com");  // absent: the default
    EXPECT_EQ(settings.deepgram_listen_host_eu, "api.eu.deepgram.com");  // not a text: the default
    EXPECT_EQ(settings.deepgram_ca_file, "/etc/kelo/speech-ca.pem");
    // A file that cannot be opened gives the defaults, not an error.
    EXPECT_EQ(config::read_deployment_settings("/nonexistent/kelo-deployment.json").deepgram_ca_file, std::nullopt);
    // Text after a NUL byte is not ignored: the file is not a JSON object, and no setting is taken.
    fakes::TempFile nul("kelo-deployment", std::string("{\"deepgramCaFile\":\"/x.pem\"}\0junk", 32));
    // The length of 32 is given because a string made from the bare literal would end at the NUL:
    // 27 bytes of complete object, the NUL, and 4 of "junk". A reader that stopped at the NUL
    // would see a valid object and take /x.pem.
    EXPECT_EQ(config::read_deployment_settings(nul.path()).deepgram_ca_file, std::nullopt);
    // What is no small regular file is not read, and the defaults take over at once.
    for (const char* odd : {"/dev/zero", "/tmp"}) {
        // /dev/zero never reaches an end of file, so reading it to its end would never return;
        // /tmp is a directory.
        const auto odd_settings = config::read_deployment_settings(odd);
        EXPECT_EQ(odd_settings.deepgram_ca_file, std::nullopt) << odd;
        EXPECT_EQ(odd_settings.deepgram_listen_host, "api.deepgram.com") << odd;
    }
}

// The caller's URL is compared as a whole text, not by what it means: an explicit :443 or an
// upper-case host names the same service and is still refused. This keeps the key from being sent
// to a host that the settings do not name.
TEST(ListenEndpoints, OnlyTheThreeExactUrlsPass) {
    const auto endpoints = listen_endpoints(config::DeploymentSettings{});
    struct Case {
        const char* name;
        // None here means that the caller gave no URL, which selects the default endpoint; in the
        // next field none means a refusal.
        std::optional<std::string> given;
        std::optional<std::string> chosen;  // none: refused
    };
    const Case cases[] = {
        {"absent_is_default", std::nullopt, "wss://api.deepgram.com/v1/listen"},
        {"default", "wss://api.deepgram.com/v1/listen", "wss://api.deepgram.com/v1/listen"},
        {"australian", "wss://api.au.deepgram.com/v1/listen", "wss://api.au.deepgram.com/v1/listen"},
        {"european", "wss://api.eu.deepgram.com/v1/listen", "wss://api.eu.deepgram.com/v1/listen"},
        {"empty", "", std::nullopt},
        {"trailing_slash", "wss://api.deepgram.com/v1/listen/", std::nullopt},
        {"upper_case", "wss://API.deepgram.com/v1/listen", std::nullopt},
        {"plain_ws", "ws://api.deepgram.com/v1/listen", std::nullopt},
        {"with_query", "wss://api.deepgram.com/v1/listen?x=1", std::nullopt},
        {"leading_space", " wss://api.deepgram.com/v1/listen", std::nullopt},
        {"explicit_port", "wss://api.deepgram.com:443/v1/listen", std::nullopt},
        {"other_host", "wss://evil.example/v1/listen", std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = select_listen_url(c.given, endpoints);
        if (c.chosen) {
            // ASSERT rather than EXPECT, because the next line reads the value, which must not be
            // done when there is none. It also ends the test at the first such row.
            ASSERT_TRUE(chosen) << c.name;
            EXPECT_EQ(*chosen, *c.chosen) << c.name;
        } else {
            ASSERT_FALSE(chosen) << c.name;
            EXPECT_EQ(chosen.error(), "Unsupported Deepgram listen URL") << c.name;
        }
    }
}

// Takes a host setting through listen_endpoints and listen_request_url to the parts of the
// request. The setting "localhost:9443" gives port 9443 and keeps the port in the authority;
// "api.deepgram.com" gives 443 and an authority without a port.
TEST(ListenRequestUrl, IsTheEndpointAndTheQueryWhenTheHostSettingIsAHostAndPort) {
    struct Case {
        std::string host;
        std::string authority;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"api.deepgram.com", "api.deepgram.com", 443},
        {"localhost:9443", "localhost:9443", 9443},
        {"127.0.0.1:8443", "127.0.0.1:8443", 8443},
        {"[::1]:9000", "[::1]:9000", 9000},
    };
    for (const auto& c : cases) {
        config::DeploymentSettings settings;
        settings.deepgram_listen_host = c.host;
        // The query holds '/', '?' and '@', so a parser that looked for the end of the host or for
        // user details across the whole URL would split it in the wrong place.
        auto url = listen_request_url(listen_endpoints(settings).default_url, "model=nova-2&x=a/b?c@d");
        ASSERT_TRUE(url) << c.host << ": " << url.error();
        EXPECT_EQ(url->authority, c.authority);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, "/v1/listen?model=nova-2&x=a/b?c@d");  // the query's own '/', '?', '@' stay
    }
}

// Tab is the one control byte let through; bytes from 0x80 up pass as they are, so a key need not
// be ASCII. Line breaks must be refused because they would end the header and let the rest of the
// key start another one.
TEST(AuthorizationValue, RefusesControlBytesOnly) {
    struct Case {
        const char* name;
        // A std::string and not a literal pointer, so that the row with a NUL inside keeps all 3
        // of its bytes.
        std::string key;
        bool accepted;
    };
    const Case cases[] = {
        {"plain", "abc123", true},
        {"empty", "", true},
        {"tab", "ab\tc", true},
        {"non_ascii_letters", "cl\xC3\xA9_\xE6\x97\xA5", true},
        {"high_bytes", "\x80\xFF", true},
        {"newline", "abc\ndef", false},
        {"carriage_return", "abc\r", false},
        {"nul", std::string("a\0b", 3), false},
        {"escape", "a\x1b", false},
        {"delete", "a\x7f", false},
    };
    for (const auto& c : cases) {
        auto value = authorization_value(c.key);
        if (c.accepted) {
            ASSERT_TRUE(value) << c.name;
            EXPECT_EQ(*value, "Token " + c.key) << c.name;
        } else {
            ASSERT_FALSE(value) << c.name;
            // The text is fixed and does not quote the key, so it can be shown to the user.
            EXPECT_EQ(value.error(), "failed to parse header value") << c.name;
        }
    }
}

TEST(WebSocketUrl, SplitsHostPortAndTarget) {
    auto url = parse_websocket_url("wss://api.deepgram.com/v1/listen?model=nova-2&language=en");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, "api.deepgram.com");
    // No port in the URL means 443, and the authority below stays without one.
    EXPECT_EQ(url->port, 443);
    EXPECT_EQ(url->authority, "api.deepgram.com");
    EXPECT_EQ(url->target, "/v1/listen?model=nova-2&language=en");

    auto with_port = parse_websocket_url("wss://localhost:8443/v1/listen?");
    ASSERT_TRUE(with_port) << with_port.error();
    EXPECT_EQ(with_port->host, "localhost");
    EXPECT_EQ(with_port->port, 8443);
    EXPECT_EQ(with_port->authority, "localhost:8443");
    EXPECT_EQ(with_port->target, "/v1/listen?");  // an empty query keeps its "?"

    auto v6 = parse_websocket_url("wss://[::1]:9000?a=1");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->host, "::1");
    // The host loses its brackets, as a look-up or connect needs the bare address, while the
    // authority keeps them, since without them the port could not be told from the address.
    EXPECT_EQ(v6->authority, "[::1]:9000");
    // A URL with no path gets "/", as a request target must start with one.
    EXPECT_EQ(v6->target, "/?a=1");
}

// The rows cover the limits of the notation: eight groups at most, fewer only with "::", "::"
// once, four hex digits to a group, and a dotted tail of exactly four numbers up to 255. Text
// between the bracket and the port or path, as in "[::1]x", gets the same error.
TEST(WebSocketUrl, ABracketedHostMustBeOneIpv6Address) {
    struct Case {
        const char* authority;
        std::optional<std::string> host;  // none: refused with "invalid IPv6 address"
    };
    const Case cases[] = {
        {"[::1]", "::1"},
        {"[2001:DB8::8:800:200c:417a]:8443", "2001:DB8::8:800:200c:417a"},
        {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
        {"[1:2:3:4:5:6:7:8]", "1:2:3:4:5:6:7:8"},
        {"[:::]", std::nullopt},
        {"[1:2]", std::nullopt},
        {"[12345::]", std::nullopt},
        {"[1::2::3]", std::nullopt},
        {"[1:2:3:4:5:6:7:8:9]", std::nullopt},
        {"[::1.2.3]", std::nullopt},
        {"[::256.0.0.1]", std::nullopt},
        {"[]", std::nullopt},
        {"[.]", std::nullopt},
        {"[::1]x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = parse_websocket_url(std::string("wss://") + c.authority + "/v1/listen?a=1");
        if (c.host) {
            ASSERT_TRUE(url) << c.authority << ": " << url.error();
            // The address comes back as written: "2001:DB8::8:800:200c:417a" keeps its capitals.
            EXPECT_EQ(url->host, *c.host);
            EXPECT_EQ(url->authority, c.authority);
        } else {
            ASSERT_FALSE(url) << c.authority;
            EXPECT_EQ(url.error(), "invalid IPv6 address") << c.authority;
        }
    }
}

TEST(WebSocketUrl, QueryGoesVerbatimUnlessItCouldBreakTheRequest) {
    const std::string base = "wss://api.deepgram.com/v1/listen?";
    for (const std::string& query : std::vector<std::string>{"keywords=caf%C3%A9:2&x=\"y\"", "a=1%23frag", "smart_format=true&keyterm=caf\xC3\xA9",
                              "redact=pci&redact=ssn", "~!$'()*+,;=:@/?"}) {
        auto url = parse_websocket_url(base + query);
        ASSERT_TRUE(url) << query << ": " << url.error();
        // Nothing is decoded, encoded or merged: "%23" stays three characters, raw UTF-8 bytes
        // stay raw, and the repeated "redact" keeps both values.
        EXPECT_EQ(url->target, "/v1/listen?" + query);
    }
    // A space would end the target early in the request line, and a CR LF would begin a header of
    // the caller's own. Tab is refused here, although authorization_value accepts it.
    for (const std::string& query : std::vector<std::string>{"a=1 b", "a=1\r\nX-Injected: 1", "a\n", "a\t", std::string("a\0", 2), "a\x7f", "\x1f"}) {
        auto url = parse_websocket_url(base + query);
        ASSERT_FALSE(url) << query;
        EXPECT_EQ(url.error(), "query contains a space or control character");
    }
    // A request target never carries a fragment.
    for (const std::string& query : std::vector<std::string>{"a=1#frag", "#", "a=1&b=#"}) {
        auto url = parse_websocket_url(base + query);
        ASSERT_FALSE(url) << query;
        // Refused with its own text rather than cut off, so the caller learns that a raw '#' must
        // be written as "%23".
        EXPECT_EQ(url.error(), "query contains a fragment ('#'), which is not allowed");
    }
}

// Each row breaks one rule: the scheme, an empty host, user details, a port that is 0, above 65535
// or empty, a space or non-ASCII byte in the host, an unclosed bracket, or a fragment. Only the
// refusal is checked, not its text.
TEST(WebSocketUrl, RefusesWhatIsNotATlsAddress) {
    for (const char* bad : {"ws://api.deepgram.com/v1/listen", "https://api.deepgram.com/v1/listen", "wss:///v1/listen",
                            "wss://user:pw@api.deepgram.com/v1/listen", "wss://api.deepgram.com:0/v1/listen",
                            "wss://api.deepgram.com:70000/v1/listen", "wss://api.deepgram.com:/v1/listen",
                            "wss://api deepgram.com/v1/listen", "wss://api.deep\xC3\xA9.com/v1/listen", "wss://[::1/x",
                            "wss://api.deepgram.com/v1/listen#x", "wss://api.deepgram.com#x"}) {
        auto url = parse_websocket_url(bad);
        EXPECT_FALSE(url) << bad;
    }
}

}  // namespace
}  // namespace kelo::voice_stt
