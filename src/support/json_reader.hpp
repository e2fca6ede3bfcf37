// The strict typed JSON reader that every record reader of the program is built from.
//
// A reader turns one JSON value into a C++ value or an Error whose message is worded the way
// the program's peers word it: "missing field `jaw`", "invalid type: null, expected a
// sequence", "invalid value: integer `300`, expected u8", "unknown variant `Palatal`, expected
// `buccal` or `palatal`". Read from text, the message ends with " at line L column C" where
// reading stopped (Error::text()); read from an nlohmann::json value it has no position.
//
// Scalars are never converted: a string is not a number, 3.0 is not an integer, null is not an
// empty list. Keys that a record does not know are skipped, at every depth.
//
//   struct Blob { std::string mime_type; std::string data; };
//   const json_read::Reader<Blob> blob = json_read::Record<Blob>("struct GeminiBlob")
//       .required("mimeType", &Blob::mime_type)
//       .required("data", &Blob::data);
//   auto r = json_read::read_text(reply_text, blob);          // or read_value(json, blob)
//   if (!r) return err("Failed to parse response: " + r.error().text());
//
// Records (struct, array form, flattened members) and unions (internally tagged, untagged)
// are in json_record.hpp, which this header includes.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_value.hpp"
#include "support/numeric.hpp"
#include "support/result.hpp"

namespace kelo::support::json_read {

template <class T>
using ReadResult = Result<T, Error>;

// What a reader knows about the value it reads: whether it came from text (and so has
// positions), how repeated record keys are treated, and whether it is a buffered copy.
enum class Duplicates {
    Fail,      // a record key given twice fails with "duplicate field `key`"
    LastWins,  // the later value counts, as when the text was first parsed into a plain value
};

class Context {
public:
    // Reading an nlohmann::json value: no positions.
    Context() = default;
    // Reading a parsed text: errors carry the position at which reading stopped.
    explicit Context(const Document& document, Duplicates duplicates = Duplicates::Fail)
        : document_(&document), duplicates_(duplicates) {}

    Duplicates duplicates() const { return duplicates_; }

    // A buffered copy of a value is read after the whole value was taken in: by untagged and
    // internally tagged unions and by flattened records. Its errors carry the position of
    // `offset`, surplus array elements are counted ("expected 3 elements in sequence"), an
    // empty object stands for unit, and a variant may be named by its index.
    bool buffered() const { return buffered_; }
    Context buffered_at(std::size_t offset) const;

    Error error(std::string message, std::size_t offset) const;
    Error invalid_type(ValueRef found, std::string_view expected) const;
    Error invalid_value(ValueRef found, std::string_view expected) const;
    Error invalid_length(std::size_t length, std::string_view expected, std::size_t offset) const;
    Error missing_field(std::string_view key, std::size_t offset) const;
    Error duplicate_field(std::string_view key, std::size_t offset) const;
    // "unknown variant `w`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
    Error unknown_variant(std::string_view word, const std::vector<std::string_view>& expected,
                          std::size_t offset) const;
    // An array with more than the `expected` elements a fixed-length reader takes, counting from
    // element `first`.
    Error surplus_elements(ValueRef array, std::size_t first, std::size_t expected) const;

    // Where a mistyped value is reported: a container at its start, a scalar after its end.
    static std::size_t found_offset(ValueRef value);

private:
    const Document* document_ = nullptr;
    Duplicates duplicates_ = Duplicates::Fail;
    bool buffered_ = false;
    std::size_t fixed_offset_ = kNoOffset;
};

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "sequence",
// "map": how a message names a value that was not what the reader expected. A string, like the
// word of an unknown variant, is quoted up to support::kMaxQuotedValueBytes and then marked cut.
std::string describe_found(ValueRef value);

// --- Readers ----------------------------------------------------------------------------------

template <class T>
class Reader {
public:
    using value_type = T;
    using Fn = std::function<ReadResult<T>(ValueRef, const Context&)>;

    explicit Reader(Fn fn) : fn_(std::move(fn)) {}

    ReadResult<T> read(ValueRef value, const Context& context) const { return fn_(value, context); }

private:
    Fn fn_;
};

// Anything with a value_type and read(ValueRef, const Context&): Reader, Record, TaggedUnion.
template <class R>
concept ReaderLike = requires(const R& reader, ValueRef value, const Context& context) {
    typename R::value_type;
    { reader.read(value, context) } -> std::same_as<ReadResult<typename R::value_type>>;
};

template <ReaderLike R>
Reader<typename R::value_type> as_reader(R reader) {
    if constexpr (std::is_same_v<R, Reader<typename R::value_type>>) {
        return reader;
    } else {
        return Reader<typename R::value_type>(
            [r = std::make_shared<const R>(std::move(reader))](ValueRef v, const Context& c) { return r->read(v, c); });
    }
}

// Scalars. The expected texts are "a string", "a boolean", "u8" ... "i64", "f32", "f64".
Reader<std::string> string();
Reader<bool> boolean();
Reader<float> f32();  // any JSON number, rounded to the nearest float
Reader<double> f64();
// Any JSON value, as a plain value (duplicate keys: the later value counts).
Reader<nlohmann::json> any();

namespace detail {
ReadResult<std::uint64_t> read_unsigned(ValueRef value, const Context& context, std::uint64_t max, std::string_view name);
ReadResult<std::int64_t> read_signed(ValueRef value, const Context& context, std::int64_t min, std::int64_t max,
                                     std::string_view name);
// The index of the word a unit enum is written as: a string, or an object with that one key
// whose value is null.
ReadResult<std::size_t> read_word(ValueRef value, const Context& context, const std::vector<std::string_view>& words);

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, std::size_t N> struct IsArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsTextMap : std::false_type {};
template <class T> struct IsTextMap<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

// A JSON integer within T's range; "invalid value: integer `300`, expected u8" outside it,
// "invalid type: floating point `3.0`, expected u8" for a number with fraction or exponent.
template <SaturatingInteger T>
Reader<T> integer() {
    return Reader<T>([](ValueRef v, const Context& c) -> ReadResult<T> {
        using L = std::numeric_limits<T>;
        if constexpr (std::is_signed_v<T>) {
            auto r = detail::read_signed(v, c, L::min(), L::max(), detail::integer_name<T>());
            if (!r) return err(std::move(r).error());
            return static_cast<T>(*r);
        } else {
            auto r = detail::read_unsigned(v, c, L::max(), detail::integer_name<T>());
            if (!r) return err(std::move(r).error());
            return static_cast<T>(*r);
        }
    });
}

template <class T>
Reader<T> reader_for();

// A JSON array ("a sequence"), each element read by `element`; the first failure stops.
template <ReaderLike R>
Reader<std::vector<typename R::value_type>> list(R element) {
    using T = typename R::value_type;
    return Reader<std::vector<T>>([e = as_reader(std::move(element))](ValueRef v, const Context& c) -> ReadResult<std::vector<T>> {
        if (v.kind() != Kind::Array) return err(c.invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto item = e.read(v.element(i), c);
            if (!item) return err(std::move(item).error());
            out.push_back(std::move(item).value());
        }
        return out;
    });
}

// A JSON array of exactly N elements ("an array of length N").
template <std::size_t N, ReaderLike R>
Reader<std::array<typename R::value_type, N>> array(R element) {
    using T = typename R::value_type;
    using Out = std::array<T, N>;
    return Reader<Out>([e = as_reader(std::move(element))](ValueRef v, const Context& c) -> ReadResult<Out> {
        const std::string expected = "an array of length " + std::to_string(N);
        if (v.kind() != Kind::Array) return err(c.invalid_type(v, expected));
        Out out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= v.size()) return err(c.invalid_length(i, expected, v.end()));
            auto item = e.read(v.element(i), c);
            if (!item) return err(std::move(item).error());
            out[i] = std::move(item).value();
        }
        if (v.size() > N) return err(c.surplus_elements(v, 0, N));
        return out;
    });
}

// null gives nothing; any other value is read by `inner`.
template <ReaderLike R>
Reader<std::optional<typename R::value_type>> optional(R inner) {
    using T = typename R::value_type;
    return Reader<std::optional<T>>([i = as_reader(std::move(inner))](ValueRef v, const Context& c) -> ReadResult<std::optional<T>> {
        if (v.kind() == Kind::Null) return std::optional<T>{};
        auto r = i.read(v, c);
        if (!r) return err(std::move(r).error());
        return std::optional<T>(std::move(r).value());
    });
}

// A JSON object ("a map") of values read by `value`; a repeated key keeps its later value.
template <ReaderLike R>
Reader<std::map<std::string, typename R::value_type>> map(R value) {
    using T = typename R::value_type;
    using Out = std::map<std::string, T>;
    return Reader<Out>([r = as_reader(std::move(value))](ValueRef v, const Context& c) -> ReadResult<Out> {
        if (v.kind() != Kind::Object) return err(c.invalid_type(v, "a map"));
        Out out;
        for (const Member& m : v.members()) {
            auto item = r.read(m.value, c);
            if (!item) return err(std::move(item).error());
            out.insert_or_assign(std::string(m.key), std::move(item).value());
        }
        return out;
    });
}

// A unit enum written as one of the words, exactly (case-sensitive):
//   words<Side>({{"buccal", Side::Buccal}, {"palatal", Side::Palatal}})
// reads "palatal" and {"palatal": null}; "Palatal" fails with "unknown variant `Palatal`,
// expected `buccal` or `palatal`"; other kinds expect "string or map".
template <class E>
Reader<E> words(std::vector<std::pair<std::string, E>> table) {
    struct Table {
        std::vector<std::pair<std::string, E>> entries;
        std::vector<std::string_view> names;  // views into entries
    };
    auto shared = std::make_shared<Table>();
    shared->entries = std::move(table);
    for (const auto& entry : shared->entries) shared->names.push_back(entry.first);
    return Reader<E>([shared = std::shared_ptr<const Table>(shared)](ValueRef v, const Context& c) -> ReadResult<E> {
        auto index = detail::read_word(v, c, shared->names);
        if (!index) return err(std::move(index).error());
        return shared->entries[*index].second;
    });
}

// The value of `reader` passed through `f` (a function of the read value that returns To).
template <ReaderLike R, class F>
auto transform(R reader, F f) {
    using To = std::decay_t<std::invoke_result_t<F, typename R::value_type&&>>;
    return Reader<To>([r = as_reader(std::move(reader)), f = std::move(f)](ValueRef v, const Context& c) -> ReadResult<To> {
        auto value = r.read(v, c);
        if (!value) return err(std::move(value).error());
        return f(std::move(value).value());
    });
}

// An untagged union: the value is tried against each variant in order (as a buffered copy) and
// the first that reads wins; when none does, the read fails with `message`, e.g. "data did not
// match any variant of untagged enum GeminiPart". Each variant's value converts to T.
template <class T, ReaderLike... R>
Reader<T> untagged(std::string message, R... variants) {
    std::vector<Reader<T>> readers{transform(std::move(variants), [](auto&& v) { return T(std::move(v)); })...};
    return Reader<T>([readers = std::move(readers), message = std::move(message)](ValueRef v, const Context& c) -> ReadResult<T> {
        const Context buffered = c.buffered_at(v.end());
        for (const Reader<T>& r : readers) {
            auto value = r.read(v, buffered);
            if (value) return value;
        }
        return err(c.error(message, v.end()));
    });
}

// The reader a type reads with by default: strings, booleans, integers, f32, f64,
// nlohmann::json, and vectors, optionals, std::arrays and string-keyed maps of these; a type
// with a static json_reader() (returning any ReaderLike) reads with that.
template <class T>
Reader<T> reader_for() {
    if constexpr (std::is_same_v<T, std::string>) {
        return string();
    } else if constexpr (std::is_same_v<T, bool>) {
        return boolean();
    } else if constexpr (SaturatingInteger<T>) {
        return integer<T>();
    } else if constexpr (std::is_same_v<T, float>) {
        return f32();
    } else if constexpr (std::is_same_v<T, double>) {
        return f64();
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return any();
    } else if constexpr (detail::IsVector<T>::value) {
        return list(reader_for<typename T::value_type>());
    } else if constexpr (detail::IsOptional<T>::value) {
        return optional(reader_for<typename T::value_type>());
    } else if constexpr (detail::IsArray<T>::value) {
        return array<std::tuple_size_v<T>>(reader_for<typename T::value_type>());
    } else if constexpr (detail::IsTextMap<T>::value) {
        return map(reader_for<typename T::mapped_type>());
    } else if constexpr (requires { T::json_reader(); }) {
        return as_reader(T::json_reader());
    } else {
        static_assert(sizeof(T) == 0, "no default JSON reader for this type: pass a reader");
    }
}

// --- Entry points -----------------------------------------------------------------------------

// Parses the text (syntax errors first, with their positions) and reads its value.
template <ReaderLike R>
ReadResult<typename R::value_type> read_text(std::string_view text, const R& reader,
                                             Duplicates duplicates = Duplicates::Fail) {
    auto document = parse_document(text);
    if (!document) return err(std::move(document).error());
    return reader.read(document->root(), Context(*document, duplicates));
}

// Reads a plain value; messages carry no position.
template <ReaderLike R>
ReadResult<typename R::value_type> read_value(const nlohmann::json& value, const R& reader) {
    return reader.read(value, Context());
}

template <class T>
ReadResult<T> read_value(const nlohmann::json& value) {
    return read_value(value, reader_for<T>());
}

}  // namespace kelo::support::json_read

#include "support/json_record.hpp"
