// The small pieces every tolerant connector reader is built from. A connector reply is parsed
// once into a plain JSON value; its members are then looked up by name and taken only when
// they have the JSON type a record expects, so one malformed member never fails a read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/result.hpp"

namespace kelo::kelo_connect::reply_json {

// The whole body as one JSON value (a repeated member name keeps its later value), or the JSON
// reader's description of why it is not JSON ("expected value at line 1 column 1"). Here and
// below, the escape of half a surrogate pair reads as U+FFFD (support::json_read::PeerJsonText).
support::Result<nlohmann::json, std::string> parse(std::string_view body);

// Why a body that is not JSON is not, worded as parse words it, found without building the
// value where the syntax checker finds the fault (a tree costs over a hundred bytes a value).
std::string why_not_json(std::string_view body);
// Whether the body is one JSON value, checked without building it.
bool is_json(std::string_view body);

// The member `key` of `value`; nullptr when `value` is not an object or has no such member.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The member as a string, copied unchanged; nothing for any other type.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);
// The member as a boolean; nothing for any other type.
std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key);

// The string elements of an array member, in order; an empty list for anything else.
std::vector<std::string> string_elements(const nlohmann::json& object, std::string_view key);

// A JSON integer (written without fraction or exponent) within the signed 32-bit range.
std::optional<std::int32_t> integer_i32(const nlohmann::json& value);
// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> integer_i64(const nlohmann::json& value);

// An optional "+" or "-" followed by ASCII digits only, within the type's range.
std::optional<std::int64_t> decimal_i64(std::string_view text);
std::optional<std::int32_t> decimal_i32(std::string_view text);

// `read` applied to the member `key` of `object`; nothing when there is no such member.
template <class Read>
auto member_by(const nlohmann::json& object, std::string_view key, Read read) -> decltype(read(object)) {
    const nlohmann::json* m = member(object, key);
    if (m == nullptr) return std::nullopt;
    return read(*m);
}

// The compact JSON text of a value: a number as the JSON writer writes it (an integer as its
// decimal digits), an object with its members sorted by name.
std::string compact_text(const nlohmann::json& value);

// Writes `value` under `key` when present and leaves the key out otherwise: a record's own
// to_json() for nested records, a free-form value with its keys sorted.
template <class T>
void put(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
    if (!value) return;
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        out[key] = support::to_ordered(*value);
    } else if constexpr (requires { value->to_json(); }) {
        out[key] = value->to_json();
    } else {
        out[key] = *value;
    }
}

}  // namespace kelo::kelo_connect::reply_json
