// Reads the named arguments of one IPC invocation, one key at a time, with the error texts the
// web interface sees: "invalid args `key` for command `name`: reason". Each command family
// decodes its own arguments with it, next to the body they feed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/invocation.hpp"
#include "support/result.hpp"

namespace kelo::commands {

template <class T>
using ArgResult = support::Result<T, std::string>;

// Copies share the arguments.
class Args {
public:
    // `held` goes with the body (see framework::Invocation::held).
    Args(std::string command, framework::InvokeBody body, std::shared_ptr<const void> held = {});

    const std::string& command() const { return command_; }

    // Drops the request's document (in every copy of these Args), which can be many times the
    // size of the request line. Decoding afterwards finds no arguments. The registry drops it
    // once a runtime command first waits: each decodes its arguments before that.
    void drop_document();

    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    ArgResult<std::int64_t> i64(std::string_view key) const;
    ArgResult<std::uint64_t> u64(std::string_view key) const;
    ArgResult<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
    ArgResult<std::optional<bool>> optional_bool(std::string_view key) const;
    ArgResult<std::map<std::string, std::string>> text_map(std::string_view key) const;
    ArgResult<std::vector<std::uint8_t>> byte_array(std::string_view key) const;
    ArgResult<nlohmann::json> any(std::string_view key) const;

    // A record read by its own rules: `read` gets the value (absent keys read as null when
    // `optional`), and returns the record or the reader's message.
    template <class T, class F>
    ArgResult<T> record(std::string_view key, F&& read) const {
        KELO_TRY(value, lookup(key, /*optional=*/false));
        auto r = read(*value);
        if (!r) return support::err(invalid(key, std::move(r).error()));
        return std::move(r).value();
    }

    // The same for an optional record: an absent key reaches `read` as null.
    template <class T, class F>
    ArgResult<T> optional_record(std::string_view key, F&& read) const {
        KELO_TRY(value, lookup(key, /*optional=*/true));
        auto r = read(*value);
        if (!r) return support::err(invalid(key, std::move(r).error()));
        return std::move(r).value();
    }

    // The text of a decoding failure for `key`.
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    // The value under key; null when absent and `optional`.
    ArgResult<const nlohmann::json*> lookup(std::string_view key, bool optional) const;
    template <class R>
    ArgResult<typename R::value_type> read(std::string_view key, bool optional, const R& reader) const;

    struct Document {
        // Declared first, so that it goes last: the host counts the request as in hand until its
        // document is freed.
        std::shared_ptr<const void> held;
        framework::InvokeBody body;
    };
    std::string command_;
    std::shared_ptr<Document> document_;  // shared by copies
};

}  // namespace kelo::commands
