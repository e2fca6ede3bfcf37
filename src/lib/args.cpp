/*
 * Decodes the named arguments of one command call from its JSON body into C++ values. The typed
 * readers go through lookup(), which finds the value or explains its absence, then check the JSON
 * type and copy the value out. Failures are returned as texts that invalid() prefixes with the key
 * and the command. Optional readers treat an absent key and an explicit null alike.
 */
#include "lib/args.hpp"

#include <limits>

#include <fmt/format.h>

#include "support/json_reader.hpp"

namespace kelo::lib {
namespace {

// Stands in for an absent optional key, so lookup() can return a pointer that is never null and
// stays valid after the call.
const nlohmann::json kNull = nullptr;

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", support::json_read::describe_found(v), expected);
}

std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", support::json_read::describe_found(v), expected);
}

// Reads an integer of [lo, hi]; a fraction, a text or a number outside the range is refused
// with the JSON reader's wording.
template <class T>
support::Result<T, std::string> integer(const nlohmann::json& v, std::string_view expected) {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    // Unsigned values come first because a uint64 above the int64 maximum would not survive being
    // read as int64. For u8, 300 is above 255 and gives "invalid value", while 5.0 or "5" passes
    // both number branches and gives "invalid type".
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi)) return support::err(invalid_value(v, expected));
        return static_cast<T>(u);
    }
    // The JSON parser stores a number with a minus sign as signed, so negatives arrive here: -1 is
    // accepted for i32 and refused for u64 or u8.
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (s < static_cast<std::int64_t>(lo) || s > static_cast<std::int64_t>(hi)) {
                return support::err(invalid_value(v, expected));
            }
        } else {
            if (s < 0) return support::err(invalid_value(v, expected));
        }
        return static_cast<T>(s);
    }
    return support::err(invalid_type(v, expected));
}

}  // namespace

Args::Args(std::string command, framework::InvokeBody body) : command_(std::move(command)), body_(std::move(body)) {}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The pointer refers into body_ or to kNull, so it must not be kept longer than this Args. A bytes
// payload is refused even for an optional key, and a JSON body that is not an object is treated as
// one without the key.
ArgResult<const nlohmann::json*> Args::lookup(std::string_view key, bool optional) const {
    const auto* object = std::get_if<nlohmann::json>(&body_);
    if (object == nullptr) {
        return support::err(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                     command_, key)));
    }
    if (object->is_object()) {
        if (auto it = object->find(key); it != object->end()) return &*it;
    }
    if (optional) return &kNull;
    return support::err(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

ArgResult<std::string> Args::text(std::string_view key) const {
    KELO_TRY(v, lookup(key, false));
    // A key that is present but null passes lookup() and is refused here as a wrong type, not as a
    // missing key.
    if (!v->is_string()) return support::err(invalid(key, invalid_type(*v, "a string")));
    return v->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    KELO_TRY(v, lookup(key, true));
    if (v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return support::err(invalid(key, invalid_type(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

ArgResult<std::int64_t> Args::i64(std::string_view key) const {
    KELO_TRY(v, lookup(key, false));
    // integer() knows nothing of the key, so its bare reason is wrapped by invalid() here, as in
    // the other integer readers.
    return integer<std::int64_t>(*v, "i64").map_error([&](std::string r) { return invalid(key, r); });
}

ArgResult<std::uint64_t> Args::u64(std::string_view key) const {
    KELO_TRY(v, lookup(key, false));
    return integer<std::uint64_t>(*v, "u64").map_error([&](std::string r) { return invalid(key, r); });
}

ArgResult<std::optional<std::int32_t>> Args::optional_i32(std::string_view key) const {
    KELO_TRY(v, lookup(key, true));
    // Null has to be tested before integer(), which would refuse it as an invalid type.
    if (v->is_null()) return std::optional<std::int32_t>{};
    KELO_TRY(n, integer<std::int32_t>(*v, "i32").map_error([&](std::string r) { return invalid(key, r); }));
    return std::optional<std::int32_t>(n);
}

ArgResult<std::optional<bool>> Args::optional_bool(std::string_view key) const {
    KELO_TRY(v, lookup(key, true));
    if (v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return support::err(invalid(key, invalid_type(*v, "a boolean")));
    return std::optional<bool>(v->get<bool>());
}

ArgResult<std::map<std::string, std::string>> Args::text_map(std::string_view key) const {
    KELO_TRY(v, lookup(key, false));
    if (!v->is_object()) return support::err(invalid(key, invalid_type(*v, "a map")));
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : v->items()) {
        // One value that is not a text refuses the whole map; no partial result is returned. An
        // empty object gives an empty map.
        if (!value.is_string()) return support::err(invalid(key, invalid_type(value, "a string")));
        out.emplace(name, value.get<std::string>());
    }
    return out;
}

ArgResult<std::vector<std::uint8_t>> Args::byte_array(std::string_view key) const {
    KELO_TRY(v, lookup(key, false));
    if (!v->is_array()) return support::err(invalid(key, invalid_type(*v, "a sequence")));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        // Each element must lie in 0 to 255. The error names the argument's key, not the position
        // of the bad element.
        KELO_TRY(b, integer<std::uint8_t>(item, "u8").map_error([&](std::string r) { return invalid(key, r); }));
        out.push_back(b);
    }
    return out;
}

ArgResult<nlohmann::json> Args::any(std::string_view key) const {
    KELO_TRY(v, lookup(key, false));
    // Returns a copy, so it does not depend on this Args. The key must be present, but its value
    // may be null.
    return *v;
}

}  // namespace kelo::lib
