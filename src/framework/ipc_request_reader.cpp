// Reading a hello or a request line. A line is read in one pass of the JSON reader, which tells the
// builder its top-level keys and its id as they come. Only a line that pass cannot take (one that
// is not valid JSON, nests too deep, holds half a surrogate pair or a number id beyond a double,
// or a NUL byte) is walked over first (ipc_line_shape.hpp) and read again, so that its refusal
// names the byte that was wrong and the id that came before it.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/ipc_line_shape.hpp"
#include "framework/ipc_protocol.hpp"
#include "support/json_builder.hpp"
#include "support/json_syntax.hpp"
#include "support/text.hpp"

namespace kelo::framework::ipc {
namespace {

using nlohmann::json;

struct Parsed {
    json value;
    std::optional<std::string> number_id;  // the top-level "id" as written, when a number
    TopKeys keys;
};

// A text that is not a readable object: why, and its top-level id when that came before what
// was wrong.
struct Unreadable {
    std::string reason;
    RequestId id;
};

struct Bounds {
    const std::atomic<bool>* abandon = nullptr;
    std::atomic<std::size_t>* footprint = nullptr;
    bool one_id = false;  // a request: a second "id" is refused before anything else
};

constexpr int kNumberOverflow = 406;  // the reader's "number overflow" error
constexpr std::string_view kMoreThanOneId = "more than one `id` field";

support::JsonBuilder::Hooks hooks_of(const Bounds& bounds) {
    return {static_cast<std::size_t>(kMaxNesting), bounds.abandon, bounds.footprint};
}

// The builder of the one pass, which also notes the top-level keys and the id as written. The
// text of a number comes from the reader: an integer is written in one way only ("-0" aside,
// which the reader gives as a signed zero), any other number with its token.
class LineReader final : public support::JsonBuilder {
public:
    using JsonBuilder::JsonBuilder;

    bool key(string_t& name) override {
        if (depth() == 1) {
            const TopKey key = top_key(name);
            keys.count(key);
            id_value_next_ = key == TopKey::Id;
        }
        return JsonBuilder::key(name);
    }
    bool number_integer(number_integer_t value) override {
        if (at_id()) number_id = value == 0 ? std::string("-0") : std::to_string(value);
        return JsonBuilder::number_integer(value);
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (at_id()) number_id = std::to_string(value);
        return JsonBuilder::number_unsigned(value);
    }
    bool number_float(number_float_t value, const string_t& token) override {
        if (at_id()) {
            // The reader writes the locale's decimal point for the text's '.'.
            number_id = token;
            for (char& c : *number_id) {
                if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
            }
        }
        return JsonBuilder::number_float(value, token);
    }

    TopKeys keys;
    std::optional<std::string> number_id;

private:
    // The value being read is that of a top-level "id" (a later one of another key clears it).
    bool at_id() { return depth() == 1 && std::exchange(id_value_next_, false); }

    bool id_value_next_ = false;
};

// The one pass: the document, or nothing when the line needs the careful reading.
std::optional<support::Result<Parsed, Unreadable>> read_in_one_pass(std::string_view line, const Bounds& bounds) {
    // The reader takes a NUL byte for the end of the text.
    if (std::memchr(line.data(), '\0', line.size()) != nullptr) return std::nullopt;
    Parsed parsed;
    LineReader reader(parsed.value, hooks_of(bounds));
    const bool read = json::sax_parse(line.begin(), line.end(), &reader);
    reader.publish();
    if (reader.abandoned()) return support::err(Unreadable{"abandoned", {}});
    if (!read) {
        parsed.value = json();
        reader.publish();
        return std::nullopt;
    }
    if (bounds.one_id && reader.keys.id > 1) return support::err(Unreadable{std::string(kMoreThanOneId), {}});
    if (!parsed.value.is_object()) return support::err(Unreadable{"expected a JSON object", {}});
    parsed.number_id = std::move(reader.number_id);
    parsed.keys = reader.keys;
    return parsed;
}

// The reader's message without the library's name for it ("[json.exception.parse_error.101] "):
// what is wrong, and where.
std::string reader_message(std::string what) {
    if (what.starts_with("[json.exception.")) {
        if (const std::size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return what;
}

// The careful reading: the line's shape first, then the document.
support::Result<Parsed, Unreadable> read_with_care(std::string_view original, const Bounds& bounds) {
    const Shape shape = shape_of(original);
    // Which of them the client waits for cannot be told: the answer names none.
    if (bounds.one_id && shape.keys.id > 1) return support::err(Unreadable{std::string(kMoreThanOneId), {}});
    std::string replaced;
    if (!shape.lone_surrogates.empty()) replaced = with_lone_surrogates_replaced(original, shape.lone_surrogates);
    const std::string_view line = shape.lone_surrogates.empty() ? original : std::string_view(replaced);
    const std::string_view id_text = line.substr(shape.id_at, shape.id_end - shape.id_at);

    // Refused at `position` (the byte that was wrong, counted from 1): under the id, when the
    // request named one before it.
    auto refused = [&](std::size_t position, std::string reason) {
        Unreadable unreadable{std::move(reason), {}};
        if (!shape.has_id || shape.keys.id != 1 || shape.id_end >= position) return support::err(std::move(unreadable));
        if (shape.id_is_number) {
            if (support::json_read::is_json_number(id_text)) unreadable.id = RequestId::written_as(std::string(id_text));
        } else if (json id = json::parse(id_text, nullptr, false); id.is_string()) {
            unreadable.id = RequestId(std::move(id));
        }
        return support::err(std::move(unreadable));
    };
    if (shape.too_deep) return refused(shape.too_deep_at + 1, fmt::format("nested deeper than {} levels", kMaxNesting));
    Parsed parsed;
    support::JsonBuilder reader(parsed.value, hooks_of(bounds));
    json::sax_parse(line.begin(), line.end(), &reader);
    reader.publish();
    support::JsonBuilder::Fault fault = reader.take_fault();
    bool abandoned = reader.abandoned();
    if (!fault.what.empty() && fault.id == kNumberOverflow && shape.has_id && shape.id_is_number && fault.position == shape.id_end) {
        // A number id beyond what a double holds (1e400, 400 digits) is still an id: the
        // document is read with a stand-in for it, and the id goes back as written.
        std::string stand_in;
        stand_in.reserve(line.size());
        stand_in.append(line.substr(0, shape.id_at)).append("0").append(line.substr(shape.id_end));
        parsed.value = json();
        support::JsonBuilder again(parsed.value, hooks_of(bounds));
        json::sax_parse(stand_in.begin(), stand_in.end(), &again);
        again.publish();
        fault = again.take_fault();
        abandoned = again.abandoned();
        // Where the stand-in's error lies in the text as written.
        fault.position += fault.position > shape.id_at ? id_text.size() - 1 : 0;
    }
    if (abandoned) return support::err(Unreadable{"abandoned", {}});
    if (!fault.what.empty()) return refused(fault.position, fmt::format("not valid JSON ({})", reader_message(std::move(fault.what))));
    // nlohmann takes a NUL byte for the end of the text: a value it accepted ends before the first
    // one, and everything from there on is trailing.
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
        return refused(nul + 1, fmt::format("not valid JSON (trailing characters at column {})", nul + 1));
    }
    if (!parsed.value.is_object()) return support::err(Unreadable{"expected a JSON object", {}});
    if (shape.has_id && shape.id_is_number) parsed.number_id = std::string(id_text);
    parsed.keys = shape.keys;
    return parsed;
}

support::Result<Parsed, Unreadable> read_object(std::string_view line, const Bounds& bounds) {
    if (auto parsed = read_in_one_pass(line, bounds)) return std::move(*parsed);
    return read_with_care(line, bounds);
}

}  // namespace

support::Result<Hello, std::string> parse_hello(std::string_view line, const std::atomic<bool>* abandon,
                                                std::atomic<std::size_t>* footprint) {
    auto parsed = read_object(line, {abandon, footprint, /*one_id=*/false});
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
    auto parsed = read_object(line, {abandon, footprint, /*one_id=*/true});
    if (!parsed) return support::err(RequestError{std::move(parsed.error().id), "invalid request: " + parsed.error().reason});
    json& obj = parsed->value;
    const TopKeys& keys = parsed->keys;

    auto fail = [](RequestId id, std::string text) {
        return support::err(RequestError{std::move(id), "invalid request: " + std::move(text)});
    };
    auto id = obj.find("id");
    if (id == obj.end()) return fail(RequestId(), "missing id");
    if (!id->is_number() && !id->is_string()) return fail(RequestId(), "id must be a number or a string");

    RequestId request_id = id->is_number() && parsed->number_id ? RequestId::written_as(std::move(*parsed->number_id)) : RequestId(*id);
    // Of two, the reader kept the second: nothing runs, and the client hears why under its id.
    if (keys.cmd > 1) return fail(std::move(request_id), "more than one `cmd` field");
    if (keys.args > 1) return fail(std::move(request_id), "more than one `args` field");
    if (keys.bytes > 1) return fail(std::move(request_id), "more than one `bytes` field");
    for (const auto& item : obj.items()) {
        const auto& key = item.key();
        if (key != "id" && key != "cmd" && key != "args" && key != "bytes")
            return fail(std::move(request_id), fmt::format("unknown field `{}`{}", support::quoted_part(key), support::cut_mark(key)));
    }
    auto cmd = obj.find("cmd");
    if (cmd == obj.end()) return fail(std::move(request_id), "missing cmd");
    if (!cmd->is_string()) return fail(std::move(request_id), "cmd must be a string");
    std::string name = std::move(cmd->get_ref<std::string&>());

    auto args = obj.find("args");
    auto bytes = obj.find("bytes");
    if (args != obj.end() && bytes != obj.end()) return fail(std::move(request_id), "args and bytes cannot both be given");
    if (bytes != obj.end()) {
        if (!bytes->is_string()) return fail(std::move(request_id), "bytes must be a base64 string");
        auto decoded = base64_decode(bytes->get_ref<const std::string&>());
        if (!decoded) return fail(std::move(request_id), "bytes is not valid base64");
        return Request{std::move(request_id), std::move(name), std::move(*decoded)};
    }
    if (args != obj.end() && !args->is_null()) {
        if (!args->is_object()) return fail(std::move(request_id), "args must be a JSON object");
        return Request{std::move(request_id), std::move(name), std::move(*args)};
    }
    // No arguments: the request's own object, emptied, is the empty object they read.
    obj.clear();
    return Request{std::move(request_id), std::move(name), std::move(obj)};
}

}  // namespace kelo::framework::ipc
