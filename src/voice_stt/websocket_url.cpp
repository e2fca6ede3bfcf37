#include "voice_stt/websocket_url.hpp"

#include <algorithm>

#include <boost/url/ipv6_address.hpp>

namespace kelo::voice_stt {
namespace {

constexpr std::string_view kScheme = "wss://";
constexpr std::string_view kPlainScheme = "ws://";

// Bytes that would end the request line or start a new header when written verbatim.
bool is_space_or_control(char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as a control character
    // without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The whole text is one IPv6 address (RFC 4291 text form, an embedded IPv4 part allowed, no zone),
// so that nothing else reaches the resolver as a host name.
bool is_ipv6_address(std::string_view text) {
    return boost::urls::parse_ipv6_address(boost::urls::string_view(text.data(), text.size())).has_value();
}

support::Result<std::uint16_t, std::string> parse_port(std::string_view text) {
    // Limiting the length first keeps the value at 99999 or less, so the sum below cannot
    // overflow. Leading zeros count: "00443" gives 443, but "000443" is refused.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return support::err(std::string("invalid port number"));
    }
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    // The range is checked before narrowing, as 65536 would otherwise wrap to 0.
    if (value == 0 || value > 65535) return support::err(std::string("invalid port number"));
    return static_cast<std::uint16_t>(value);
}

}  // namespace

support::Result<WebSocketUrl, std::string> parse_websocket_url(std::string_view url) {
    const auto query_start = url.find('?');
    const std::string_view before_query = url.substr(0, query_start);
    if (query_start != std::string_view::npos) {
        const std::string_view query = url.substr(query_start + 1);
        if (std::any_of(query.begin(), query.end(), is_space_or_control)) {
            return support::err(std::string("query contains a space or control character"));
        }
        // WebSocket URLs have no fragment (RFC 6455, section 3), and cutting one off would
        // silently change the query the caller wrote.
        if (query.find('#') != std::string_view::npos) {
            return support::err(std::string("query contains a fragment ('#'), which is not allowed"));
        }
    }
    if (std::any_of(before_query.begin(), before_query.end(), is_space_or_control)) {
        return support::err(std::string("URL contains a space or control character"));
    }
    if (before_query.find('#') != std::string_view::npos) {
        return support::err(std::string("URL contains a fragment ('#'), which is not allowed"));
    }

    if (url.substr(0, kPlainScheme.size()) == kPlainScheme) {
        return support::err(std::string("unencrypted ws:// URLs are not supported"));
    }
    if (url.substr(0, kScheme.size()) != kScheme) return support::err(std::string("URL scheme is not wss"));
    const std::string_view rest = url.substr(kScheme.size());
    // Without a delimiter the search returns npos, the largest value, and the minimum picks the
    // whole rest. "example.com:8443/v1" gives the authority "example.com:8443".
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.find('@') != std::string_view::npos) {
        return support::err(std::string("user names and passwords in URLs are not supported"));
    }

    WebSocketUrl out;
    std::string_view port_text;
    bool has_port = false;
    // Brackets are handled first because the colons inside an IPv6 address would be taken for the
    // port separator.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return support::err(std::string("invalid IPv6 address"));
        // For "[::1]:8443" the bracket closes at index 4, so the address is "::1" and the part
        // after it ":8443".
        const std::string_view address = authority.substr(1, close - 1);
        if (!is_ipv6_address(address)) {
            return support::err(std::string("invalid IPv6 address"));
        }
        // Stored without brackets, the form in which an address parser accepts it; the authority
        // keeps them.
        out.host = std::string(address);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return support::err(std::string("invalid IPv6 address"));
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        // The first colon separates the port, so an unbracketed "::1" fails with an empty host.
        const auto colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (host.empty()) return support::err(std::string("empty host"));
        if (!std::all_of(host.begin(), host.end(), is_host_char)) return support::err(std::string("invalid host name"));
        out.host = std::string(host);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
    }
    // The flag tells "example.com" from "example.com:", whose empty port is an error. Without a
    // port, the field keeps its initial value.
    if (has_port) {
        auto port = parse_port(port_text);
        if (!port) return support::err(std::move(port).error());
        out.port = *port;
    }
    out.authority = std::string(authority);

    const std::string_view target = rest.substr(authority_end);
    out.target = std::string(target);
    // The request target must start with a slash: an empty one becomes "/", and "?a=1" becomes
    // "/?a=1". Testing for empty first matters, because front() on an empty view is undefined.
    if (target.empty() || target.front() != '/') out.target.insert(out.target.begin(), '/');
    return out;
}

}  // namespace kelo::voice_stt
