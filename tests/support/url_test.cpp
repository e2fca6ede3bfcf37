/*
 * Feeds text to the URL parser and compares what comes out with fixed texts: href() for an
 * accepted input, describe() of the error for a refused one. One test sends each written URL
 * through parse again to show that the form is stable. The others read the single components or
 * change a parsed URL by adding path segments and query pairs. The tests share no state, so a case
 * can be added to a table on its own.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace kelo::support::url {
namespace {

TEST(Url, ParsesAndWritesTheCanonicalForm) {
    struct Case {
        const char* input;
        const char* href;
    };
    // A port is read as a number before it is compared with the scheme's default, so 0080
    // disappears for http while https keeps 80. An IPv4 part may be decimal, octal or hexadecimal,
    // and the last one fills the bytes left over: 0x7f.1 gives 127 and then 1 over three bytes,
    // and 2130706433 is 127 * 16777216 + 1. In an IPv6 host the longest run of zeros becomes "::",
    // so 1:0:0:2:0:0:0:3 is shortened at its second run; a single zero stays.
    const Case cases[] = {
        // Scheme and host in lower case, default ports dropped, "/" for an empty path.
        {"http://localhost:5088", "http://localhost:5088/"},
        {"HTTP://EXAMPLE.COM:80/a", "http://example.com/a"},
        {"https://h:443", "https://h/"},
        {"https://h:80", "https://h:80/"},
        {"http://h:0080/", "http://h/"},
        {"http://h:/", "http://h/"},
        {"ftp://h:21/", "ftp://h/"},
        // Trimming and the removal of tabs and line breaks.
        {"  \x01http://h/ \x1F", "http://h/"},
        {"ht\ttp://h/a\nb\r", "http://h/ab"},
        // Dot segments, backslashes, percent-encoding.
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e%2E/x", "http://h/x"},
        {"http://h/a/..", "http://h/"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"http:h/x", "http://h/x"},
        {"http://h/a b\"<>`{}|", "http://h/a%20b%22%3C%3E%60%7B%7D|"},
        {"http://h/%zz%41", "http://h/%zz%41"},
        {"http://h/\xC3\xA9", "http://h/%C3%A9"},
        {"http://h/?q=a b'\"#f g`", "http://h/?q=a%20b%27%22#f%20g%60"},
        {"http://h/?next=http://x/", "http://h/?next=http://x/"},
        // Hosts: IPv4 in all its forms, IPv6, IDNA, percent-decoding.
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://127.1:5088", "http://127.0.0.1:5088/"},
        {"http://192.168.1.10.:5088", "http://192.168.1.10:5088/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://[::1]:5088", "http://[::1]:5088/"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        {"http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/"},
        {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
        {"http://M\xC3\x9CNCHEN.DE/", "http://xn--mnchen-3ya.de/"},
        {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
        {"http://%41.com", "http://a.com/"},
        {"http://EXAMPLE.com./", "http://example.com./"},
        {"http://a_b.example/", "http://a_b.example/"},
        {"http://-a-.example/", "http://-a-.example/"},
        // Credentials are kept (and encoded) by the parser; refusing them is the caller's choice.
        {"http://user:p@ss:w@h/", "http://user:p%40ss%3Aw@h/"},
        {"http://@h/", "http://h/"},
        // Other schemes.
        {"localhost:5088/?next=http://x", "localhost:5088/?next=http://x"},
        {"foo://Host/a/../b", "foo://Host/b"},
        {"foo://h", "foo://h"},
        {"mailto:A b@c", "mailto:A b@c"},
        {"file:///C:/x", "file:///C:/x"},
        {"file://localhost/etc", "file:///etc"},
    };
    for (const Case& c : cases) {
        auto url = parse(c.input);
        // A failed ASSERT leaves the test at once, which keeps the next line from reading a URL
        // that isn't there. The message is evaluated on failure alone, when there is an error to
        // describe.
        ASSERT_TRUE(url) << c.input << ": " << describe(url.error());
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, RefusesWithTheParsersTexts) {
    struct Case {
        const char* input;
        const char* message;
    };
    // Several inputs lie just past a limit: 65536 is one more than a 16-bit port holds, and
    // 4294967296 is 2 to the power 32, one more than an IPv4 address holds. A host whose last
    // label is a number is taken as IPv4 as a whole, so foo.09 is refused as an address, 09 not
    // being octal. The literal with \x8D is split because a "b" right behind it would be read as
    // part of the escape.
    const Case cases[] = {
        {"http://", "empty host"},
        {"http://:80/", "empty host"},
        {"http://user@/", "empty host"},
        {"http://h:99999", "invalid port number"},
        {"http://h:65536", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://h:-1/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://4294967296/", "invalid IPv4 address"},
        {"http://256.1.1/", "invalid IPv4 address"},
        {"http://foo.09/", "invalid IPv4 address"},
        {"http://foo.0x/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[fe80::1%25eth0]/", "invalid IPv6 address"},
        {"http://[::1]x/", "invalid IPv6 address"},
        {"http://a b/", "invalid domain character"},
        {"http://a<b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},
        {"http://a^b/", "invalid domain character"},
        {"http://\xEF\xBF\xBD/", "invalid international domain name"},
        {"http://a\xE2\x80\x8D" "b/", "invalid international domain name"},
        {"http://xn--a-ecp.ru/", "invalid international domain name"},
        {"foo://a b/", "invalid domain character"},
        // Another scheme's host may be empty, but not before a port.
        {"foo://u@:", "empty host"},
        {"foo://:1/", "empty host"},
        {"foo://u@/", "empty host"},
        {"", "relative URL without a base"},
        {"://host", "relative URL without a base"},
        {"1http://host", "relative URL without a base"},
        {"host-only", "relative URL without a base"},
    };
    for (const Case& c : cases) {
        auto url = parse(c.input);
        ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
        EXPECT_EQ(describe(url.error()), c.message) << c.input;
    }
    EXPECT_EQ(describe(ParseError::SetHostOnCannotBeABaseUrl), "a cannot-be-a-base URL doesn\u2019t have a host to set");
}

// Outside a pushed segment a "%" is never encoded, whether or not an escape follows it.
TEST(Url, PercentSignsPassThroughEveryComponent) {
    struct Case {
        const char* input;
        const char* href;
    };
    // The characters around a percent sign are still encoded: "% /" becomes "%%20/", where the
    // first sign is the input's own and %20 is the space.
    const Case cases[] = {
        {"http://u%41%:p%zz%@h/", "http://u%41%:p%zz%@h/"},
        {"http://h/%2F%/%?a=%%20%#%41%", "http://h/%2F%/%?a=%%20%#%41%"},
        {"http://h/% /%\xC3\xA9", "http://h/%%20/%%C3%A9"},
        {"foo://h%41%/%7e%", "foo://h%41%/%7e%"},
        {"mailto:%41% %", "mailto:%41% %"},
        {"http://h/%", "http://h/%"},
        {"http://h/?%", "http://h/?%"},
    };
    for (const Case& c : cases) {
        auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << describe(url.error());
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, WhatItWritesItReadsBack) {
    // These inputs have empty or missing parts that must not be confused when written. In
    // foo:/.//p there is no host and the path is //p; without the "/." in front it would be read
    // back as a host p.
    const char* const inputs[] = {
        "foo://u@h:", "foo://u:@h:1", "foo://:@h", "foo://@h", "foo://", "foo:///", "foo://h?", "foo://h#",
        "foo:/.//p", "foo:/a/..//p", "foo://h/a/..//p", "http://h/a/..//p", "http://u@h:", "http://[::]:0",
        "file:///", "file://h", "mailto:", "x:?#",
    };
    for (const char* input : inputs) {
        auto url = parse(input);
        ASSERT_TRUE(url) << input << ": " << describe(url.error());
        auto again = parse(url->href());
        ASSERT_TRUE(again) << input << " wrote " << url->href() << ": " << describe(again.error());
        // The first written form may differ from the input, so it is the second that has to equal
        // the first.
        EXPECT_EQ(again->href(), url->href()) << input;
    }
}

TEST(Url, ExposesItsParts) {
    auto url = parse("https://u:p@Example.com:8443/a/b?x=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_TRUE(url->has_credentials());
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->host_kind(), HostKind::Domain);
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "f");

    auto v6 = parse("http://[::1]/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);

    // Without "//" the text before the first colon is a scheme even if it looks like a host name,
    // so 5088 is an opaque path and not a port.
    auto opaque = parse("localhost:5088");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->scheme(), "localhost");
    EXPECT_FALSE(opaque->has_host());
    EXPECT_TRUE(opaque->has_opaque_path());
}

TEST(Url, PathSegmentsStayOneSegment) {
    struct Case {
        const char* base;
        std::vector<std::string> segments;
        const char* href;
    };
    // Pushing onto the bare path "/" fills its empty segment, giving /api and not //api, and a
    // query stays behind the new path. Characters that would split or end a segment are encoded,
    // "/" as %2F; a backslash is encoded for http, where it separates segments, but kept for foo.
    const Case cases[] = {
        {"http://h:5088", {"api", "v1", "patients", "17", "detail"}, "http://h:5088/api/v1/patients/17/detail"},
        {"http://h:5088/pms", {"api", "17"}, "http://h:5088/pms/api/17"},
        {"http://h/?q=1", {"a"}, "http://h/a?q=1"},
        {"http://h", {"a/b c?#%\\", "\xC3\xA9", "..."}, "http://h/a%2Fb%20c%3F%23%25%5C/%C3%A9/..."},
        {"foo://h", {"a\\b"}, "foo://h/a\\b"},
    };
    for (const Case& c : cases) {
        auto url = parse(c.base);
        ASSERT_TRUE(url) << c.base;
        for (const auto& s : c.segments) EXPECT_TRUE(url->push_path_segment(s)) << s;
        EXPECT_EQ(url->href(), c.href) << c.base;
    }

    auto url = parse("http://h/a");
    ASSERT_TRUE(url);
    // A dot segment would be resolved away when the URL is read again, so the push reports false
    // and leaves the path as it was.
    EXPECT_FALSE(url->push_path_segment("."));
    EXPECT_FALSE(url->push_path_segment(".."));
    EXPECT_EQ(url->href(), "http://h/a");
    auto opaque = parse("mailto:x");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->push_path_segment("y"));
}

TEST(Url, QueryPairsAreFormEncoded) {
    auto url = parse("http://h/api");
    ASSERT_TRUE(url);
    // A space becomes "+", so a real plus has to be written as %2B, and "&" and "=" inside a value
    // are escaped to keep the pairs apart. An empty value still writes its name and "=".
    url->append_query_pairs({{"date", "2026-05-28"}, {"provider", "Dr A&B=C"}, {"x", ""}, {"y", "\xC3\xA9*-._~+"}});
    EXPECT_EQ(url->href(), "http://h/api?date=2026-05-28&provider=Dr+A%26B%3DC&x=&y=%C3%A9*-._%7E%2B");

    auto with_query = parse("http://h/?a=1");
    ASSERT_TRUE(with_query);
    with_query->append_query_pairs({{"limit", "50"}});
    EXPECT_EQ(with_query->href(), "http://h/?a=1&limit=50");
}

}  // namespace
}  // namespace kelo::support::url
