/*
 * Turns JSON text into a tree of nodes that carry byte offsets, and reads such a tree or an
 * nlohmann::json value through one interface. parse_document lets nlohmann check and decode the
 * text while TreeBuilder follows the same bytes with a cursor to find where each token lies. When
 * the text is refused, find_syntax_error gives the wording and offset, which the table of line
 * starts turns into a line and column. parse takes the same path and then flattens the tree.
 * ValueRef holds one of two pointers, and its accessors go by whether node_ is set.
 */
#include "support/json_value.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "support/json_syntax.hpp"

namespace kelo::support::json_read {
namespace {

// Counts containers open at once: the check in open() runs before the push, so 127 may be nested
// and the next one is refused. For parsed trees this also bounds the recursion of to_plain.
constexpr std::size_t kMaxOpenContainers = 127;

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The offset at which each line begins, ascending and never empty: "a\nb" gives {0, 2}.
// Document::position relies on both properties. A text that ends in a line break gets a last entry
// equal to its size.
std::vector<std::size_t> line_starts_of(std::string_view text) {
    std::vector<std::size_t> starts{0};
    for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(text.data() + text.size() - p)))) != nullptr;) {
        ++p;
        starts.push_back(static_cast<std::size_t>(p - text.data()));
    }
    return starts;
}

// Builds the positioned tree from nlohmann's SAX events. The events carry no offsets, but each
// one is the next token of a text that nlohmann has validated up to it, so a value starts at
// the first byte after the previous token, its white space and at most one separator.
class TreeBuilder {
public:
    using json = nlohmann::json;

    explicit TreeBuilder(std::string_view text) : text_(text) {}

    bool null() { return scalar(Kind::Null, 4); }
    bool boolean(bool value) {
        Node& node = add(Kind::Boolean, next_token());
        node.boolean = value;
        // "true" takes 4 bytes and "false" 5, so the end follows from the value without scanning.
        return finish_scalar(node, node.begin + (value ? 4 : 5));
    }
    bool number_integer(json::number_integer_t value) {
        const std::size_t begin = next_token();
        // "-0" is a negative number that no integer can hold: it reads as the float -0.0.
        Node& node = add(value == 0 ? Kind::Float : Kind::Signed, begin);
        node.signed_value = value;
        // A negative integer gets its double form too, while number_unsigned leaves float_value at
        // 0, so the kind decides which field to read.
        node.float_value = value == 0 ? -0.0 : static_cast<double>(value);
        return finish_scalar(node, number_end(begin));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        const std::size_t begin = next_token();
        Node& node = add(Kind::Unsigned, begin);
        node.unsigned_value = value;
        return finish_scalar(node, number_end(begin));
    }
    bool number_float(json::number_float_t value, const json::string_t&) {
        const std::size_t begin = next_token();
        Node& node = add(Kind::Float, begin);
        node.float_value = value;
        return finish_scalar(node, number_end(begin));
    }
    bool string(json::string_t& value) {
        const std::size_t begin = next_token();
        Node& node = add(Kind::String, begin);
        node.string = std::move(value);
        // The end comes from the raw text, not from the decoded string: "a\n" written with an
        // escape takes 5 bytes with its quotes but decodes to 2.
        return finish_scalar(node, string_end(begin));
    }
    bool binary(json::binary_t&) { return true; }  // never produced by a text parse

    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Holds the key until the event for its value arrives, when add() moves it into the parent.
    // One slot is enough even for nested objects, because a container takes its own key before any
    // key inside it is read.
    bool key(json::string_t& key) {
        const std::size_t begin = next_token();
        pending_key_ = Key{std::move(key), string_end(begin)};
        cursor_ = pending_key_.end;
        return true;
    }

    // Returning false ends the parse. The library's message is only a fallback, used when
    // find_syntax_error finds nothing to report.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        library_message_ = e.what();
        return false;
    }

    // Moves the tree out, so it is called once, after a successful parse has closed every
    // container.
    Node take_root() { return std::move(root_); }
    bool depth_exceeded() const { return depth_exceeded_; }
    std::size_t depth_offset() const { return depth_offset_; }
    const std::string& library_message() const { return library_message_; }

private:
    std::size_t skip_whitespace(std::size_t pos) const {
        while (pos < text_.size() && is_whitespace(text_[pos])) ++pos;
        return pos;
    }

    // In "[1, 2]" the cursor stands at 2 after the first number; passing the comma and the space
    // gives 4, where the second number begins.
    std::size_t next_token() const {
        std::size_t pos = skip_whitespace(cursor_);
        if (pos < text_.size() && (text_[pos] == ',' || text_[pos] == ':')) pos = skip_whitespace(pos + 1);
        return pos;
    }

    // Needs no number grammar: in validated text a number is followed by white space, a comma, a
    // closing bracket or the end, none of which is in the set.
    std::size_t number_end(std::size_t pos) const {
        constexpr std::string_view kNumberBytes = "0123456789+-.eE";
        while (pos < text_.size() && kNumberBytes.find(text_[pos]) != std::string_view::npos) ++pos;
        return pos;
    }

    // Takes the offset of the opening quote and returns the one after the closing quote. A
    // backslash also skips the byte after it, so an escaped quote does not end the string.
    std::size_t string_end(std::size_t pos) const {
        for (++pos; pos < text_.size(); ++pos) {
            if (text_[pos] == '\\') {
                ++pos;
            } else if (text_[pos] == '"') {
                return pos + 1;
            }
        }
        return pos;
    }

    // Puts the new node under the innermost open container, or at the root when none is open. Key
    // and child are appended together, which keeps keys[i] naming children[i]. The reference holds
    // only until the same parent gains another child.
    Node& add(Kind kind, std::size_t begin) {
        Node* target = &root_;
        if (!open_.empty()) {
            Node& parent = *open_.back();
            if (parent.kind == Kind::Object) parent.keys.push_back(std::move(pending_key_));
            target = &parent.children.emplace_back();
        }
        target->kind = kind;
        target->begin = begin;
        return *target;
    }

    bool scalar(Kind kind, std::size_t length) {
        Node& node = add(kind, next_token());
        return finish_scalar(node, node.begin + length);
    }

    bool finish_scalar(Node& node, std::size_t end) {
        node.end = end;
        cursor_ = end;
        return true;
    }

    bool open(Kind kind) {
        const std::size_t begin = next_token();
        // Tested before add(), so a refused container leaves no node behind. The flag tells this
        // stop from a syntax error, and the offset just after the bracket makes the reported
        // column count the bracket itself.
        if (open_.size() == kMaxOpenContainers) {
            depth_exceeded_ = true;
            depth_offset_ = begin + 1;
            return false;
        }
        Node& node = add(kind, begin);
        open_.push_back(&node);
        cursor_ = begin + 1;
        return true;
    }

    bool close() {
        // Only white space is skipped here, since valid JSON has no comma before a closing
        // bracket. For "[ ]" the cursor goes from 1 to 2 and the array ends at 3.
        const std::size_t at = skip_whitespace(cursor_);
        open_.back()->end = at + 1;
        open_.pop_back();
        cursor_ = at + 1;
        return true;
    }

    std::string_view text_;
    Node root_;
    // The containers being filled, outermost first. A container's address is stable while it
    // is open: only the innermost one gains children.
    std::vector<Node*> open_;
    Key pending_key_;
    // The offset just after the last token taken. Each event that consumes a token must advance
    // it, or all later offsets shift.
    std::size_t cursor_ = 0;
    bool depth_exceeded_ = false;
    std::size_t depth_offset_ = 0;
    std::string library_message_;

};

nlohmann::json to_plain(const Node& node) {
    switch (node.kind) {
        case Kind::Null: return nullptr;
        case Kind::Boolean: return node.boolean;
        case Kind::Unsigned: return node.unsigned_value;
        case Kind::Signed: return node.signed_value;
        case Kind::Float: return node.float_value;
        case Kind::String: return node.string;
        case Kind::Array: {
            // Made an array up front, so that one without elements does not come out as null;
            // objects are treated likewise.
            nlohmann::json out = nlohmann::json::array();
            for (const Node& child : node.children) out.push_back(to_plain(child));
            return out;
        }
        case Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            // A repeated key finds its existing slot and overwrites it: {"a":1,"a":2} becomes
            // {"a":2}.
            for (std::size_t i = 0; i < node.children.size(); ++i) out[node.keys[i].text] = to_plain(node.children[i]);
            return out;
        }
    }
    return nullptr;
}

}  // namespace

std::string Error::text() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Position Document::position(std::size_t offset) const {
    const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const auto line = static_cast<std::size_t>(after - line_starts_.begin());
    return Position{line, offset - *(after - 1)};
}

Result<Document, Error> parse_document(std::string_view text) {
    std::vector<std::size_t> line_starts = line_starts_of(text);
    const auto fail = [&](std::string message, std::size_t offset) {
        // A document with an empty tree lends its position(). It takes a copy of the line starts,
        // which the success path still has to move into the result.
        const Document positions(Node{}, line_starts);
        return err(Error{std::move(message), positions.position(offset)});
    };
    // nlohmann skips a byte order mark; JSON text has none, so leave it to the checker.
    if (text.empty() || static_cast<unsigned char>(text.front()) != 0xEF) {
        TreeBuilder builder(text);
        if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
            // nlohmann takes a NUL byte for the end of the text; what follows the value is still ours
            // to refuse.
            if (text.find('\0') != std::string_view::npos) {
                if (auto syntax = find_syntax_error(text)) return fail(std::move(syntax->message), syntax->offset);
            }
            return Document(builder.take_root(), std::move(line_starts));
        }
        if (builder.depth_exceeded()) {
            // Checked here as well, so that an earlier syntax error still comes first.
            if (auto syntax = find_syntax_error(text)) return fail(std::move(syntax->message), syntax->offset);
            return fail("recursion limit exceeded", builder.depth_offset());
        }
        if (auto syntax = find_syntax_error(text)) return fail(std::move(syntax->message), syntax->offset);
        // Without an offset there is no position, so Error::text() gives the library's message
        // alone.
        return err(Error{builder.library_message(), std::nullopt});
    }
    if (auto syntax = find_syntax_error(text)) return fail(std::move(syntax->message), syntax->offset);
    return fail("expected value", 1);
}

Result<nlohmann::json, Error> parse(std::string_view text) {
    auto document = parse_document(text);
    if (!document) return err(std::move(document).error());
    return to_plain(document->root());
}

Kind ValueRef::kind() const {
    if (node_ != nullptr) return node_->kind;
    switch (json_->type()) {
        case nlohmann::json::value_t::boolean: return Kind::Boolean;
        case nlohmann::json::value_t::number_unsigned: return Kind::Unsigned;
        case nlohmann::json::value_t::number_integer:
            // A json value built from a signed C++ integer is stored as number_integer even when
            // it is 5. Going by the sign gives it the same kind as the text "5".
            return json_->get<std::int64_t>() >= 0 ? Kind::Unsigned : Kind::Signed;
        case nlohmann::json::value_t::number_float: return Kind::Float;
        case nlohmann::json::value_t::string: return Kind::String;
        case nlohmann::json::value_t::array: return Kind::Array;
        case nlohmann::json::value_t::object: return Kind::Object;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::binary:  // not a JSON kind; never sent by a peer
        case nlohmann::json::value_t::discarded: return Kind::Null;
    }
    return Kind::Null;
}

bool ValueRef::boolean() const { return node_ != nullptr ? node_->boolean : json_->get<bool>(); }

// Meant for Kind::Unsigned, which may be stored signed in an nlohmann value. The cast keeps such
// values because kind() reports Unsigned only when they are not negative.
std::uint64_t ValueRef::unsigned_value() const {
    if (node_ != nullptr) return node_->unsigned_value;
    return json_->is_number_unsigned() ? json_->get<std::uint64_t>()
                                       : static_cast<std::uint64_t>(json_->get<std::int64_t>());
}

std::int64_t ValueRef::signed_value() const { return node_ != nullptr ? node_->signed_value : json_->get<std::int64_t>(); }

// Meant for Kind::Float: an Unsigned node holds 0 here, whereas nlohmann converts the number it
// stores.
double ValueRef::float_value() const { return node_ != nullptr ? node_->float_value : json_->get<double>(); }

// The view points into the node or json value, so it must not outlive that value.
std::string_view ValueRef::string() const {
    return node_ != nullptr ? std::string_view(node_->string) : std::string_view(json_->get_ref<const std::string&>());
}

std::size_t ValueRef::size() const {
    if (node_ != nullptr) return node_->children.size();
    // nlohmann gives a scalar the size 1; the test makes it 0, as for a node without children.
    return json_->is_array() || json_->is_object() ? json_->size() : 0;
}

// The index must be below size(); the node branch does not check it.
ValueRef ValueRef::element(std::size_t index) const {
    if (node_ != nullptr) return node_->children[index];
    return (*json_)[index];
}

// The keys are views and the values are references into the underlying tree or json, which must
// outlive the list. Duplicate keys of a parsed object each get their own entry.
std::vector<Member> ValueRef::members() const {
    std::vector<Member> out;
    if (node_ != nullptr) {
        out.reserve(node_->children.size());
        for (std::size_t i = 0; i < node_->children.size(); ++i) {
            out.push_back(Member{node_->keys[i].text, node_->keys[i].end, node_->children[i]});
        }
        return out;
    }
    if (!json_->is_object()) return out;
    out.reserve(json_->size());
    for (auto it = json_->begin(); it != json_->end(); ++it) out.push_back(Member{it.key(), kNoOffset, *it});
    return out;
}

nlohmann::json ValueRef::to_json() const { return node_ != nullptr ? to_plain(*node_) : *json_; }

}  // namespace kelo::support::json_read
