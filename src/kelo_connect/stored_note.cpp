#include "kelo_connect/stored_note.hpp"

#include <unicode/unorm2.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kelo_connect/note_write.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::kelo_connect::stored_note {
namespace {

using treatment_notes::NoteKeys;
using treatment_notes::TreatmentNote;
using treatment_notes::WritePmsTreatmentNoteRequest;

constexpr char32_t kNoBreakSpace = U'\u00A0';

// The text in Unicode Normalization Form C; as it is should ICU fail.
std::string nfc(std::string text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* form = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return text;
    const std::u16string utf16 = support::utf8_to_utf16(text);
    const auto length = static_cast<std::int32_t>(utf16.size());
    if (unorm2_isNormalized(form, utf16.data(), length, &status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    const std::int32_t needed = unorm2_normalize(form, utf16.data(), length, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
    std::u16string normal(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    unorm2_normalize(form, utf16.data(), length, normal.data(), needed, &status);
    return U_FAILURE(status) ? text : support::utf16_to_utf8(normal);
}

// The code point a reference names after its "&" (`body` ends before the ";"), if it is one
// this decodes.
std::optional<char32_t> referenced(std::string_view body) {
    static constexpr std::array<std::pair<std::string_view, char32_t>, 6> kNamed = {
        {{"amp", U'&'}, {"lt", U'<'}, {"gt", U'>'}, {"quot", U'"'}, {"apos", U'\''}, {"nbsp", kNoBreakSpace}}};
    for (const auto& [name, cp] : kNamed) {
        if (body == name) return cp;
    }
    if (!body.starts_with('#')) return std::nullopt;
    body.remove_prefix(1);
    const bool hex = body.starts_with('x') || body.starts_with('X');
    if (hex) body.remove_prefix(1);
    if (body.empty() || body.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : body) {
        const int digit = hex ? support::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

bool begins_with_a_calendar_date(std::string_view date) {
    auto digit = [&](std::size_t i) { return date[i] >= '0' && date[i] <= '9'; };
    if (date.size() < 10 || date[4] != '-' || date[7] != '-') return false;
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!digit(i)) return false;
    }
    return date.size() == 10 || !digit(10);
}

bool dates_differ(const std::string& sent, const std::string& stored) {
    return begins_with_a_calendar_date(sent) && begins_with_a_calendar_date(stored) &&
           std::string_view(sent).substr(0, 10) != std::string_view(stored).substr(0, 10);
}

// Which character references a form of the text decodes: only those of a no-break space, which
// a practice system writes for one (&nbsp; &#160;), or every one this reads.
enum class References { no_break_space, all };

// The text with its numeric character references and the named ones this knows decoded (those
// `which` takes); any other "&" stays as it is.
std::string decode_character_references(std::string_view text, References which) {
    // The longest reference decoded: "&#x0010FFFF;".
    constexpr std::size_t kLongestBody = 10;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        out += text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (amp == std::string_view::npos) break;
        const std::size_t semicolon = text.substr(amp + 1, kLongestBody + 1).find(';');
        auto cp = semicolon == std::string_view::npos ? std::nullopt : referenced(text.substr(amp + 1, semicolon));
        if (cp && which == References::no_break_space && *cp != kNoBreakSpace) cp.reset();
        if (cp) {
            support::append_utf8(out, *cp);
            pos = amp + semicolon + 2;
        } else {
            out += '&';
            pos = amp + 1;
        }
    }
    return out;
}

// What ends a line of the stored text besides LF, CRLF and a lone CR: the Unicode line and
// paragraph separators and the HTML an editor writes for a line end.
constexpr std::array<std::string_view, 6> kLineEnds = {"\xE2\x80\xA8", "\xE2\x80\xA9", "<br>", "<br/>", "<br />", "</p><p>"};

// The length of the line end at `pos`, or 0.
std::size_t line_end_at(std::string_view text, std::size_t pos) {
    if (text.compare(pos, 2, "\r\n") == 0) return 2;
    if (text[pos] == '\r' || text[pos] == '\n') return 1;
    for (const std::string_view end : kLineEnds) {
        if (text.substr(pos).starts_with(end)) return end.size();
    }
    return 0;
}

// The length of the blank (space, tab, no-break space) at `pos`, or 0.
std::size_t blank_at(std::string_view text, std::size_t pos) {
    if (text[pos] == ' ' || text[pos] == '\t') return 1;
    return text.compare(pos, 2, "\xC2\xA0") == 0 ? 2 : 0;
}

// The text as the comparison sees it, in the form every practice system's is brought to: a
// leading byte order mark and the <p> and </p> around the whole text dropped; line ends as LF
// (kLineEnds too); each run of blanks one space, and no white space at a line's start or end;
// no line feeds at the end of the text; in NFC. The references `which` takes are decoded first.
std::string comparable_text(std::string_view given, References which) {
    const std::string decoded = decode_character_references(given, which);
    std::string_view text = decoded;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.starts_with("<p>")) text.remove_prefix(3);
    text = support::trim_end(text);
    if (text.ends_with("</p>")) text.remove_suffix(4);
    std::string out;
    out.reserve(text.size());
    std::string line;
    auto end_line = [&] {
        out += support::trim_unicode_whitespace(line);
        line.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const std::size_t end = line_end_at(text, pos)) {
            end_line();
            out += '\n';
            pos += end;
        } else if (std::size_t blank = blank_at(text, pos)) {
            while (blank != 0) {
                pos += blank;
                blank = pos < text.size() ? blank_at(text, pos) : 0;
            }
            line += ' ';
        } else {
            line += text[pos++];
        }
    }
    end_line();
    while (out.ends_with('\n')) out.pop_back();
    return nfc(std::move(out));
}

struct TextComparison {
    Text text;
    std::size_t stored_length;
    std::size_t sent_length;
};

// Whether `text` is a shorter start of `whole`: cut at a code point, or at a count of UTF-16
// units inside a surrogate pair, whose lone high half a peer's JSON is read with as U+FFFD.
bool is_start(std::string_view text, std::string_view whole) {
    if (text.size() >= whole.size()) return false;
    if (whole.starts_with(text)) return true;
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    if (!text.ends_with(kReplacement)) return false;
    std::size_t pos = text.size() - kReplacement.size();
    if (!whole.starts_with(text.substr(0, pos))) return false;
    return support::next_code_point(whole, pos) > 0xFFFF;
}

TextComparison compare_text(const std::string& sent, const std::string& stored) {
    const std::string wanted = comparable_text(sent, References::no_break_space);
    const std::string kept = comparable_text(stored, References::no_break_space);
    if (kept == wanted) return {Text::same, 0, 0};
    // A start of the text sent is its own cut only when it keeps more than chance could match:
    // another writer's short note ("Scaling done."), one letter or a blank one is no proof.
    auto long_start = [&wanted](const std::string& text) {
        return is_start(text, wanted) && support::code_point_count(text) >= note_write::kLeastCutLength;
    };
    if (is_start(kept, wanted)) {
        const std::size_t kept_length = support::code_point_count(kept);
        const Text text = long_start(kept) ? Text::cut_or_escaped : Text::other;
        return {text, kept_length, support::code_point_count(wanted)};
    }
    const std::string decoded = comparable_text(stored, References::all);
    const Text text = decoded == wanted || long_start(decoded) ? Text::cut_or_escaped : Text::other;
    return {text, support::code_point_count(stored), support::code_point_count(sent)};
}

// A member as the request sent it and as the note holds it: both present and unequal.
bool differs(const std::optional<std::string>& sent, const std::optional<std::string>& stored) {
    return sent && stored && *sent != *stored;
}

}  // namespace

Comparison compare(const WritePmsTreatmentNoteRequest& sent, const TreatmentNote& stored, const NoteKeys& keys) {
    Comparison found;
    if (sent.note && !stored.text) {
        found.text = Text::none;
    } else if (sent.note) {
        const TextComparison text = compare_text(*sent.note, *stored.text);
        found.text = text.text;
        found.stored_length = text.stored_length;
        found.sent_length = text.sent_length;
    }
    found.other_provider = differs(sent.provider_id, keys.provider_id);
    found.other_service_code =
        sent.service_code && stored.service_code &&
        !support::equals_ignoring_ascii_case(support::trim_unicode_whitespace(*sent.service_code),
                                             support::trim_unicode_whitespace(*stored.service_code));
    found.other_date = sent.date && stored.date && dates_differ(*sent.date, *stored.date);
    found.other_chart_item = differs(sent.chart_item_id, keys.chart_item_id);
    return found;
}

std::vector<std::string> warnings(const Comparison& comparison) {
    std::vector<std::string> out;
    if (comparison.text != Text::same && comparison.text != Text::none) {
        out.push_back(fmt::format("{} ({} of {} characters)", note_write::kStoredWithOtherText, comparison.stored_length,
                                  comparison.sent_length));
    }
    const std::pair<const char*, bool> members[] = {
        {"provider", comparison.other_provider},
        {"service code", comparison.other_service_code},
        {"date", comparison.other_date},
    };
    for (const auto& [member, other] : members) {
        if (other) out.push_back(fmt::format("the connector stored the note with another {} than was sent", member));
    }
    return out;
}

}  // namespace kelo::kelo_connect::stored_note
