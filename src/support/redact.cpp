#include "support/redact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::support {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Where a decoded byte stands in its line: the first of a line (after a line break, raw or
// escaped), the first of a line that went on after indentation (a folded header line), or
// neither.
enum class LineStart : unsigned char { No, Yes, Indented };

// One decoded byte, the bytes of the original text it stands for, and where it starts.
struct Unit {
    unsigned char byte;
    std::size_t begin;
    std::size_t end;
    LineStart line = LineStart::No;
};

bool is_line_break(unsigned char c) { return c == '\n' || c == '\r'; }

int hex_value(const std::vector<Unit>& units, std::size_t at, std::size_t count) {
    if (at + count > units.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = hex_digit_value(static_cast<char>(units[at + i].byte));
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The UTF-8 bytes of `cp`, each standing for the original bytes [begin, end).
void append_code_point(std::vector<Unit>& out, char32_t cp, std::size_t begin, std::size_t end) {
    std::string bytes;
    append_utf8(bytes, cp);
    for (const char byte : bytes) out.push_back({static_cast<unsigned char>(byte), begin, end});
}

// One pass of decoding: JSON escapes and percent escapes become the bytes they stand for, and
// line breaks (raw or escaped) are dropped with the spaces and tabs that indent the next line.
// Each unit kept says whether a line starts at it.
std::vector<Unit> decode(const std::vector<Unit>& in) {
    std::vector<Unit> out;
    out.reserve(in.size());
    LineStart line = LineStart::No;
    auto line_break = [&](std::size_t used) {
        line = LineStart::Yes;
        return used;
    };
    auto keep = [&](Unit unit) {
        unit.line = line;
        line = LineStart::No;
        out.push_back(unit);
    };
    for (std::size_t i = 0; i < in.size();) {
        // A line the pass before found starting here (a break it decoded).
        if (line == LineStart::No) line = in[i].line;
        const unsigned char c = in[i].byte;
        if (c == '\\' && i + 1 < in.size()) {
            const unsigned char next = in[i + 1].byte;
            if (next == 'n' || next == 'r') {
                i += line_break(2);
                continue;
            }
            if (next == '/' || next == '\\' || next == '"' || next == '\'') {
                keep({next, in[i].begin, in[i + 1].end});
                i += 2;
                continue;
            }
            if (next == 'u') {
                const int unit = hex_value(in, i + 2, 4);
                if (unit >= 0) {
                    std::uint32_t cp = static_cast<std::uint32_t>(unit);
                    std::size_t used = 6;
                    if (cp >= 0xD800 && cp < 0xDC00 && i + 7 < in.size() && in[i + 6].byte == '\\' && in[i + 7].byte == 'u') {
                        const int low = hex_value(in, i + 8, 4);
                        if (low >= 0xDC00 && low < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                            used = 12;
                        }
                    }
                    if (cp == '\n' || cp == '\r') {
                        i += line_break(used);
                        continue;
                    }
                    const std::size_t first = out.size();
                    append_code_point(out, cp, in[i].begin, in[i + used - 1].end);
                    if (first < out.size()) out[first].line = line;
                    line = LineStart::No;
                    i += used;
                    continue;
                }
            }
        }
        if (c == '%') {
            const int byte = hex_value(in, i + 1, 2);
            if (byte >= 0) {
                if (is_line_break(static_cast<unsigned char>(byte))) {
                    i += line_break(3);
                } else {
                    keep({static_cast<unsigned char>(byte), in[i].begin, in[i + 2].end});
                    i += 3;
                }
                continue;
            }
        }
        if (is_line_break(c)) {
            i += line_break(1);
        } else if (line != LineStart::No && (c == ' ' || c == '\t')) {
            line = LineStart::Indented;
            ++i;
        } else {
            keep(in[i]);
            ++i;
        }
    }
    return out;
}

unsigned char lower(unsigned char c) { return static_cast<unsigned char>(std::tolower(c)); }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The secret's bytes in UTF-16LE, as an NTLM message carries a name (in Base64).
std::string utf16le(std::string_view secret) {
    std::string out;
    for (const char16_t unit : utf8_to_utf16(secret)) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

// The bytes and their Base64 forms, appended to `forms`.
void add_forms(std::vector<std::string>& forms, const std::string& bytes) {
    forms.push_back(bytes);
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string encoded = base64(std::string(shift, '\0') + bytes);
        std::string form;
        if (shift == 0) {
            form = encoded.substr(0, encoded.find('='));
        } else if (encoded.size() >= 8 + kSecretPieceLength) {
            // Inside a longer Base64 text, the first group (holding bytes before the secret)
            // and the last one (holding bytes after it) are spelled otherwise. What is left of
            // a short secret there is too short to tell from other letters: it is passed over.
            form = encoded.substr(4, encoded.size() - 8);
        } else {
            continue;
        }
        forms.push_back(form);
        std::replace(form.begin(), form.end(), '+', '-');
        std::replace(form.begin(), form.end(), '/', '_');
        forms.push_back(std::move(form));
    }
}

// The texts whose every piece gives the secret away: the secret and its UTF-16LE form, and
// the Base64 forms of each.
std::vector<std::string> forms_of(std::string_view secret) {
    std::vector<std::string> forms;
    add_forms(forms, std::string(secret));
    add_forms(forms, utf16le(secret));
    return forms;
}

constexpr std::array<std::string_view, 2> kCredentialHeaders = {"proxy-authorization", "authorization"};

// Where `name` ends in `plain` from `at`, followed by spaces or tabs and ":", and after those
// the first byte of the value; npos where it is not there.
std::size_t value_after(std::string_view plain, std::size_t at, std::string_view name) {
    if (plain.substr(at, name.size()) != name) return std::string_view::npos;
    std::size_t i = at + name.size();
    while (i < plain.size() && (plain[i] == ' ' || plain[i] == '\t')) ++i;
    if (i >= plain.size() || plain[i] != ':') return std::string_view::npos;
    ++i;
    while (i < plain.size() && (plain[i] == ' ' || plain[i] == '\t')) ++i;
    return i;
}

// The values of the Authorization and Proxy-Authorization header lines the decoded text
// quotes, whatever their scheme, as decoded ranges [begin, end): a header line starts the text
// or a line of it (or follows the ">" of a markup tag, as in a page's <pre>), and its value
// runs to the end of the line, folded lines (indented) included.
std::vector<std::pair<std::size_t, std::size_t>> credential_values(const std::vector<Unit>& units, std::string_view plain) {
    std::vector<std::pair<std::size_t, std::size_t>> values;
    const std::size_t first = std::min(plain.find_first_not_of(" \t"), plain.size());
    for (std::size_t at = 0; at < plain.size(); ++at) {
        const bool starts_line = at == first || units[at].line != LineStart::No || (at > 0 && plain[at - 1] == '>');
        if (!starts_line) continue;
        for (const std::string_view name : kCredentialHeaders) {
            const std::size_t begin = value_after(plain, at, name);
            if (begin == std::string_view::npos) continue;
            std::size_t end = begin;
            while (end < plain.size() && (end == begin || units[end].line != LineStart::Yes)) ++end;
            if (begin < end && units[begin].line != LineStart::Yes) values.emplace_back(begin, end);
            break;
        }
    }
    return values;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    // The pieces to look for, by length: a secret shorter than kSecretPieceLength is one piece.
    std::vector<std::string> patterns;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (const std::string& form : forms_of(secret)) patterns.push_back(lowered(form));
    }
    std::map<std::size_t, std::unordered_set<std::string_view>> pieces;
    for (const std::string& pattern : patterns) {
        const std::size_t piece = std::min(pattern.size(), kSecretPieceLength);
        if (piece == 0) continue;
        for (std::size_t start = 0; start + piece <= pattern.size(); ++start) {
            pieces[piece].insert(std::string_view(pattern).substr(start, piece));
        }
    }
    if (text.empty()) return std::string(text);

    std::vector<Unit> units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) units.push_back({static_cast<unsigned char>(text[i]), i, i + 1});
    units = decode(decode(units));
    std::string plain;
    plain.reserve(units.size());
    for (const Unit& u : units) plain.push_back(static_cast<char>(lower(u.byte)));

    std::vector<std::pair<std::size_t, std::size_t>> hits;  // original byte ranges
    for (const auto& [begin, end] : credential_values(units, plain)) hits.emplace_back(units[begin].begin, units[end - 1].end);
    for (const auto& [length, set] : pieces) {
        for (std::size_t at = 0; at + length <= plain.size(); ++at) {
            if (set.count(std::string_view(plain).substr(at, length)) != 0) {
                hits.emplace_back(units[at].begin, units[at + length - 1].end);
            }
        }
    }
    if (hits.empty()) return std::string(text);
    std::sort(hits.begin(), hits.end());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < hits.size();) {
        std::size_t begin = hits[i].first;
        std::size_t end = hits[i].second;
        for (++i; i < hits.size() && hits[i].first <= end; ++i) end = std::max(end, hits[i].second);
        begin = std::max(begin, copied);
        out.append(text.substr(copied, begin - copied));
        out.append(kRedacted);
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string redact_secret(std::string_view text, std::string_view secret) {
    return redact_secrets(text, {std::string(secret)});
}

}  // namespace kelo::support
