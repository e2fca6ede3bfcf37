// One table of a connector record's JSON members, which both reads the record from a reply and
// writes it back out, so that every key is spelled once.
//
//   const auto& provider_fields() {
//       static const auto table = fields::table<ProviderRef>(
//           fields::Absent::LeftOut,
//           fields::member("code", &ProviderRef::code, fields::text),
//           fields::member("displayName", &ProviderRef::display_name, fields::text));
//       return table;
//   }
//   std::optional<ProviderRef> ref = provider_fields().read_if_object(value);
//   nlohmann::ordered_json out = provider_fields().write(*ref);  // keys in table order
//
// Each entry names its key, the record's member and the reader of the member's value (a JSON
// value to an optional: nothing when the value does not fit, as every connector reader reads).
// A member made from more than one key of the object (a date joined with its time) reads the
// whole object instead (from_object). Written, a present member goes out as reply_json::put
// writes it (a nested record through its own to_json), an absent one is left out or null.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo_connect/reply_json.hpp"

namespace kelo::kelo_connect::fields {

// The member `key` of the object through `read`; absent when the object has no such key.
template <class R, class T, class Read>
struct Member {
    const char* key;
    std::optional<T> R::*field;
    Read read;

    void read_into(R& record, const nlohmann::json& object) const {
        record.*field = reply_json::member_by(object, key, read);
    }
};

// A member read from the whole object, written under `key`.
template <class R, class T, class Read>
struct FromObject {
    const char* key;
    std::optional<T> R::*field;
    Read read;

    void read_into(R& record, const nlohmann::json& object) const { record.*field = read(object); }
};

template <class R, class T, class Read>
Member<R, T, Read> member(const char* key, std::optional<T> R::*field, Read read) {
    return {key, field, std::move(read)};
}

template <class R, class T, class Read>
FromObject<R, T, Read> from_object(const char* key, std::optional<T> R::*field, Read read) {
    return {key, field, std::move(read)};
}

// What an absent member becomes in written JSON.
enum class Absent { LeftOut, Null };

template <class R, class... Fields>
class Table {
public:
    Table(Absent absent, Fields... fields) : absent_(absent), fields_(std::move(fields)...) {}

    // Every member through its entry; the object's other keys are not looked at.
    R read(const nlohmann::json& object) const {
        R record{};
        std::apply([&](const Fields&... f) { (f.read_into(record, object), ...); }, fields_);
        return record;
    }

    // Nothing for a value that is not an object.
    std::optional<R> read_if_object(const nlohmann::json& value) const {
        if (!value.is_object()) return std::nullopt;
        return read(value);
    }

    nlohmann::ordered_json write(const R& record) const {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        std::apply([&](const Fields&... f) { (write_one(out, f.key, record.*(f.field)), ...); }, fields_);
        return out;
    }

    // Calls visit(entry) for each entry in table order.
    template <class Visit>
    void for_each(Visit visit) const {
        std::apply([&](const Fields&... f) { (visit(f), ...); }, fields_);
    }

private:
    template <class T>
    void write_one(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) const {
        if (!value && absent_ == Absent::Null) {
            out[key] = nullptr;
            return;
        }
        reply_json::put(out, key, value);
    }

    Absent absent_;
    std::tuple<Fields...> fields_;
};

template <class R, class... Fields>
Table<R, Fields...> table(Absent absent, Fields... fields) {
    return Table<R, Fields...>(absent, std::move(fields)...);
}

// Readers of a member's value.

// A JSON string, copied unchanged.
inline std::optional<std::string> text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

inline std::optional<bool> boolean(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

// An array, kept as it came (a value passed through).
inline std::optional<nlohmann::json> array(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    return value;
}

// Any value, null included.
inline std::optional<nlohmann::json> any(const nlohmann::json& value) { return value; }

}  // namespace kelo::kelo_connect::fields
