#include "kelo_connect/list_reply.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "kelo_connect/reply_json.hpp"
#include "support/json.hpp"
#include "support/json_syntax.hpp"

namespace kelo::kelo_connect::list_reply {
namespace {

using nlohmann::json;

// Which top-level member the next value belongs to.
enum class Member { Items, Limit, NextCursor, Warnings, Other };

Member member_named(std::string_view key) {
    if (key == "items") return Member::Items;
    if (key == "limit") return Member::Limit;
    if (key == "nextCursor") return Member::NextCursor;
    if (key == "warnings") return Member::Warnings;
    return Member::Other;
}

// nlohmann's parser drives it event by event. Depth counts the open arrays and objects: the body
// itself is depth 1 once it opens, the elements of a top-level array are read at depth 2.
class Reader {
public:
    Reader(std::string_view name, const ItemSink& sink) : name_(name), sink_(sink) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(std::int64_t value) { return scalar(value); }
    bool number_unsigned(std::uint64_t value) { return scalar(value); }
    bool number_float(double value, const std::string&) { return scalar(value); }
    bool string(std::string& value) { return scalar(std::move(value)); }
    bool binary(json::binary_t&) { return false; }  // never in JSON text
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& key) {
        if (building()) {
            pending_key_ = std::move(key);
        } else if (skipping_ == 0 && depth_ == 1) {
            member_ = member_named(key);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

    Members take_members() { return std::move(members_); }
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    bool building() const { return !open_.empty(); }
    // In the items array, outside any element: the next value is an element.
    bool at_element() const { return in_items_ && !building() && depth_ == 2; }

    bool scalar(json value) {
        if (skipping_ > 0) return true;
        if (building() || at_element()) return add(std::move(value));
        if (depth_ == 0) return true;  // the body is a lone value: an empty page
        if (depth_ == 1) {
            switch (member_) {
                case Member::Items: sink_.restart(); break;
                case Member::Limit: members_.limit = std::move(value); break;
                case Member::NextCursor:
                    members_.next_cursor_given = !value.is_null();
                    members_.next_cursor = std::move(value);
                    break;
                case Member::Warnings: members_.warnings.clear(); break;
                case Member::Other: break;
            }
            return true;
        }
        // An element of "warnings": only its texts are kept.
        if (in_warnings_ && depth_ == 2) {
            if (!count_warning()) return false;
            if (value.is_string()) members_.warnings.push_back(std::move(value.get_ref<std::string&>()));
        }
        return true;
    }

    bool open(json::value_t kind) {
        // The same bound as support::parse_json's: a deeper text is refused as it is read.
        if (depth_ == support::kMaxJsonDepth) return false;
        ++depth_;
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (building() || (in_items_ && depth_ == 3)) {
            if (!add(json(kind))) return false;
            open_.push_back(last_);
            return true;
        }
        if (depth_ == 1) {
            members_.is_object = kind == json::value_t::object;
            if (!members_.is_object) skipping_ = 1;
            return true;
        }
        if (depth_ == 2) return member_value(kind);
        if (in_warnings_ && depth_ == 3) {
            if (!count_warning()) return false;
        }
        skipping_ = 1;
        return true;
    }

    // An array or object as the value of a top-level member.
    bool member_value(json::value_t kind) {
        const bool array = kind == json::value_t::array;
        switch (member_) {
            case Member::Items:
                sink_.restart();
                items_ = 0;
                values_ = 0;
                in_items_ = array;
                break;
            case Member::Limit: members_.limit.reset(); break;
            case Member::NextCursor:
                members_.next_cursor.reset();
                members_.next_cursor_given = true;
                break;
            case Member::Warnings:
                members_.warnings.clear();
                warnings_ = 0;
                in_warnings_ = array;
                break;
            case Member::Other: break;
        }
        if (!in_items_ && !in_warnings_) skipping_ = 1;
        return true;
    }

    bool close() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        if (building()) {
            open_.pop_back();
            if (!building()) emit();
            return true;
        }
        if (depth_ == 1) {
            in_items_ = false;
            in_warnings_ = false;
        }
        return true;
    }

    // A value inside an element of "items", or an element itself.
    bool add(json value) {
        if (!building()) {
            if (++items_ > kMaxListItems) return refuse(fmt::format("{} must hold at most {} items", name_, kMaxListItems));
        }
        if (++values_ > kMaxListValues) {
            return refuse(fmt::format("{} must hold at most {} values in its items", name_, kMaxListValues));
        }
        if (!building()) {
            element_ = std::move(value);
            last_ = &element_;
            if (!element_.is_array() && !element_.is_object()) emit();
            return true;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            last_ = &parent.back();
        } else {
            // A repeated key keeps its later value, as a parsed document does.
            json& slot = parent[pending_key_];
            slot = std::move(value);
            last_ = &slot;
        }
        return true;
    }

    void emit() {
        sink_.item(element_);
        element_ = nullptr;
    }

    bool count_warning() {
        if (++warnings_ > kMaxListWarnings) {
            return refuse(fmt::format("{} must hold at most {} warnings", name_, kMaxListWarnings));
        }
        return true;
    }

    bool refuse(std::string text) {
        refusal_ = std::move(text);
        return false;
    }

    std::string_view name_;
    const ItemSink& sink_;
    Members members_;
    std::optional<std::string> refusal_;

    std::size_t depth_ = 0;
    std::size_t skipping_ = 0;  // > 0 inside a value nothing reads: the containers still open in it
    Member member_ = Member::Other;
    bool in_items_ = false;
    bool in_warnings_ = false;
    std::size_t items_ = 0;
    std::size_t values_ = 0;
    std::size_t warnings_ = 0;

    // The element being built and its containers still open, outermost first. A container's
    // address is stable while it is open: only the innermost one gains members.
    json element_;
    std::vector<json*> open_;
    json* last_ = nullptr;
    std::string pending_key_;
};

}  // namespace

support::Result<Members, Failure> read(std::string_view given, std::string_view name, const ItemSink& sink) {
    const support::json_read::PeerJsonText peer(given);
    const std::string_view body = peer.text();
    // nlohmann would skip a byte order mark and end the text at a NUL byte; such a body is not
    // JSON, and the strict reader words why.
    const bool readable = (body.empty() || static_cast<unsigned char>(body.front()) != 0xEF) &&
                          body.find('\0') == std::string_view::npos;
    if (readable) {
        Reader reader(name, sink);
        if (json::sax_parse(body.begin(), body.end(), &reader)) return reader.take_members();
        // A reply past a bound is refused as such only when it is JSON all through.
        if (reader.refusal() && reply_json::is_json(body)) return support::err(Failure{false, *reader.refusal()});
    }
    return support::err(Failure{true, reply_json::why_not_json(body)});
}

}  // namespace kelo::kelo_connect::list_reply
