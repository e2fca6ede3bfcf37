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

using treatment_notes::TreatmentNote;
using treatment_notes::WritePmsTreatmentNoteRequest;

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
    static constexpr std::array<std::pair<std::string_view, char32_t>, 5> kNamed = {
        {{"amp", U'&'}, {"lt", U'<'}, {"gt", U'>'}, {"quot", U'"'}, {"apos", U'\''}}};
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

// The text as the comparison sees it: line ends as LF, white space at the end of each line and
// line feeds at the end of the text dropped, in NFC.
std::string comparable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        out += support::trim_end(text.substr(pos, end - pos));
        if (end == text.size()) break;
        out += '\n';
        pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    while (out.ends_with('\n')) out.pop_back();
    return nfc(std::move(out));
}

// The text with its numeric character references and the five named ones decoded; any other
// "&" stays as it is.
std::string decode_character_references(std::string_view text) {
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
        const auto cp = semicolon == std::string_view::npos ? std::nullopt : referenced(text.substr(amp + 1, semicolon));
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

Text compare_text(const std::string& sent, const std::string& stored) {
    const std::string wanted = comparable_text(sent);
    auto is_start = [&wanted](const std::string& text) { return text.size() < wanted.size() && wanted.starts_with(text); };
    const std::string kept = comparable_text(stored);
    if (kept == wanted) return Text::same;
    if (is_start(kept)) return Text::cut_or_escaped;
    const std::string decoded = comparable_text(decode_character_references(stored));
    return decoded == wanted || is_start(decoded) ? Text::cut_or_escaped : Text::other;
}

}  // namespace

Comparison compare(const WritePmsTreatmentNoteRequest& sent, const TreatmentNote& stored,
                   const std::optional<std::string>& listed_chart_item_id) {
    auto both = [](const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b; };
    Comparison found;
    if (both(sent.note, stored.text)) found.text = compare_text(*sent.note, *stored.text);
    found.other_provider = both(sent.provider_id, stored.provider_id) && *sent.provider_id != *stored.provider_id;
    found.other_service_code = both(sent.service_code, stored.service_code) &&
                               !support::equals_ignoring_ascii_case(*sent.service_code, *stored.service_code);
    found.other_date = both(sent.date, stored.date) && dates_differ(*sent.date, *stored.date);
    found.other_chart_item = both(sent.chart_item_id, listed_chart_item_id) && *sent.chart_item_id != *listed_chart_item_id;
    return found;
}

std::vector<std::string> warnings(const Comparison& comparison, const WritePmsTreatmentNoteRequest& sent,
                                  const TreatmentNote& stored) {
    std::vector<std::string> out;
    if (comparison.text != Text::same) {
        out.push_back(fmt::format("{} ({} of {} characters)", note_write::kStoredWithOtherText,
                                  support::code_point_count(*stored.text), support::code_point_count(*sent.note)));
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
