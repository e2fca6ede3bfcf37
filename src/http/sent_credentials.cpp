/*
 * Walks a request head line by line and takes the secret out of each Proxy-Authorization line. The
 * text after the scheme is taken whole, except for Digest, where a small parser of name=value
 * pairs picks out the response alone. Parsing works on views into the caller's head and keeps no
 * state between calls.
 */
#include "http/sent_credentials.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace kelo::http {

namespace {

// The colon is part of the match, so a longer header name that begins the same is not taken.
constexpr std::string_view kName = "Proxy-Authorization:";

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of the parameter `name` of a Digest answer (`response="…"`), without its quotes
// (a hex digest holds nothing to unescape); empty when absent.
std::string_view digest_parameter(std::string_view params, std::string_view name) {
    for (std::size_t at = 0; at < params.size();) {
        const std::size_t equals = params.find('=', at);
        if (equals == std::string_view::npos) break;
        const std::string_view key = trim_spaces(params.substr(at, equals - at));
        std::size_t end = equals + 1;
        std::string_view value;
        if (end < params.size() && params[end] == '"') {
            // A quoted string, in which a backslash quotes the next character (libcurl escapes
            // a realm's or a user name's quotes so).
            std::size_t close = end + 1;
            while (close < params.size() && params[close] != '"') close += params[close] == '\\' ? 2 : 1;
            // A backslash as the last character moves close to one past the end; an unclosed
            // string runs to the end of the text.
            close = std::min(close, params.size());
            value = params.substr(end + 1, close - end - 1);
            end = std::min(close + 1, params.size());
        } else {
            const std::size_t comma = params.find(',', end);
            value = trim_spaces(params.substr(end, (comma == std::string_view::npos ? params.size() : comma) - end));
            end = comma == std::string_view::npos ? params.size() : comma;
        }
        if (support::equals_ignoring_ascii_case(key, name)) return value;
        // Searched from past the value, so the comma in realm="a,b" does not start a new
        // parameter.
        at = params.find(',', end);
        if (at == std::string_view::npos) break;
        ++at;
    }
    return {};
}

}  // namespace

void add_sent_credentials(std::string_view head, std::vector<std::string>& out) {
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        // A last line without a newline empties the head, which ends the loop.
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < kName.size() || !support::equals_ignoring_ascii_case(line.substr(0, kName.size()), kName)) continue;
        const std::string_view value = trim_spaces(line.substr(kName.size()));
        // "NTLM abc" splits into "NTLM" and "abc"; without a space the whole value is the scheme
        // and the rest is empty.
        const std::size_t space = value.find(' ');
        const std::string_view scheme = value.substr(0, space);
        const std::string_view rest = space == std::string_view::npos ? std::string_view() : trim_spaces(value.substr(space + 1));
        support::add_once(out, support::equals_ignoring_ascii_case(scheme, "Digest") ? digest_parameter(rest, "response") : rest);
    }
}

}  // namespace kelo::http
