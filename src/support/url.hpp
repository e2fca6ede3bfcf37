// Addresses parsed and written the way browsers do (the WHATWG URL Standard), for absolute
// URLs. http and https follow the special-scheme rules in full: leading and trailing C0
// controls and spaces are trimmed and tabs and line breaks removed; the host is percent-decoded
// and passed through IDNA (UTS #46) or read as an IPv4 address in any of its forms (0x7f.1,
// 2130706433) or an IPv6 address; the port must lie within 0-65535 and the scheme's default
// port is dropped; "." and ".." segments are resolved; an empty path is written "/". Other
// schemes are read as far as needed to tell them apart (an opaque path, an opaque host).
//
//   auto url = url::parse(" HTTP://Example.COM:80/a/../b ");
//   url->href()        == "http://example.com/b"
//   url::parse("http://h:99999").error() == url::ParseError::InvalidPort
//   describe(ParseError::InvalidPort)   == "invalid port number"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace kelo::support::url {

enum class ParseError {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
};

// "empty host", "invalid international domain name", "invalid port number", ...
std::string_view describe(ParseError error);

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
public:
    const std::string& scheme() const { return scheme_; }
    // http, https, ws, wss, ftp and file.
    bool is_special() const;

    const std::string& username() const { return username_; }  // percent-encoded
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    bool has_host() const { return host_.has_value(); }
    std::optional<HostKind> host_kind() const;
    // The host as written in the serialisation: "example.com", "127.0.0.1", "[::1]".
    std::optional<std::string> host() const;
    // Absent when none was given or it is the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }

    // A path that is one opaque text ("mailto:x" has "x"): such a URL takes no path segments.
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    std::string path() const;
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The canonical text.
    std::string href() const;

    // Appends one path segment, percent-encoded so that it stays one segment ("/" is written
    // "%2F", "%" "%25"); a path that is only "/" takes it in place of its empty segment.
    // Refused (false, nothing changed) for a URL with an opaque path, and for "." and "..",
    // which would not name a segment at all.
    bool push_path_segment(std::string_view segment);

    // Appends name=value pairs to the query, written as application/x-www-form-urlencoded
    // ("a b&c" becomes "a+b%26c"), joined to an existing query by "&".
    void append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
    friend class Parser;

    struct Host {
        HostKind kind;
        std::string text;
    };

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses an absolute URL.
Result<Url, ParseError> parse(std::string_view input);

// One path segment percent-encoded so that it stays one segment.
std::string encode_path_segment(std::string_view segment, bool special_scheme = true);

// application/x-www-form-urlencoded: letters, digits and "*-._" unchanged, space as "+",
// every other byte as %XX.
std::string form_urlencode(std::string_view text);

}  // namespace kelo::support::url
