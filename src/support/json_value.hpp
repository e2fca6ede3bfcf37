// JSON values as the strict readers see them. Text is parsed into a tree that keeps what
// nlohmann::json drops: every object member in document order, duplicate keys included, and
// the byte offsets of every value and key, so that a reader can say where it stopped. A
// reader can also read an nlohmann::json value directly (no positions, keys sorted).
//
// Parse failures are worded the way the program's peers word them:
//   "expected value at line 1 column 1", "trailing characters at line 1 column 12",
//   "EOF while parsing an object at line 3 column 1".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelo::support::json_read {

inline constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

// 1-based line; column = bytes of that line before the position (so the column of the N-th
// byte of a line, counted from 1, is N once that byte has been read).
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    std::string message;
    std::optional<Position> position;

    // The message, followed by " at line L column C" when it has a position.
    std::string text() const;
};

// Numbers keep their JSON spelling class: Unsigned for integers >= 0, Signed for negative
// integers, Float for numbers with a fraction or exponent (and integers beyond 64 bits, and -0).
enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

struct Node;

struct Key {
    std::string text;
    std::size_t end = kNoOffset;  // offset just after the closing quote
};

struct Node {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string string;
    std::vector<Node> children;  // array elements, or object member values
    std::vector<Key> keys;       // object member keys: keys[i] names children[i]
    std::size_t begin = kNoOffset;  // offset of the first byte
    std::size_t end = kNoOffset;    // offset just after the last byte
};

// A parsed text: the tree and what is needed to turn offsets into lines and columns.
class Document {
public:
    Document(Node root, std::vector<std::size_t> line_starts)
        : root_(std::move(root)), line_starts_(std::move(line_starts)) {}

    const Node& root() const { return root_; }
    Position position(std::size_t offset) const;

private:
    Node root_;
    std::vector<std::size_t> line_starts_;
};

// Exactly one JSON value, optionally surrounded by JSON white space (space, tab, CR, LF).
// Nesting deeper than 127 levels is refused ("recursion limit exceeded").
Result<Document, Error> parse_document(std::string_view text);

// The same as a plain value: duplicate keys collapse, the later value counting.
Result<nlohmann::json, Error> parse(std::string_view text);

struct Member;

// A read-only view of either a parsed Node or an nlohmann::json value. Cheap to copy.
class ValueRef {
public:
    ValueRef(const Node& node) : node_(&node) {}             // NOLINT(google-explicit-constructor)
    ValueRef(const nlohmann::json& value) : json_(&value) {}  // NOLINT(google-explicit-constructor)
    // An ordered_json would convert to a temporary nlohmann::json and leave the view dangling.
    ValueRef(const nlohmann::ordered_json&) = delete;

    Kind kind() const;
    bool boolean() const;
    std::uint64_t unsigned_value() const;
    std::int64_t signed_value() const;
    double float_value() const;
    std::string_view string() const;

    // Elements of an array, members of an object.
    std::size_t size() const;
    ValueRef element(std::size_t index) const;
    // Members in document order (an nlohmann::json object: in key order).
    std::vector<Member> members() const;

    // Offsets into the parsed text; kNoOffset for nlohmann::json values.
    std::size_t begin() const { return node_ != nullptr ? node_->begin : kNoOffset; }
    std::size_t end() const { return node_ != nullptr ? node_->end : kNoOffset; }

    // A copy as a plain value (duplicate keys: the later value counts).
    nlohmann::json to_json() const;

private:
    const Node* node_ = nullptr;
    const nlohmann::json* json_ = nullptr;
};

struct Member {
    std::string_view key;
    std::size_t key_end = kNoOffset;
    ValueRef value;
};

}  // namespace kelo::support::json_read
