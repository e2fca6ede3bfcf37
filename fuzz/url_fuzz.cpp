// support::url: parse, write, parse again.
//
// Properties: a parsed address is written in a canonical form that parses back to itself,
// piece by piece; a path segment or query pair added to any address (the input's own, and
// the input as the segment or pair of a fixed address) stays exactly what was added when the
// written address is parsed again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "support/url.hpp"

namespace {

namespace url = kelo::support::url;

// Gives 0 to 15 for a hex digit of either case ('b' and 'B' both give 11) and -1 for anything
// else, so the sign must be tested before two digits are combined.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes %XX (and, for form text, "+"); nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plus_is_space) {
            out += ' ';
        } else if (text[i] == '%') {
            // A "%" needs two characters after it. For "%4" at i = 0, 2 >= 2 gives nothing; for
            // "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            // Steps onto the second digit, and the loop's own increment moves past it. A decoded
            // byte is not scanned again, so "%2541" becomes "%41" and not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool has_c0_or_space_at_ends(const std::string& text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // count as control characters.
    const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    return !text.empty() && (c0_or_space(text.front()) || c0_or_space(text.back()));
}

// Parses the written form of `written` again and checks it is the same address.
url::Url reparsed(const url::Url& written, const char* what) {
    const std::string href = written.href();
    auto again = url::parse(href);
    // Must come before the checks below, which read the parsed value.
    KELO_FUZZ_CHECK(again.ok(), std::string(what) + " parses again: " + href);
    KELO_FUZZ_CHECK(again->href() == href, std::string(what) + " is written the same when parsed again: " + href +
                                               " -> " + again->href());
    // Equal text is not enough. A separator left unencoded in the path would keep the same text
    // but move characters into the query or fragment on the second parse.
    KELO_FUZZ_CHECK(again->scheme() == written.scheme() && again->username() == written.username() &&
                        again->password() == written.password() && again->host() == written.host() &&
                        again->host_kind() == written.host_kind() && again->port() == written.port() &&
                        again->has_opaque_path() == written.has_opaque_path() && again->path() == written.path() &&
                        again->query() == written.query() && again->fragment() == written.fragment(),
                    std::string(what) + " has the same pieces when parsed again: " + href);
    // Callers go on with the address as read from its text, not with the object that was edited in
    // memory.
    return std::move(again).value();
}

// Grows a copy, so that `base` can still tell why a segment was refused and whether its scheme is
// special.
void check_added_segment(const url::Url& base, std::string_view segment) {
    url::Url grown = base;
    if (!grown.push_path_segment(segment)) {
        KELO_FUZZ_CHECK(base.has_opaque_path() || segment == "." || segment == "..",
                        "a segment is refused only by an opaque path or as a dot segment");
        return;
    }
    const url::Url again = reparsed(grown, "an address with an added segment");
    const std::string path = again.path();
    // The scheme decides the encoding, because a backslash separates path segments in special
    // schemes such as http but is an ordinary character in others.
    const std::string encoded = url::encode_path_segment(segment, base.is_special());
    // The strict ">" leaves room for the "/" before the segment and keeps the last index in range.
    // With path "/a/b" and segment "b", the text is compared at index 3 and the slash is read at
    // index 2. An empty segment leaves a path that ends in "/".
    KELO_FUZZ_CHECK(path.size() > encoded.size() && path.compare(path.size() - encoded.size(), encoded.size(), encoded) == 0 &&
                        path[path.size() - encoded.size() - 1] == '/',
                    "the added segment ends the path: " + path);
    KELO_FUZZ_CHECK(encoded.find('/') == std::string::npos && encoded.find('?') == std::string::npos &&
                        encoded.find('#') == std::string::npos &&
                        (!base.is_special() || encoded.find('\\') == std::string::npos),
                    "an encoded segment has no separator: " + encoded);
    // A "+" stands for itself in a path, so it is not decoded to a space here.
    KELO_FUZZ_CHECK(percent_decode(encoded, false) == std::string(segment), "the encoded segment decodes back: " + encoded);
}

void check_added_query(const url::Url& base, std::string_view name, std::string_view value) {
    url::Url grown = base;
    grown.append_query_pairs({{std::string(name), std::string(value)}});
    const url::Url again = reparsed(grown, "an address with an added query pair");
    const std::string pair = url::form_urlencode(name) + "=" + url::form_urlencode(value);
    // A missing query is taken as empty and then fails the next check, since a pair holds at least
    // its "=".
    const std::string query = again.query().value_or("");
    // The pair may be the whole query or follow earlier pairs, so only the end is compared.
    KELO_FUZZ_CHECK(query.size() >= pair.size() && query.compare(query.size() - pair.size(), pair.size(), pair) == 0,
                    "the added pair ends the query: " + query);
    KELO_FUZZ_CHECK(percent_decode(url::form_urlencode(value), true) == std::string(value),
                    "a form-encoded text decodes back: " + url::form_urlencode(value));
    // Neither "&" nor "=" is in this set, so an encoded value cannot begin another pair.
    for (char c : url::form_urlencode(value)) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '*' || c == '-' || c == '.' || c == '_' || c == '+' || c == '%';
        KELO_FUZZ_CHECK(allowed, "a form-encoded text holds only its own characters");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = kelo::fuzz::as_text(data, size);

    // Both bases are parsed once and kept for later runs. One has a special scheme; the other does
    // not and already has a query, so its segment must go in before the "?".
    static const url::Url special_base = *url::parse("http://h.example/a");
    static const url::Url other_base = *url::parse("x://h/a?q");
    // Done before the input is parsed as an address, so that input which is no address still
    // exercises both encoders.
    check_added_segment(special_base, input);
    check_added_segment(other_base, input);
    check_added_query(special_base, input, input);

    auto parsed = url::parse(input);
    if (!parsed) {
        KELO_FUZZ_CHECK(!url::describe(parsed.error()).empty(), "every parse error has a text");
        return 0;
    }
    const std::string href = parsed->href();
    // The URL parser drops tabs and line breaks and trims outer control characters and spaces, so
    // an address written with them would change when read again.
    KELO_FUZZ_CHECK(href.find_first_of("\t\n\r") == std::string::npos && !has_c0_or_space_at_ends(href),
                    "a written address has no tab, line break or outer space: " + href);
    KELO_FUZZ_CHECK(href.rfind(parsed->scheme() + ":", 0) == 0, "a written address starts with its scheme: " + href);
    reparsed(*parsed, "a written address");

    // The fixed texts hold separators, a percent sign and spaces, which would split or alter the
    // address if they were added unencoded.
    check_added_segment(*parsed, "a/b%c?d#e\\f g");
    check_added_query(*parsed, "k&=", "v +%");
    return 0;
}
