// Records and internally tagged unions for the strict JSON reader (included by
// json_reader.hpp; include that one).
//
// A Record reads a struct from a JSON object, or from a JSON array that lists the field values
// in declared order:
//
//   const auto section = json_read::Record<PerioSectionData>("struct PerioSectionData")
//       .required("jaw", &PerioSectionData::jaw)
//       .required("type", &PerioSectionData::type)
//       .defaulted("bleeding", &PerioSectionData::bleeding)
//       .optional("finishReason", &Candidate::finish_reason)      // std::optional member
//       .required("measurements", &PerioSectionData::measurements, json_read::list(entry));
//
// Object form: members are read in document order; a known key whose value is wrong stops the
// read at once, unknown keys are skipped, a known key given twice fails with "duplicate field
// `x`" (or keeps the later value under Duplicates::LastWins). Flattened members are read next,
// where a wrongly typed value stops the read too. Only afterwards the first required field that
// was absent, in declared order (a flattened record's own at its place), fails with "missing
// field `x`". `optional` fields read absent and null as nothing; `defaulted` fields keep the
// value `T{}` gives them.
//
// Array form: one element per field in declared order; only trailing `defaulted` fields may be
// left off ("invalid length 3, expected struct PerioSectionData with 4 elements"); surplus
// elements fail too.
#pragma once

#include "support/json_reader.hpp"

namespace kelo::support::json_read {

template <class T>
class Record {
public:
    using value_type = T;

    // `expecting` names the record in messages: "struct GeminiBlob",
    // "struct variant AgentAction::Click".
    explicit Record(std::string expecting) : expecting_(std::move(expecting)) {}

    template <class M, ReaderLike R = Reader<M>>
    Record& required(std::string key, M T::*member, R reader = reader_for<M>()) {
        return add(std::move(key), Presence::Required, member, std::move(reader));
    }

    // Absent or null: nothing. In the array form the element must still be there.
    template <class M, ReaderLike R = Reader<M>>
    Record& optional(std::string key, std::optional<M> T::*member, R reader = reader_for<M>()) {
        return add(std::move(key), Presence::Optional, member, json_read::optional(std::move(reader)));
    }

    // Absent: the member keeps the value T{} gives it (null is read like any other value).
    template <class M, ReaderLike R = Reader<M>>
    Record& defaulted(std::string key, M T::*member, R reader = reader_for<M>()) {
        return add(std::move(key), Presence::Defaulted, member, std::move(reader));
    }

    // The fields of `inner` stand side by side with this record's own keys in the same object.
    // Its members are read (as a buffered copy) after the whole object, at this point of the
    // declared order. A record with a flattened member reads from an object only.
    template <class M>
    Record& flatten(M T::*member, Record<M> inner) {
        Field field;
        field.presence = Presence::Flatten;
        field.flat_keys = inner.keys();
        field.read_flat = [member, inner = std::move(inner)](const std::vector<Member>& members, std::size_t end,
                                                             const Context& c, T& out) -> ReadResult<std::optional<Error>> {
            auto read = inner.read_members_partly(members, end, c.buffered_at(end));
            if (!read) return err(std::move(read).error());
            out.*member = std::move(read->value);
            return std::move(read->missing);
        };
        fields_.push_back(std::move(field));
        array_form_ = false;
        return *this;
    }

    // Refuses the array form ("invalid type: sequence, expected struct X").
    Record& object_only() {
        array_form_ = false;
        return *this;
    }

    const std::string& expecting() const { return expecting_; }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const Field& f : fields_) {
            if (f.presence != Presence::Flatten) out.push_back(f.key);
        }
        return out;
    }

    ReadResult<T> read(ValueRef value, const Context& context) const {
        if (value.kind() == Kind::Object) return read_members(value.members(), value.end(), context);
        if (value.kind() == Kind::Array && array_form_) return read_elements(value, 0, context);
        return err(context.invalid_type(value, expecting_));
    }

    // The object form over a given list of members; `end` is where the object ends.
    ReadResult<T> read_members(const std::vector<Member>& members, std::size_t end, const Context& context) const {
        auto read = read_members_partly(members, end, context);
        if (!read) return err(std::move(read).error());
        if (read->missing) return err(std::move(*read->missing));
        return std::move(read->value);
    }

    // The object form with every value read, and the first absent required field (in declared
    // order, a flattened record's own at its place) kept aside as `missing` rather than
    // returned: a record that flattens this one reads all its values before it reports one.
    struct PartlyRead {
        T value;
        std::optional<Error> missing;
    };
    ReadResult<PartlyRead> read_members_partly(const std::vector<Member>& members, std::size_t end,
                                               const Context& context) const {
        PartlyRead read{T{}, std::nullopt};
        T& out = read.value;
        std::vector<char> seen(fields_.size(), 0);
        std::vector<std::vector<Member>> flat(fields_.size());
        std::vector<char> superseded = context.duplicates() == Duplicates::LastWins ? superseded_members(members)
                                                                                     : std::vector<char>(members.size(), 0);
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Member& member = members[m];
            const std::size_t index = field_index(member.key);
            if (index == kNotFound) {
                if (const std::size_t owner = flat_owner(member.key); owner != kNotFound) flat[owner].push_back(member);
                continue;
            }
            if (superseded[m] != 0) continue;
            if (seen[index] != 0) return err(context.duplicate_field(member.key, member.key_end));
            seen[index] = 1;
            auto r = fields_[index].read(member.value, context, out);
            if (!r) return err(std::move(r).error());
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const Field& f = fields_[i];
            if (f.presence == Presence::Flatten) {
                auto r = f.read_flat(flat[i], end, context, out);
                if (!r) return err(std::move(r).error());
                if (!read.missing) read.missing = std::move(r).value();
            } else if (seen[i] == 0 && f.presence == Presence::Required && !read.missing) {
                read.missing = context.missing_field(f.key, end);
            }
        }
        return read;
    }

    // The array form over the elements of `array` from index `first` on.
    ReadResult<T> read_elements(ValueRef array, std::size_t first, const Context& context) const {
        const std::size_t count = array.size() - first;
        T out{};
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const Field& f = fields_[i];
            if (i < count) {
                auto r = f.read(array.element(first + i), context, out);
                if (!r) return err(std::move(r).error());
            } else if (f.presence != Presence::Defaulted) {
                return err(context.invalid_length(count, with_elements(), array.end()));
            }
        }
        if (count > fields_.size()) return err(context.surplus_elements(array, first, fields_.size()));
        return out;
    }

private:
    enum class Presence { Required, Optional, Defaulted, Flatten };
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

    struct Field {
        std::string key;
        Presence presence = Presence::Required;
        std::function<ReadResult<bool>(ValueRef, const Context&, T&)> read;
        std::vector<std::string> flat_keys;
        // The flattened record's values into the member; its first absent required field, if any.
        std::function<ReadResult<std::optional<Error>>(const std::vector<Member>&, std::size_t, const Context&, T&)>
            read_flat;
    };

    template <class M, ReaderLike R>
    Record& add(std::string key, Presence presence, M T::*member, R reader) {
        static_assert(std::is_convertible_v<typename R::value_type, M>, "the reader's value does not fit the member");
        Field field;
        field.key = std::move(key);
        field.presence = presence;
        field.read = [member, r = as_reader(std::move(reader))](ValueRef v, const Context& c, T& out) -> ReadResult<bool> {
            auto value = r.read(v, c);
            if (!value) return err(std::move(value).error());
            out.*member = std::move(value).value();
            return true;
        };
        fields_.push_back(std::move(field));
        return *this;
    }

    std::size_t field_index(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].presence != Presence::Flatten && fields_[i].key == key) return i;
        }
        return kNotFound;
    }

    std::size_t flat_owner(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            for (const std::string& k : fields_[i].flat_keys) {
                if (k == key) return i;
            }
        }
        return kNotFound;
    }

    // Members of known fields that a later member with the same key replaces.
    std::vector<char> superseded_members(const std::vector<Member>& members) const {
        std::vector<char> out(members.size(), 0);
        std::vector<char> later(fields_.size(), 0);
        for (std::size_t m = members.size(); m-- > 0;) {
            const std::size_t index = field_index(members[m].key);
            if (index == kNotFound) continue;
            out[m] = later[index];
            later[index] = 1;
        }
        return out;
    }

    std::string with_elements() const {
        return expecting_ + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
    }

    std::string expecting_;
    std::vector<Field> fields_;
    bool array_form_ = true;
};

namespace detail {
// Where the variant of an internally tagged value lives once its tag has been read.
struct TaggedSplit {
    std::size_t variant = 0;
    std::vector<Member> rest;  // object form: the members other than the tag
    bool array_form = false;   // array form: the fields are the elements after the tag
};
ReadResult<TaggedSplit> split_tagged(ValueRef value, const Context& context, std::string_view expecting,
                                     std::string_view tag_key, const std::vector<std::string_view>& tags);
}  // namespace detail

// An internally tagged union: an object whose `tag_key` member names the variant and whose
// other members are that variant's fields (tag before, between or after them), or an array
// whose first element is the tag and whose further elements are the fields.
//
//   const auto action = json_read::TaggedUnion<AgentAction>("internally tagged enum AgentAction")
//       .variant("click", click_record)      // Record<Click>; AgentAction is constructible from Click
//       .variant("wait", wait_record);
//
// Messages: another kind "invalid type: ..., expected internally tagged enum AgentAction"; no
// tag "missing field `type`"; two tags "duplicate field `type`"; a tag that is not a string
// "invalid type: ..., expected variant identifier"; an unknown tag "unknown variant `x`,
// expected one of `click`, `wait`". Inside a buffered copy the tag may also be the variant's
// index ("invalid value: integer `7`, expected variant index 0 <= i < 2" beyond the last).
// The variant is read as a buffered copy at the end of the value.
template <class T>
class TaggedUnion {
public:
    using value_type = T;

    explicit TaggedUnion(std::string expecting, std::string tag_key = "type")
        : expecting_(std::move(expecting)), tag_key_(std::move(tag_key)) {}

    template <class V>
    TaggedUnion& variant(std::string tag, Record<V> record) {
        tags_.push_back(std::move(tag));
        variants_.push_back(
            [record = std::move(record)](ValueRef value, const detail::TaggedSplit& split, const Context& c) -> ReadResult<T> {
                auto v = split.array_form ? record.read_elements(value, 1, c) : record.read_members(split.rest, value.end(), c);
                if (!v) return err(std::move(v).error());
                return T(std::move(v).value());
            });
        return *this;
    }

    ReadResult<T> read(ValueRef value, const Context& context) const {
        const std::vector<std::string_view> tags(tags_.begin(), tags_.end());
        auto split = detail::split_tagged(value, context, expecting_, tag_key_, tags);
        if (!split) return err(std::move(split).error());
        return variants_[split->variant](value, *split, context.buffered_at(value.end()));
    }

private:
    std::string expecting_;
    std::string tag_key_;
    std::vector<std::string> tags_;
    std::vector<std::function<ReadResult<T>(ValueRef, const detail::TaggedSplit&, const Context&)>> variants_;
};

}  // namespace kelo::support::json_read
