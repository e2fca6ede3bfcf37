#include "kelo_connect/reply_json.hpp"

#include <algorithm>
#include <limits>

#include "support/json.hpp"
#include "support/json_syntax.hpp"
#include "support/json_value.hpp"

namespace kelo::kelo_connect::reply_json {

namespace {

// The first syntax error of the body worded as the strict reader words it, found without
// building the value (the strict reader's tree costs over a hundred bytes a value).
std::optional<std::string> syntax_error_text(std::string_view body) {
    auto syntax = support::json_read::find_syntax_error(body);
    if (!syntax) return std::nullopt;
    // The strict reader's position: the 1-based line, and the bytes of that line before it.
    const std::string_view before = body.substr(0, syntax->offset);
    const std::size_t last_break = before.rfind('\n');
    const support::json_read::Position position{
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')),
        last_break == std::string_view::npos ? before.size() : before.size() - last_break - 1};
    return support::json_read::Error{std::move(syntax->message), position}.text();
}

}  // namespace

support::Result<nlohmann::json, std::string> parse(std::string_view given) {
    const support::json_read::PeerJsonText peer(given);
    const std::string_view body = peer.text();
    // The fast path: nlohmann accepts exactly the texts the strict reader accepts, apart from a
    // leading byte order mark (and a NUL byte, which support::parse_json refuses); both limit
    // the nesting to support::kMaxJsonDepth. A body with a byte order mark, and every failure,
    // go by the strict reader's rules, which word the error.
    if (body.empty() || static_cast<unsigned char>(body.front()) != 0xEF) {
        if (auto value = support::parse_json(body)) return std::move(value).value();
    }
    if (auto text = syntax_error_text(body)) return support::err(std::move(*text));
    auto strict = support::json_read::parse(body);
    if (!strict) return support::err(strict.error().text());
    return std::move(strict).value();
}

std::string why_not_json(std::string_view given) {
    const support::json_read::PeerJsonText peer(given);
    const std::string_view body = peer.text();
    if (auto text = syntax_error_text(body)) return std::move(*text);
    auto strict = support::json_read::parse(body);
    return strict ? std::string("expected value at line 1 column 1") : strict.error().text();
}

bool is_json(std::string_view body) {
    const support::json_read::PeerJsonText peer(body);
    return !support::json_read::find_syntax_error(peer.text());
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* m = member(object, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* m = member(object, key);
    if (m == nullptr || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

std::vector<std::string> string_elements(const nlohmann::json& object, std::string_view key) {
    std::vector<std::string> out;
    const nlohmann::json* m = member(object, key);
    if (m == nullptr || !m->is_array()) return out;
    for (const auto& element : *m) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<std::int64_t> integer_i64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int32_t> integer_i32(const nlohmann::json& value) {
    const auto wide = integer_i64(value);
    if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*wide);
}

std::optional<std::int64_t> decimal_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range includes the minimum.
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    if (negative) return value;
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

std::optional<std::int32_t> decimal_i32(std::string_view text) {
    const auto wide = decimal_i64(text);
    if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*wide);
}

std::string compact_text(const nlohmann::json& value) { return support::dump_compact(value); }

}  // namespace kelo::kelo_connect::reply_json
