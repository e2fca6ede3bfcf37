#include "framework/ipc_protocol.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kelo::framework::ipc {
namespace {

using nlohmann::json;

// The top-level keys whose repeats are refused: of two, the JSON reader keeps the second, while
// whoever reads the line (a log, a trace, a person) sees the first.
enum class TopKey { Other, Id, Cmd, Args };

TopKey top_key(std::string_view token) {
    std::string_view name = token.substr(1, token.size() - 2);
    json unescaped;
    if (name.find('\\') != std::string_view::npos) {
        // Written with escapes ("\u0069d"): the key as the JSON reader reads it.
        unescaped = json::parse(token, nullptr, false);
        if (!unescaped.is_string()) return TopKey::Other;
        name = unescaped.get_ref<const std::string&>();
    }
    if (name == "id") return TopKey::Id;
    if (name == "cmd") return TopKey::Cmd;
    if (name == "args") return TopKey::Args;
    return TopKey::Other;
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool in_number(char c) { return starts_number(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The UTF-16 code unit of the four hex digits at `at`, if they are four hex digits.
std::optional<unsigned> utf16_unit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = support::hex_digit_value(text[at + k]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}
// Whether the text is one JSON number as the grammar writes it: an id read before what was wrong
// with its line goes back only then ("-" or "1e" cut short by the fault is no id).
bool is_json_number(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}
bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One walk over the text, before it is parsed: whether its brackets outside strings nest
// deeper than the limit; the top-level "id", "cmd" and "args" keys, and the text of the last one's value when that
// is a number or a string (so that a number goes back exactly as written, and the id of a text
// that is refused can still be told when it came before what was wrong); and the escapes of half
// a surrogate pair in its strings. Only the first top-level value counts: what follows it is
// trailing text.
struct Shape {
    bool too_deep = false;
    std::size_t too_deep_at = 0;
    std::size_t id_keys = 0;
    std::size_t cmd_keys = 0;
    std::size_t args_keys = 0;
    bool has_id = false;  // the value of the last "id" key is a number or a string...
    bool id_is_number = false;
    std::size_t id_at = 0;   // ...written from here
    std::size_t id_end = 0;  // to here
    std::vector<std::size_t> lone_surrogates;  // where each escape of half a pair ("\ud800") begins
};

Shape shape_of(std::string_view text) {
    Shape shape;
    int depth = 0;
    bool top_ended = false;   // the first top-level value has closed
    bool in_string = false;
    bool escaped = false;
    bool expect_key = false;  // at the top level of an object: the next string is a key
    bool id_key = false;      // that key was "id"
    bool id_string = false;   // the string being read is the value of the "id" key
    std::size_t string_start = 0;
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t high_at = kNone;  // the escape of a high surrogate, waiting for its low half
    auto lone_high = [&] {
        if (high_at != kNone) shape.lone_surrogates.push_back(high_at);
        high_at = kNone;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool top = depth == 1 && !top_ended;
        if (in_string) {
            if (escaped) {
                escaped = false;
                if (c != 'u') continue;
                const std::size_t at = i - 1;
                const auto unit = utf16_unit(text, i + 1);
                if (high_at != kNone && high_at + 6 == at && unit && is_low_surrogate(*unit)) {
                    high_at = kNone;
                    continue;
                }
                lone_high();
                if (unit && is_high_surrogate(*unit)) high_at = at;
                else if (unit && is_low_surrogate(*unit)) shape.lone_surrogates.push_back(at);
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                lone_high();
                if (top && expect_key) {
                    const TopKey key = top_key(text.substr(string_start, i + 1 - string_start));
                    id_key = key == TopKey::Id;
                    if (id_key) ++shape.id_keys;
                    if (key == TopKey::Cmd) ++shape.cmd_keys;
                    if (key == TopKey::Args) ++shape.args_keys;
                } else if (top && id_string) {
                    shape.has_id = true;
                    shape.id_at = string_start;
                    shape.id_end = i + 1;
                }
                id_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                string_start = i;
                break;
            case '[':
            case '{':
                // Read on past it all the same: a second "id" after it still counts.
                if (++depth > kMaxNesting && !shape.too_deep) {
                    shape.too_deep = true;
                    shape.too_deep_at = i;
                }
                if (depth == 1 && !top_ended) expect_key = c == '{';
                break;
            case ']':
            case '}':
                if (--depth <= 0) top_ended = true;
                break;
            case ',':
                if (top) expect_key = true;
                break;
            case ':': {
                if (!top) break;
                expect_key = false;
                if (!std::exchange(id_key, false)) break;
                std::size_t start = i + 1;
                while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
                    ++start;
                shape.has_id = false;
                shape.id_is_number = false;
                if (start < text.size() && starts_number(text[start])) {
                    std::size_t end = start;
                    while (end < text.size() && in_number(text[end])) ++end;
                    shape.has_id = true;
                    shape.id_is_number = true;
                    shape.id_at = start;
                    shape.id_end = end;
                    i = end - 1;
                } else if (start < text.size() && text[start] == '"') {
                    id_string = true;
                }
                break;
            }
            default:
                break;
        }
    }
    return shape;
}

// Builds the document on the reader's public SAX interface. Every so many values it looks at
// `abandon`, so that a long parse stops soon once its result is no longer wanted, and tells
// `footprint` what the document takes by then.
class DocumentReader final : public nlohmann::json_sax<json> {
public:
    DocumentReader(json& root, const std::atomic<bool>* abandon, std::atomic<std::size_t>* footprint)
        : root_(root), abandon_(abandon), footprint_(footprint) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override {
        count_string(value);
        return put(json(std::move(value)));
    }
    bool binary(binary_t& value) override {
        bytes_ += block(sizeof(binary_t)) + block(value.capacity());
        return put(json::binary(std::move(value)));
    }
    bool start_object(std::size_t) override {
        bytes_ += block(sizeof(json::object_t));
        return open(json::object());
    }
    bool key(string_t& name) override {
        // A member's node: the tree's links, the key and the value's slot.
        bytes_ += block(kTreeLinkBytes + sizeof(json::object_t::value_type));
        if (name.capacity() > kInlineStringBytes) bytes_ += block(name.capacity() + 1);
        slot_ = &stack_.back()->get_ref<json::object_t&>()[std::move(name)];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        bytes_ += block(sizeof(json::array_t));
        return open(json::array());
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        error_id = e.id;
        error_position = position;
        return false;
    }

    // What the document takes by now, told to `footprint` as well.
    std::size_t publish() {
        if (footprint_ != nullptr) footprint_->store(bytes_, std::memory_order_relaxed);
        return bytes_;
    }

    std::string error;  // empty unless the text is not valid JSON
    int error_id = 0;
    std::size_t error_position = 0;
    bool abandoned = false;

private:
    static constexpr unsigned kValuesBetweenLooks = 64 * 1024;
    // The allocator's own bytes beside each block, a red-black tree node's colour and links, and
    // the longest string kept inside its object.
    static constexpr std::size_t kBlockOverhead = 16;
    static constexpr std::size_t kTreeLinkBytes = 32;
    static constexpr std::size_t kInlineStringBytes = 15;

    static std::size_t block(std::size_t bytes) { return bytes + kBlockOverhead; }
    void count_string(const string_t& value) {
        bytes_ += block(sizeof(string_t));
        if (value.capacity() > kInlineStringBytes) bytes_ += block(value.capacity() + 1);
    }

    json* place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<json::array_t&>();
            const std::size_t room = items.capacity();
            items.push_back(std::move(value));
            // What the array's buffer grew by: the slots of its values and its spare room.
            if (items.capacity() != room) bytes_ += (items.capacity() - room) * sizeof(json) + (room == 0 ? kBlockOverhead : 0);
            return &items.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    // Every so many values and containers: whether to stop, and what the document takes.
    bool look() {
        if (++values_ % kValuesBetweenLooks != 0) return true;
        publish();
        if (abandon_ != nullptr && abandon_->load(std::memory_order_relaxed)) {
            abandoned = true;
            return false;
        }
        return true;
    }
    bool put(json&& value) {
        if (!look()) return false;
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        if (!look()) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    const std::atomic<bool>* abandon_;
    std::atomic<std::size_t>* footprint_;
    std::vector<json*> stack_;  // the containers being filled, innermost last
    json* slot_ = nullptr;      // the member whose key came last
    unsigned values_ = 0;
    std::size_t bytes_ = 0;
};

struct Parsed {
    json value;
    std::optional<std::string> number_id;  // the top-level "id" as written, when a number
};

// A text that is not a readable object: why, and its top-level id when that came before what
// was wrong.
struct Unreadable {
    std::string reason;
    RequestId id;
};

constexpr int kNumberOverflow = 406;  // the reader's "number overflow" error

// The reader's message without the library's name for it ("[json.exception.parse_error.101] "):
// what is wrong, and where.
std::string reader_message(std::string what) {
    if (what.starts_with("[json.exception.")) {
        if (const std::size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return what;
}

// The text with every escape of half a surrogate pair written as U+FFFD's, as a text from
// Windows with an unpaired surrogate reads (a web view writes one when its text was cut inside an
// emoji); the escapes are as long as before, so every position stays where it was.
std::string with_lone_surrogates_replaced(std::string_view line, const std::vector<std::size_t>& escapes) {
    std::string text(line);
    for (const std::size_t at : escapes) text.replace(at + 2, 4, "FFFD");
    return text;
}

support::Result<Parsed, Unreadable> parse_object(std::string_view original, const Shape& shape,
                                                 const std::atomic<bool>* abandon, std::atomic<std::size_t>* footprint) {
    std::string replaced;
    if (!shape.lone_surrogates.empty()) replaced = with_lone_surrogates_replaced(original, shape.lone_surrogates);
    const std::string_view line = shape.lone_surrogates.empty() ? original : std::string_view(replaced);
    const std::string_view id_text = line.substr(shape.id_at, shape.id_end - shape.id_at);

    // Refused at `position` (the byte that was wrong, counted from 1): under the id, when the
    // request named one before it.
    auto refused = [&](std::size_t position, std::string reason) {
        Unreadable unreadable{std::move(reason), {}};
        if (!shape.has_id || shape.id_keys != 1 || shape.id_end >= position) return support::err(std::move(unreadable));
        if (shape.id_is_number) {
            if (is_json_number(id_text)) unreadable.id = RequestId::written_as(std::string(id_text));
        } else if (json id = json::parse(id_text, nullptr, false); id.is_string()) {
            unreadable.id = RequestId(std::move(id));
        }
        return support::err(std::move(unreadable));
    };
    if (shape.too_deep) return refused(shape.too_deep_at + 1, fmt::format("nested deeper than {} levels", kMaxNesting));
    Parsed parsed;
    DocumentReader reader(parsed.value, abandon, footprint);
    json::sax_parse(line.begin(), line.end(), &reader);
    reader.publish();
    if (!reader.error.empty() && reader.error_id == kNumberOverflow && shape.has_id && shape.id_is_number &&
        reader.error_position == shape.id_end) {
        // A number id beyond what a double holds (1e400, 400 digits) is still an id: the
        // document is read with a stand-in for it, and the id goes back as written.
        std::string stand_in;
        stand_in.reserve(line.size());
        stand_in.append(line.substr(0, shape.id_at)).append("0").append(line.substr(shape.id_end));
        parsed.value = json();
        DocumentReader again(parsed.value, abandon, footprint);
        json::sax_parse(stand_in.begin(), stand_in.end(), &again);
        again.publish();
        reader.error = std::move(again.error);
        reader.abandoned = again.abandoned;
        // Where the stand-in's error lies in the text as written.
        reader.error_position = again.error_position + (again.error_position > shape.id_at ? id_text.size() - 1 : 0);
    }
    if (reader.abandoned) return support::err(Unreadable{"abandoned", {}});
    if (!reader.error.empty())
        return refused(reader.error_position, fmt::format("not valid JSON ({})", reader_message(std::move(reader.error))));
    // nlohmann takes a NUL byte for the end of the text: a value it accepted ends before the first
    // one, and everything from there on is trailing.
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
        return refused(nul + 1, fmt::format("not valid JSON (trailing characters at column {})", nul + 1));
    }
    if (!parsed.value.is_object()) return support::err(Unreadable{"expected a JSON object", {}});
    if (shape.has_id && shape.id_is_number) parsed.number_id = std::string(id_text);
    return parsed;
}

}  // namespace

RequestId RequestId::written_as(std::string json_text) {
    RequestId id;
    id.text_ = std::move(json_text);
    return id;
}

RequestId RequestId::from_value(const json& value) {
    RequestId id;
    if (!value.is_null()) id.text_ = dump(value);
    return id;
}

json RequestId::value() const {
    if (text_.empty()) return nullptr;
    return json::parse(text_, nullptr, false);
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

support::Result<Hello, std::string> parse_hello(std::string_view line, const std::atomic<bool>* abandon,
                                                std::atomic<std::size_t>* footprint) {
    auto parsed = parse_object(line, shape_of(line), abandon, footprint);
    if (!parsed) return support::err("invalid hello: " + parsed.error().reason);
    const json& obj = parsed->value;
    auto kind = obj.find("hello");
    if (kind == obj.end() || !kind->is_string()) return support::err(std::string("invalid hello: expected a hello line first"));

    Hello hello;
    std::vector<std::string_view> allowed{"hello"};
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "webview") {
        hello.kind = Hello::Kind::WebView;
        allowed.push_back("label");
        auto label = obj.find("label");
        if (label == obj.end() || !label->is_string() || label->get_ref<const std::string&>().empty())
            return support::err(std::string("invalid hello: a web view must give its window label"));
        hello.label = label->get<std::string>();
    } else if (name == "tool") {
        hello.kind = Hello::Kind::Tool;
    } else if (name == "handover") {
        hello.kind = Hello::Kind::Handover;
        allowed.insert(allowed.end(), {"args", "cwd"});
        auto args = obj.find("args");
        if (args != obj.end()) {
            if (!args->is_array()) return support::err(std::string("invalid hello: args must be an array of strings"));
            for (const auto& a : *args) {
                if (!a.is_string()) return support::err(std::string("invalid hello: args must be an array of strings"));
                hello.args.push_back(a.get<std::string>());
            }
        }
        auto cwd = obj.find("cwd");
        if (cwd != obj.end()) {
            if (!cwd->is_string()) return support::err(std::string("invalid hello: cwd must be a string"));
            hello.cwd = cwd->get<std::string>();
        }
    } else {
        return support::err(fmt::format("invalid hello: unknown connection kind `{0}`{1}", support::quoted_part(dump(*kind)), support::cut_mark(dump(*kind))));
    }
    for (const auto& item : obj.items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end())
            return support::err(fmt::format("invalid hello: unknown field `{}`{}", support::quoted_part(item.key()), support::cut_mark(item.key())));
    }
    return hello;
}

support::Result<Request, RequestError> parse_request(std::string_view line, const std::atomic<bool>* abandon,
                                                     std::atomic<std::size_t>* footprint) {
    const Shape shape = shape_of(line);
    // Which of them the client waits for cannot be told: the answer names none.
    if (shape.id_keys > 1) return support::err(RequestError{{}, "invalid request: more than one `id` field"});
    auto parsed = parse_object(line, shape, abandon, footprint);
    if (!parsed) return support::err(RequestError{std::move(parsed.error().id), "invalid request: " + parsed.error().reason});
    json& obj = parsed->value;

    auto fail = [](RequestId id, std::string text) {
        return support::err(RequestError{std::move(id), "invalid request: " + std::move(text)});
    };
    auto id = obj.find("id");
    if (id == obj.end()) return fail(RequestId(), "missing id");
    if (!id->is_number() && !id->is_string()) return fail(RequestId(), "id must be a number or a string");

    Request request;
    request.id = id->is_number() && parsed->number_id ? RequestId::written_as(std::move(*parsed->number_id)) : RequestId(*id);
    // Of two, the reader kept the second: nothing runs, and the client hears why under its id.
    if (shape.cmd_keys > 1) return fail(request.id, "more than one `cmd` field");
    if (shape.args_keys > 1) return fail(request.id, "more than one `args` field");
    for (const auto& item : obj.items()) {
        const auto& key = item.key();
        if (key != "id" && key != "cmd" && key != "args" && key != "bytes")
            return fail(request.id, fmt::format("unknown field `{}`{}", support::quoted_part(key), support::cut_mark(key)));
    }
    auto cmd = obj.find("cmd");
    if (cmd == obj.end()) return fail(request.id, "missing cmd");
    if (!cmd->is_string()) return fail(request.id, "cmd must be a string");
    request.cmd = cmd->get<std::string>();

    auto args = obj.find("args");
    auto bytes = obj.find("bytes");
    if (args != obj.end() && bytes != obj.end()) return fail(request.id, "args and bytes cannot both be given");
    if (bytes != obj.end()) {
        if (!bytes->is_string()) return fail(request.id, "bytes must be a base64 string");
        auto decoded = base64_decode(bytes->get_ref<const std::string&>());
        if (!decoded) return fail(request.id, "bytes is not valid base64");
        request.body = std::move(*decoded);
    } else if (args != obj.end() && !args->is_null()) {
        if (!args->is_object()) return fail(request.id, "args must be a JSON object");
        request.body = std::move(*args);
    }
    return request;
}

std::string hello_line(const Hello& hello) {
    nlohmann::ordered_json line;
    switch (hello.kind) {
        case Hello::Kind::WebView:
            line["hello"] = "webview";
            line["label"] = hello.label;
            break;
        case Hello::Kind::Tool:
            line["hello"] = "tool";
            break;
        case Hello::Kind::Handover:
            line["hello"] = "handover";
            line["args"] = hello.args;
            line["cwd"] = hello.cwd;
            break;
    }
    return dump(line) + "\n";
}

std::string hello_ok_line() { return "{\"hello\":\"ok\"}\n"; }

std::string hello_error_line(std::string_view message) {
    return "{\"err\":" + dump(json(std::string(message))) + "}\n";
}

namespace {

// One line, in a buffer of exactly its size: the host counts what its queues hold.
std::string line_of(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (auto piece : pieces) size += piece.size();
    std::string line;
    line.reserve(size);
    for (auto piece : pieces) line += piece;
    return line;
}

}  // namespace

std::string reply_line(const RequestId& id, const ReplyValue& value) {
    return line_of({"{\"id\":", id.text(), value.ok ? ",\"ok\":" : ",\"err\":", dump(value.value), "}\n"});
}

std::string error_line(const RequestId& id, std::string_view message) {
    const std::string text = dump(json(std::string(message)));
    if (id.empty()) return line_of({"{\"err\":", text, "}\n"});
    return line_of({"{\"id\":", id.text(), ",\"err\":", text, "}\n"});
}

std::string event_line(std::string_view event, const nlohmann::ordered_json& payload) {
    return line_of({"{\"event\":", dump(json(std::string(event))), ",\"payload\":", dump(payload), "}\n"});
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // '=' only as the last one or two characters.
        bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alphabet && !padding) return std::nullopt;
    }
    Bytes out(text.size() / 4 * 3);
    if (text.empty()) return out;
    int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

std::string base64_encode(const Bytes& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace kelo::framework::ipc
