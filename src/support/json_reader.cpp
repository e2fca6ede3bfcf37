/*
 * Turns parsed JSON values into C++ scalars, word indexes and tag splits, and words the error when
 * a value does not fit. The scalar factories wrap small lambdas, while the detail functions do the
 * untemplated work behind integer<T>() and words(), handing back wide integers or table indexes
 * that those templates convert. A failure is returned as an Error made by the Context passed down
 * with the value, which alone decides whether a position is attached. A wrong kind gives "invalid
 * type", and an acceptable kind with unacceptable content gives "invalid value".
 */
#include "support/json_reader.hpp"

#include <fmt/format.h>

#include "support/float_text.hpp"
#include "support/text.hpp"

namespace kelo::support::json_read {
namespace {

// The plural is used for everything but 1: "0 elements", "1 element", "3 elements".
std::string element_count(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

std::string one_of(const std::vector<std::string_view>& names) {
    switch (names.size()) {
        case 0: return "";
        case 1: return fmt::format("expected `{}`", names[0]);
        case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "expected one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

// The value of a unit variant: null, or inside a buffered copy also an empty object.
ReadResult<bool> read_unit(ValueRef value, const Context& context) {
    if (value.kind() == Kind::Null) return true;
    // So `{"palatal": {}}` reads as a unit variant inside an untagged union, but read directly it
    // fails with "invalid type: map, expected unit".
    if (context.buffered() && value.kind() == Kind::Object && value.size() == 0) return true;
    return err(context.invalid_type(value, "unit"));
}

}  // namespace

// --- Context ----------------------------------------------------------------------------------

Context Context::buffered_at(std::size_t offset) const {
    Context out = *this;
    // With a union inside a union, the inner call finds buffered_ already set and leaves the
    // offset alone, so errors at every depth point to where the outermost value was taken in. The
    // flag must therefore be set after this test.
    if (!out.buffered_) out.fixed_offset_ = offset;  // an inner copy keeps the outermost position
    out.buffered_ = true;
    return out;
}

// The other error makers all end here, so the choice of position is made in one place. In a
// buffered copy the caller's offset is replaced by the fixed one. Without a document, or with
// kNoOffset, the Error has no position, and position() is never asked about an offset that does
// not exist.
Error Context::error(std::string message, std::size_t offset) const {
    if (buffered_) offset = fixed_offset_;
    if (document_ == nullptr || offset == kNoOffset) return Error{std::move(message), std::nullopt};
    return Error{std::move(message), document_->position(offset)};
}

std::size_t Context::found_offset(ValueRef value) {
    const Kind kind = value.kind();
    return kind == Kind::Array || kind == Kind::Object ? value.begin() : value.end();
}

Error Context::invalid_type(ValueRef found, std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected), found_offset(found));
}

Error Context::invalid_value(ValueRef found, std::string_view expected) const {
    return error(fmt::format("invalid value: {}, expected {}", describe_found(found), expected), found_offset(found));
}

Error Context::invalid_length(std::size_t length, std::string_view expected, std::size_t offset) const {
    return error(fmt::format("invalid length {}, expected {}", length, expected), offset);
}

Error Context::missing_field(std::string_view key, std::size_t offset) const {
    return error(fmt::format("missing field `{}`", key), offset);
}

Error Context::duplicate_field(std::string_view key, std::size_t offset) const {
    return error(fmt::format("duplicate field `{}`", key), offset);
}

// The word comes from the input and may be long, so only its quoted part is shown and the cut mark
// follows the closing backtick. The empty list is handled first because one_of() has no wording
// for it.
Error Context::unknown_variant(std::string_view word, const std::vector<std::string_view>& expected,
                               std::size_t offset) const {
    const std::string_view shown = quoted_part(word);
    if (expected.empty()) {
        return error(fmt::format("unknown variant `{}`{}, there are no variants", shown, cut_mark(word)), offset);
    }
    return error(fmt::format("unknown variant `{}`{}, {}", shown, cut_mark(word), one_of(expected)), offset);
}

// The array must hold more than first + expected elements: otherwise the subtraction could wrap
// and the element looked up below would not exist. For four elements where three are expected from
// element 0, a buffered copy says "invalid length 4, expected 3 elements in sequence", a text says
// "trailing characters" at element 3, and a plain value says "invalid length 4, expected fewer
// elements in array".
Error Context::surplus_elements(ValueRef array, std::size_t first, std::size_t expected) const {
    const std::size_t count = array.size() - first;
    if (buffered_) {
        return invalid_length(count, fmt::format("{} in sequence", element_count(expected)), array.end());
    }
    if (document_ != nullptr) {
        // Read from text, the reader stops at the first element it has no field for.
        return error("trailing characters", array.element(first + expected).begin() + 1);
    }
    return invalid_length(count, "fewer elements in array", array.end());
}

std::string describe_found(ValueRef value) {
    switch (value.kind()) {
        case Kind::Null: return "null";
        case Kind::Boolean: return fmt::format("boolean `{}`", value.boolean());
        case Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value());
        case Kind::Signed: return fmt::format("integer `{}`", value.signed_value());
        case Kind::Float: return fmt::format("floating point `{}`", format_f64_positional(value.float_value()));
        case Kind::String: return "string " + debug_quote_cut(value.string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

// --- Scalars ----------------------------------------------------------------------------------

Reader<std::string> string() {
    return Reader<std::string>([](ValueRef v, const Context& c) -> ReadResult<std::string> {
        if (v.kind() != Kind::String) return err(c.invalid_type(v, "a string"));
        // The result owns its characters, since the document that read_text() parses is gone once
        // that call returns.
        return std::string(v.string());
    });
}

Reader<bool> boolean() {
    return Reader<bool>([](ValueRef v, const Context& c) -> ReadResult<bool> {
        if (v.kind() != Kind::Boolean) return err(c.invalid_type(v, "a boolean"));
        return v.boolean();
    });
}

namespace {
// Integers are accepted as well as floats, and `name` serves only the error message. Integers
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
ReadResult<double> read_number(ValueRef v, const Context& c, std::string_view name) {
    switch (v.kind()) {
        case Kind::Unsigned: return static_cast<double>(v.unsigned_value());
        case Kind::Signed: return static_cast<double>(v.signed_value());
        case Kind::Float: return v.float_value();
        default: return err(c.invalid_type(v, name));
    }
}
}  // namespace

Reader<float> f32() {
    return Reader<float>([](ValueRef v, const Context& c) -> ReadResult<float> {
        auto number = read_number(v, c, "f32");
        if (!number) return err(std::move(number).error());
        return static_cast<float>(*number);
    });
}

Reader<double> f64() {
    return Reader<double>([](ValueRef v, const Context& c) { return read_number(v, c, "f64"); });
}

Reader<nlohmann::json> any() {
    return Reader<nlohmann::json>([](ValueRef v, const Context&) -> ReadResult<nlohmann::json> { return v.to_json(); });
}

namespace detail {

// The kind is judged before the number, so for u8 both 300 and -1 are invalid values, while 3.0 is
// an invalid type.
ReadResult<std::uint64_t> read_unsigned(ValueRef v, const Context& c, std::uint64_t max, std::string_view name) {
    switch (v.kind()) {
        case Kind::Unsigned:
            if (v.unsigned_value() > max) return err(c.invalid_value(v, name));
            return v.unsigned_value();
        case Kind::Signed: return err(c.invalid_value(v, name));
        default: return err(c.invalid_type(v, name));
    }
}

// `max` must not be negative, because it is cast to unsigned for the first comparison. Comparing
// there, before the value is narrowed, is what refuses 9223372036854775808 for i64 instead of
// letting it wrap to a negative number.
ReadResult<std::int64_t> read_signed(ValueRef v, const Context& c, std::int64_t min, std::int64_t max,
                                     std::string_view name) {
    switch (v.kind()) {
        case Kind::Unsigned:
            if (v.unsigned_value() > static_cast<std::uint64_t>(max)) return err(c.invalid_value(v, name));
            return static_cast<std::int64_t>(v.unsigned_value());
        case Kind::Signed:
            if (v.signed_value() < min || v.signed_value() > max) return err(c.invalid_value(v, name));
            return v.signed_value();
        default: return err(c.invalid_type(v, name));
    }
}

ReadResult<std::size_t> read_word(ValueRef value, const Context& context, const std::vector<std::string_view>& words) {
    // The offset is passed in because the word may be a string value or an object's key, which end
    // at different places.
    const auto index_of = [&](std::string_view word, std::size_t offset) -> ReadResult<std::size_t> {
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] == word) return i;
        }
        return err(context.unknown_variant(word, words, offset));
    };
    switch (value.kind()) {
        case Kind::String: return index_of(value.string(), value.end());
        case Kind::Object: {
            const std::vector<Member> members = value.members();
            if (members.size() != 1) return err(context.invalid_value(value, "map with a single key"));
            // The key is checked before its value, so `{"Palatal": 5}` reports the unknown variant
            // and not the type of 5.
            auto index = index_of(members[0].key, members[0].key_end);
            if (!index) return index;
            auto unit = read_unit(members[0].value, context);
            if (!unit) return err(std::move(unit).error());
            return index;
        }
        default: return err(context.invalid_type(value, "string or map"));
    }
}

// Finds which of `tags` the value names and sets the other members aside for that variant's
// reader. The variant is an index into `tags`, so the caller's variants must stand in the same
// order.
ReadResult<TaggedSplit> split_tagged(ValueRef value, const Context& context, std::string_view expecting,
                                     std::string_view tag_key, const std::vector<std::string_view>& tags) {
    const auto read_tag = [&](ValueRef tag) -> ReadResult<std::size_t> {
        if (tag.kind() == Kind::String) {
            for (std::size_t i = 0; i < tags.size(); ++i) {
                if (tags[i] == tag.string()) return i;
            }
            return err(context.unknown_variant(tag.string(), tags, tag.end()));
        }
        // With two tags, a buffered 1 picks the second and a buffered 2 fails with "invalid value:
        // integer `2`, expected variant index 0 <= i < 2". Outside a buffered copy any number is
        // an invalid type.
        if (tag.kind() == Kind::Unsigned && context.buffered()) {
            if (tag.unsigned_value() < tags.size()) return static_cast<std::size_t>(tag.unsigned_value());
            return err(context.invalid_value(tag, fmt::format("variant index 0 <= i < {}", tags.size())));
        }
        return err(context.invalid_type(tag, "variant identifier"));
    };

    TaggedSplit split;
    // In array form the tag is element 0. `rest` stays empty, and array_form tells the caller that
    // the fields are still in the array, from element 1 on.
    if (value.kind() == Kind::Array) {
        if (value.size() == 0) return err(context.missing_field(tag_key, value.end()));
        auto index = read_tag(value.element(0));
        if (!index) return err(std::move(index).error());
        split.variant = *index;
        split.array_form = true;
        return split;
    }
    if (value.kind() != Kind::Object) return err(context.invalid_type(value, expecting));
    bool found = false;
    // The tag may stand anywhere among the members. The others keep their order, repeated keys
    // included, and are not judged here.
    for (const Member& member : value.members()) {
        if (member.key != tag_key) {
            split.rest.push_back(member);
            continue;
        }
        // A second tag fails even if it repeats the same word, and under either Duplicates
        // setting. This is tested before its value is read, so a malformed second tag is reported
        // as a duplicate.
        if (found) return err(context.duplicate_field(tag_key, member.key_end));
        auto index = read_tag(member.value);
        if (!index) return err(std::move(index).error());
        split.variant = *index;
        found = true;
    }
    // Absence is certain only after the last member, hence the position at the object's end.
    if (!found) return err(context.missing_field(tag_key, value.end()));
    return split;
}

}  // namespace detail
}  // namespace kelo::support::json_read
