/*
 * Turns the raw bytes of a reply into UTF-8 text and a refused request into a KeloConnectError.
 * decode_body settles the encoding from the byte-order mark or the Content-Type and hands the
 * bytes to the UTF-8, UTF-16 or ICU path. error_for_status maps the status by the operation's
 * rules and calls error_message_from_body only where a 400 counts as a validation error.
 */
#include "kelo_connect/replies.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "kelo_connect/reply_json.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::kelo_connect::client {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 0x7F can
    // be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The charset parameter of a media type, unquoted and lower-cased.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = content_type.substr(at + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
            std::string_view name = param.substr(0, eq);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (ascii_lower(name) == "charset") {
                std::string_view value = param.substr(eq + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                // The size test keeps a lone quote from counting as both the opening and the
                // closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
                return ascii_lower(value);
            }
        }
        // next counts from the character after the current semicolon, hence the 1. In "text/html;
        // a=b; charset=x" the first semicolon is at 9 and next is 4, so the search goes on at 14.
        at = next == std::string_view::npos ? next : at + 1 + next;
    }
    return std::nullopt;
}

std::string utf16_bytes_to_utf8(std::string_view bytes, bool big_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Stops before an unpaired last byte, which is handled after the loop. Building units by
    // shifts makes the result independent of the machine's byte order: the bytes 41 00 read as
    // little-endian give 0x0041, "A".
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
    }
    std::string out = support::utf16_to_utf8(units);
    if (bytes.size() % 2 != 0) support::append_utf8(out, support::kReplacementCharacter);
    return out;
}

// Labels the web platform reads as windows-1252 although they name its subsets.
bool is_latin1_label(std::string_view label) {
    // The comparison is exact, so the label must already be in lower case, as charset_of returns
    // it.
    return label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "us-ascii" || label == "ascii" ||
           label == "iso_8859-1" || label == "cp1252" || label == "windows-1252" || label == "x-cp1252";
}

// Any other charset through ICU; nothing when ICU does not know it.
std::optional<std::string> decode_with_icu(std::string_view bytes, const std::string& label) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(
        ucnv_open(is_latin1_label(label) ? "windows-1252" : label.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    // Two units a byte plus 16 spare, so 10 bytes get 36 units; the overflow branch covers a
    // longer result.
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    status = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU returns the full length needed, to which one unit is added for the
        // terminator. The status must be cleared, because ICU functions do nothing when it already
        // holds a failure.
        units.assign(static_cast<std::size_t>(length) + 1, u'\0');
        status = U_ZERO_ERROR;
        length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                               static_cast<int32_t>(bytes.size()), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<std::size_t>(length));
    return support::utf16_to_utf8(units);
}

}  // namespace

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    // Byte-order marks are tested before the charset is looked at, so a mark overrides a
    // Content-Type that disagrees with it.
    if (bytes.starts_with("\xEF\xBB\xBF")) return support::utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return utf16_bytes_to_utf8(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return utf16_bytes_to_utf8(bytes.substr(2), true);
    const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
    if (!charset || *charset == "utf-8" || *charset == "utf8" || *charset == "unicode-1-1-utf-8") {
        return support::utf8_lossy(bytes);
    }
    // Plain "utf-16" without a mark is read as little-endian, as web browsers do.
    if (*charset == "utf-16le" || *charset == "utf-16") return utf16_bytes_to_utf8(bytes, false);
    if (*charset == "utf-16be") return utf16_bytes_to_utf8(bytes, true);
    if (auto decoded = decode_with_icu(bytes, *charset)) return std::move(*decoded);
    return support::utf8_lossy(bytes);
}

std::string error_message_from_body(std::string_view body) {
    const std::string_view trimmed = support::trim_unicode_whitespace(body);
    if (trimmed.empty()) return "Invalid request";
    auto value = reply_json::parse(trimmed);
    if (!value) return std::string(trimmed);
    if (value->is_string()) return value->get<std::string>();
    // A "message" that is not a string is passed over, so {"message":5,"title":"Bad date"} gives
    // "Bad date".
    if (auto message = reply_json::string_member(*value, "message")) return std::move(*message);
    if (auto title = reply_json::string_member(*value, "title")) return std::move(*title);
    return std::string(trimmed);
}

KeloConnectError error_for_status(std::uint16_t status, const std::string& body, StatusRules rules) {
    if (status == 401) return KeloConnectError::unauthorized();
    if (status == 404) return KeloConnectError::not_found();
    // Without this rule a 400 falls through to the server error below and keeps its whole body, as
    // a 403 does without the next one.
    if (status == 400 && rules.bad_request_is_validation) {
        return KeloConnectError::validation(error_message_from_body(body));
    }
    if (status == 403 && rules.forbidden_is_write_refusal) {
        return KeloConnectError::validation("PMS write operation is disabled or forbidden");
    }
    const bool server_side = status >= 500 && status <= 599;
    // An empty body is replaced only outside 500-599: a 409 then says "request failed", while a
    // 503 keeps its empty text.
    return KeloConnectError::server(status, body.empty() && !server_side ? std::string("request failed") : body);
}

}  // namespace kelo::kelo_connect::client
