/*
 * Finds one key in an invocation's JSON body and converts its value to a C++ type, or returns an
 * error text naming the key and the command. Most getters pass a reader to read, which applies it
 * to what lookup finds; any copies that value unconverted. The body sits in a Document shared
 * between copies, so a pointer from lookup must not be kept past drop_document on any of them.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include "support/json_reader.hpp"

namespace kelo::commands {
namespace {

namespace jr = support::json_read;

// lookup returns pointers, so the null standing for an absent optional key has to outlive the
// call.
const nlohmann::json kNull = nullptr;

}  // namespace

Args::Args(std::string command, framework::InvokeBody body, std::shared_ptr<const void> held)
    : command_(std::move(command)), document_(std::make_shared<Document>(Document{std::move(held), std::move(body)})) {}

// The body is freed before held is released, the same order as in Document's destruction. The
// Document itself stays, so other copies still have something to look in.
void Args::drop_document() {
    document_->body = framework::InvokeBody();
    document_->held.reset();
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// A bytes body is an error even for an optional key, as it is checked first. JSON that is not an
// object counts as having no keys.
ArgResult<const nlohmann::json*> Args::lookup(std::string_view key, bool optional) const {
    const auto* object = std::get_if<nlohmann::json>(&document_->body);
    if (object == nullptr) {
        return support::err(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                     command_, key)));
    }
    if (object->is_object()) {
        if (auto it = object->find(key); it != object->end()) return &*it;
    }
    if (optional) return &kNull;
    // With command "ping" and key "id" this gives: invalid args `id` for command `ping`: command
    // ping missing required key id.
    return support::err(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

template <class R>
ArgResult<typename R::value_type> Args::read(std::string_view key, bool optional, const R& reader) const {
    KELO_TRY(value, lookup(key, optional));
    auto r = jr::read_value(*value, reader);
    if (!r) return support::err(invalid(key, r.error().message));
    return std::move(r).value();
}

ArgResult<std::string> Args::text(std::string_view key) const { return read(key, false, jr::string()); }

// The flag keeps lookup from failing on an absent key; the optional reader then handles the null.
ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    return read(key, true, jr::optional(jr::string()));
}

ArgResult<std::int64_t> Args::i64(std::string_view key) const { return read(key, false, jr::integer<std::int64_t>()); }

ArgResult<std::uint64_t> Args::u64(std::string_view key) const { return read(key, false, jr::integer<std::uint64_t>()); }

ArgResult<std::optional<std::int32_t>> Args::optional_i32(std::string_view key) const {
    return read(key, true, jr::optional(jr::integer<std::int32_t>()));
}

ArgResult<std::optional<bool>> Args::optional_bool(std::string_view key) const {
    return read(key, true, jr::optional(jr::boolean()));
}

ArgResult<std::map<std::string, std::string>> Args::text_map(std::string_view key) const {
    return read(key, false, jr::map(jr::string()));
}

ArgResult<std::vector<std::uint8_t>> Args::byte_array(std::string_view key) const {
    return read(key, false, jr::list(jr::integer<std::uint8_t>()));
}

// An explicit null is returned as a value; only absence fails.
ArgResult<nlohmann::json> Args::any(std::string_view key) const {
    KELO_TRY(value, lookup(key, false));
    return *value;
}

}  // namespace kelo::commands
