/*
 * Parses absolute URLs into normalised parts, and writes, extends and encodes such parts.
 * Parser::run cleans the input, reads the scheme and picks a branch by it; each later step takes
 * its piece off the front of the same remaining view, so authority, path, query and fragment must
 * be read in that order. Parts are stored already encoded, which lets href join them without
 * further work. Failures come back as ParseError values.
 */
#include "support/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::support::url {

namespace {

namespace grammar = boost::urls::grammar;

// --- Percent-encode sets ---------------------------------------------------------------------
// Each set is given by what it leaves alone: printable ASCII without the set's own characters.
// C0 controls, DEL and every byte above it are always encoded.

struct PrintableExcept {
    // The characters to encode besides those outside printable ASCII, as a NUL-terminated list.
    const char* extra;
    constexpr bool operator()(char c) const noexcept {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned they fail the second. The space (0x20) is below the range too, so these sets
        // encode it.
        if (c < 0x21 || c > 0x7E) return false;
        for (const char* p = extra; *p != '\0'; ++p) {
            if (*p == c) return false;
        }
        return true;
    }
};

// The C0 control set also leaves the space alone.
struct C0ControlSet {
    constexpr bool operator()(char c) const noexcept { return c >= 0x20 && c <= 0x7E; }
};

constexpr grammar::lut_chars kC0Control{C0ControlSet{}};
constexpr grammar::lut_chars kFragment{PrintableExcept{"\"<>`"}};
constexpr grammar::lut_chars kQuery{PrintableExcept{"\"#<>"}};
constexpr grammar::lut_chars kSpecialQuery{PrintableExcept{"\"#<>'"}};
constexpr grammar::lut_chars kPath{PrintableExcept{"\"#<>?`{}"}};
// The delimiters of an authority are encoded here, so a user name or password holding "@", ":" or
// "/" cannot shift where the host begins when the written URL is parsed again.
constexpr grammar::lut_chars kUserinfo{PrintableExcept{"\"#<>?`{}/:;=@[\\]^|"}};
// The two segment sets list "%", so encode takes its direct route and a literal "%" becomes "%25":
// the segment is raw text, not text that may hold escapes. The special one adds "\" because
// parse_path splits special URLs there.
constexpr grammar::lut_chars kPathSegment{PrintableExcept{"\"#<>?`{}/%"}};
constexpr grammar::lut_chars kSpecialPathSegment{PrintableExcept{"\"#<>?`{}/%\\"}};
constexpr grammar::lut_chars kFormUnreserved{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._"};

std::string encode_all(std::string_view text, const grammar::lut_chars& keep) {
    return boost::urls::encode(boost::urls::string_view(text.data(), text.size()), keep);
}

// Every set but the segment sets leaves "%" alone, an escape or not ("%zz" stays "%zz"). Boost's
// encoder insists on encoding "%" itself, so the text is encoded between its "%" signs and each
// sign is written back unchanged.
std::string encode(std::string_view text, const grammar::lut_chars& keep) {
    if (!keep('%')) return encode_all(text, keep);
    const grammar::lut_chars keep_but_percent = keep - '%';
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const std::size_t percent = text.find('%');
        // When no "%" is left, substr up to npos takes the whole remainder, and the next line ends
        // the loop. With the path set, "a b%zz" is encoded as "a%20b", then "%", then "zz".
        out += encode_all(text.substr(0, percent), keep_but_percent);
        if (percent == std::string_view::npos) return out;
        out += '%';
        text.remove_prefix(percent + 1);
    }
}

// Opaque paths and hosts encode only controls and what lies beyond ASCII.
std::string encode_opaque(std::string_view text) { return encode(text, kC0Control); }

// Plain range comparisons do not depend on the C locale and accept negative char values, which the
// <cctype> functions do not.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after the "%"; anything else is kept, so "%41%zz" gives
        // "A%zz". The result can hold any byte, NUL and ill-formed UTF-8 included.
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Compares exactly, so the scheme must already be in lower case, as run stores it. A scheme
// without a known default gives nullopt, "file" among them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The escaped spellings count as dots because encode leaves existing escapes alone: without this,
// "%2e%2e" would stay in the path as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

// --- Hosts -----------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    const auto u = static_cast<unsigned char>(c);
    // A "%" still present after decoding comes from a malformed or doubled escape: "%2541" decodes
    // to "%41" and is refused here. Opaque hosts are not decoded, so the wider host check lets "%"
    // through.
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// An IPv4 number: decimal, 0x-prefixed hex or 0-prefixed octal; nullopt when malformed.
// Values beyond 32 bits saturate just above the range, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" counts as zero. A single "0" never gets here, as it is too short to have a
    // prefix and is read as decimal.
    if (s.empty()) return 0;
    // Capping after each digit keeps a long run of digits from overflowing: 2^40 * 16 + 15 is far
    // below 2^64. The cap also lies above 2^32, the largest limit parse_ipv4 sets, so a capped
    // value is always refused.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char c : s) {
        int digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_digit_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            // A digit outside the radix makes the number malformed: "09" is octal by its prefix,
            // and 9 is no octal digit.
            return std::nullopt;
        }
        value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    // The result has at least one part, since an empty text gives one empty part; callers rely on
    // this when they call back(). Empty parts are kept: "a..b" gives "a", "" and "b".
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." still counts as a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    // Only the last part decides, and a bare "0x" passes because all_of holds for an empty range.
    // A host such as "foo.1" therefore goes to parse_ipv4, which refuses it, and does not become a
    // domain.
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
}

Result<std::string, ParseError> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return err(ParseError::InvalidIpv4Address);
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return err(ParseError::InvalidIpv4Address);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return err(ParseError::InvalidIpv4Address);
    }
    // The last number fills all the bytes the earlier ones leave: with one part the limit is 2^32,
    // with four it is 2^8. "1.256" has limit 2^24 and gives 1.0.1.0. There are one to four numbers
    // here, which keeps the shift between 8 and 32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return err(ParseError::InvalidIpv4Address);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// "[...]" to its bracketed canonical form: lower-case hex pieces, the first longest run of two
// or more zero pieces written "::", an embedded IPv4 part written as hex pieces too.
Result<std::string, ParseError> parse_ipv6(std::string_view bracketed) {
    // Callers have already seen the "[", so only the closing bracket is checked before both are
    // cut off.
    if (bracketed.size() < 2 || bracketed.back() != ']') return err(ParseError::InvalidIpv6Address);
    const std::string_view inside = bracketed.substr(1, bracketed.size() - 2);
    auto parsed = boost::urls::parse_ipv6_address(boost::urls::string_view(inside.data(), inside.size()));
    if (!parsed) return err(ParseError::InvalidIpv6Address);
    const auto bytes = parsed->to_bytes();
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // Start 8 matches no piece and means that there is no run to shorten. Starting the length at 1
    // demands two or more zeros, and the strict comparison below keeps the first of equally long
    // runs.
    std::size_t best_start = 8;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written one ":", so a single one completes the
            // "::"; at the very start both are needed. The pieces 1:0:0:2:0:0:0:3 come out as
            // "1:0:0:2::3".
            out += i == 0 ? "::" : ":";
            // One less than the run's length, because the loop's own increment adds the last step.
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// UTS #46 processing with the URL Standard's options: no STD3 rules, no hyphen checks, no DNS
// length limits; Bidi and ContextJ rules checked; non-transitional.
Result<std::string, ParseError> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string lowered = lower(domain);
        // Lower-casing is all that a plain ASCII domain needs. A label starting with "xn--" claims
        // to be encoded Unicode, so the domain must go through ICU to have that label checked.
        bool punycode = false;
        for (const auto label : split_dots(lowered)) punycode = punycode || label.starts_with("xn--");
        if (!punycode) return lowered;
    }
    // Opened once, on the first domain that needs it, and kept for the life of the process. If
    // opening fails the pointer stays null, and each later call that gets this far returns
    // IdnaError.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    }();
    if (idna == nullptr) return err(ParseError::IdnaError);
    // ICU reports these conditions whatever the options say, so they are masked out of the result
    // below to get the leniency described above.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // A rule broken by the name shows in info.errors while status still reports success, so
        // both have to be looked at.
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return err(ParseError::IdnaError);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return err(ParseError::IdnaError);
}

struct ParsedHost {
    HostKind kind;
    std::string text;
};

// The host of a special URL.
Result<ParsedHost, ParseError> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        KELO_TRY(v6, parse_ipv6(input));
        return ParsedHost{HostKind::Ipv6, std::move(v6)};
    }
    // Decoding comes first, so an escaped international name is processed like one written
    // directly; ill-formed UTF-8 it may produce is replaced before ICU sees it.
    const std::string domain = utf8_lossy(percent_decode(input));
    KELO_TRY(ascii, domain_to_ascii(domain));
    if (ascii.empty()) return err(ParseError::EmptyHost);
    // The check must follow decoding and mapping, since either can bring in a delimiter: "a%2Fb"
    // has become "a/b" by now and is refused.
    if (std::any_of(ascii.begin(), ascii.end(), is_forbidden_domain_code_point)) {
        return err(ParseError::InvalidDomainCharacter);
    }
    // Numeric hosts are recognised only in the final ASCII form, so an address written with
    // escapes or in hex ends up as the same dotted text as a plain one.
    if (ends_in_a_number(ascii)) {
        KELO_TRY(v4, parse_ipv4(ascii));
        return ParsedHost{HostKind::Ipv4, std::move(v4)};
    }
    return ParsedHost{HostKind::Domain, std::move(ascii)};
}

// The host of any other URL with an authority.
Result<ParsedHost, ParseError> parse_opaque_host(std::string_view input) {
    // An empty host is a valid result here; parse_authority has already refused the cases in which
    // it may not stand.
    if (input.empty()) return ParsedHost{HostKind::Empty, {}};
    if (input.front() == '[') {
        KELO_TRY(v6, parse_ipv6(input));
        return ParsedHost{HostKind::Ipv6, std::move(v6)};
    }
    for (const char c : input) {
        if (is_forbidden_host_code_point(c)) return err(ParseError::InvalidDomainCharacter);
    }
    return ParsedHost{HostKind::Opaque, encode_opaque(input)};
}

}  // namespace

// --- The parser ------------------------------------------------------------------------------

class Parser {
public:
    static Result<Url, ParseError> run(std::string_view raw) {
        // Tested on the raw text, before clean makes its copy.
        if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return err(ParseError::Overflow);
        std::string input = clean(raw);
        std::string_view s = input;

        std::size_t i = 0;
        if (s.empty() || !is_ascii_alpha(s[0])) return err(ParseError::RelativeUrlWithoutBase);
        while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
        if (i == s.size() || s[i] != ':') return err(ParseError::RelativeUrlWithoutBase);

        Url url;
        url.scheme_ = lower(s.substr(0, i));
        std::string_view rest = s.substr(i + 1);
        const bool special = url.is_special();
        // For special schemes "\" separates just as "/" does; for others it is an ordinary
        // character.
        auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

        if (url.scheme_ == "file") {
            if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
                rest.remove_prefix(2);
                // find_first_of gives npos when there is no delimiter, and min turns that into the
                // end of the text. The same idiom recurs below.
                const std::size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
                const std::string_view host = rest.substr(0, end);
                rest.remove_prefix(end);
                if (host.empty()) {
                    url.host_ = Url::Host{HostKind::Empty, {}};
                } else {
                    KELO_TRY(parsed, parse_special_host(host));
                    if (parsed.text == "localhost") parsed = ParsedHost{HostKind::Empty, {}};
                    url.host_ = Url::Host{parsed.kind, std::move(parsed.text)};
                }
            } else {
                url.host_ = Url::Host{HostKind::Empty, {}};
            }
            parse_path(url, rest, special);
        } else if (special) {
            while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
            KELO_TRY_VOID(parse_authority(url, rest, special));
            parse_path(url, rest, special);
        } else if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            KELO_TRY_VOID(parse_authority(url, rest, special));
            parse_path(url, rest, special);
        } else if (rest.starts_with("/")) {
            parse_path(url, rest, special);
        } else {
            const std::size_t end = std::min(rest.find_first_of("?#"), rest.size());
            // Without a leading slash the rest, as in "mailto:a@b", is one opaque text: it is not
            // split, and dots in it are not resolved. Having this value set is what makes
            // push_path_segment refuse.
            url.opaque_path_ = encode_opaque(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        parse_query_and_fragment(url, rest, special);
        return url;
    }

private:
    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
    static std::string clean(std::string_view raw) {
        auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
        while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
        std::string out;
        out.reserve(raw.size());
        for (const char c : raw) {
            if (c != '\t' && c != '\n' && c != '\r') out += c;
        }
        return out;
    }

    // userinfo "@" host ":" port, up to the first "/", "?" or "#" (or "\" when special).
    static Result<void, ParseError> parse_authority(Url& url, std::string_view& rest, bool special) {
        const std::size_t end = std::min(rest.find_first_of(special ? "/\\?#" : "/?#"), rest.size());
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);

        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            const std::size_t colon = userinfo.find(':');
            // Split at the first ":", so a password may hold further ones. Without a colon, substr
            // with npos takes the whole user part as the name.
            url.username_ = encode(userinfo.substr(0, colon), kUserinfo);
            if (colon != std::string_view::npos) url.password_ = encode(userinfo.substr(colon + 1), kUserinfo);
            if (authority.empty()) return err(ParseError::EmptyHost);
        }

        // The port starts at the first ":" outside brackets.
        bool in_brackets = false;
        // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the one at index 5
        // starts the port. If this stays npos, there is no port and the host is the whole
        // authority.
        std::size_t colon = std::string_view::npos;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            if (authority[i] == ']') in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                colon = i;
                break;
            }
        }
        const std::string_view host = authority.substr(0, colon);
        // Only another scheme's URL may have an empty host, and then not before a ":": "x://u@:"
        // and "x://:1" name no host (and "x://u@" could not be read back).
        if (host.empty() && (special || colon != std::string_view::npos)) return err(ParseError::EmptyHost);
        if (special) {
            KELO_TRY(parsed, parse_special_host(host));
            url.host_ = Url::Host{parsed.kind, std::move(parsed.text)};
        } else {
            KELO_TRY(parsed, parse_opaque_host(host));
            url.host_ = Url::Host{parsed.kind, std::move(parsed.text)};
        }

        if (colon != std::string_view::npos) {
            const std::string_view digits = authority.substr(colon + 1);
            if (!std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return err(ParseError::InvalidPort);
            // A ":" with no digits after it is accepted and means no port.
            if (!digits.empty()) {
                std::uint32_t port = 0;
                for (const char d : digits) {
                    port = port * 10 + static_cast<std::uint32_t>(d - '0');
                    // Tested after every digit, so port never exceeds 655359 before it is refused
                    // and cannot overflow, however many digits or leading zeros come.
                    if (port > 65535) return err(ParseError::InvalidPort);
                }
                if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
            }
        }
        return {};
    }

    // A hierarchical path up to "?" or "#": segments split at "/" (and "\" when special),
    // "." and ".." resolved.
    static void parse_path(Url& url, std::string_view& rest, bool special) {
        const std::size_t end = std::min(rest.find_first_of("?#"), rest.size());
        std::string_view path = rest.substr(0, end);
        rest.remove_prefix(end);
        auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
        // A special URL always has a path; another one only when something follows the host.
        if (path.empty() && !special) return;
        // The leading slash is implied, as path() writes one before each segment. The path "/"
        // leaves an empty text here and becomes one empty segment.
        if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
        for (;;) {
            std::size_t cut = 0;
            while (cut < path.size() && !is_slash(path[cut])) ++cut;
            const std::string_view segment = path.substr(0, cut);
            const bool last = cut == path.size();
            if (is_double_dot(segment)) {
                // At the root there is nothing to remove, and the ".." is dropped.
                if (!url.path_.empty()) url.path_.pop_back();
                // A final dot segment names a directory, so an empty segment keeps the slash at
                // the end: "/a/b/.." becomes "/a/".
                if (last) url.path_.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last) url.path_.emplace_back();
            } else {
                url.path_.push_back(encode(segment, kPath));
            }
            if (last) return;
            path.remove_prefix(cut + 1);
        }
    }

    static void parse_query_and_fragment(Url& url, std::string_view rest, bool special) {
        // The query is read first because a "?" after the "#" belongs to the fragment. A "?" with
        // nothing behind it stores an empty query, not an absent one, so href writes the "?" back.
        if (!rest.empty() && rest.front() == '?') {
            const std::size_t end = std::min(rest.find('#'), rest.size());
            url.query_ = encode(rest.substr(1, end - 1), special ? kSpecialQuery : kQuery);
            rest.remove_prefix(end);
        }
        if (!rest.empty() && rest.front() == '#') url.fragment_ = encode(rest.substr(1), kFragment);
    }
};

std::string_view describe(ParseError error) {
    switch (error) {
        case ParseError::EmptyHost: return "empty host";
        case ParseError::IdnaError: return "invalid international domain name";
        case ParseError::InvalidPort: return "invalid port number";
        case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
        case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
        case ParseError::InvalidDomainCharacter: return "invalid domain character";
        case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
        case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
        case ParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
        case ParseError::Overflow: return "URLs more than 4 GB are not supported";
    }
    return "";
}

Result<Url, ParseError> parse(std::string_view input) { return Parser::run(input); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<HostKind> Url::host_kind() const {
    if (!host_) return std::nullopt;
    return host_->kind;
}

std::optional<std::string> Url::host() const {
    if (!host_) return std::nullopt;
    return host_->text;
}

std::string Url::path() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    // A path that would read as an authority ("//x") without a host is kept apart by "/.".
    if (!host_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            // An empty password is written without its ":", so "u:@" in the input comes back as
            // "u@".
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host_->text;
        if (port_) out += ":" + std::to_string(*port_);
    }
    out += path();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

bool Url::push_path_segment(std::string_view segment) {
    // Dot segments would be resolved away when the URL is parsed again, so they are refused. An
    // escaped "%2e" needs no refusal: its "%" is encoded, giving "%252e", which is no dot segment.
    if (opaque_path_ || segment == "." || segment == "..") return false;
    std::string encoded = encode_path_segment(segment, is_special());
    // A single empty segment is the path "/"; replacing it makes "/x", where appending would give
    // "//x".
    if (path_.size() == 1 && path_[0].empty()) {
        path_[0] = std::move(encoded);
    } else {
        path_.push_back(std::move(encoded));
    }
    return true;
}

void Url::append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string query = query_.value_or(std::string());
    for (const auto& [name, value] : pairs) {
        if (!query.empty()) query += '&';
        query += form_urlencode(name);
        query += '=';
        query += form_urlencode(value);
    }
    // With no pairs and no query before, the query stays absent and href gains no bare "?". An
    // existing query is kept in front, joined by "&" unless it is empty.
    if (query_ || !pairs.empty()) query_ = std::move(query);
}

std::string encode_path_segment(std::string_view segment, bool special_scheme) {
    return encode(segment, special_scheme ? kSpecialPathSegment : kPathSegment);
}

std::string form_urlencode(std::string_view text) {
    boost::urls::encoding_opts options;
    // A space becomes "+", so a real "+" has to be escaped, and it is, as the kept set lacks it:
    // "a b+c" gives "a+b%2Bc".
    options.space_as_plus = true;
    return boost::urls::encode(boost::urls::string_view(text.data(), text.size()), kFormUnreserved, options);
}

}  // namespace kelo::support::url
