#include "framework/ipc_protocol.hpp"

#include <algorithm>
#include <initializer_list>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace kelo::framework::ipc {
namespace {

using nlohmann::json;

// Depth of brackets outside strings; stops counting once the limit is passed.
bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if (c == ']' || c == '}') --depth;
    }
    return false;
}

// Builds the document as the JSON reader does, and keeps the text of a top-level "id" that the
// reader could hold only as a double.
class DocumentKeepingId : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    explicit DocumentKeepingId(json& document) : json_sax_dom_parser(document) {}

    bool start_object(std::size_t size) {
        ++depth_;
        return json_sax_dom_parser::start_object(size);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t size) {
        ++depth_;
        return json_sax_dom_parser::start_array(size);
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool key(std::string& name) {
        if (depth_ == 1) at_id_ = name == "id";
        return json_sax_dom_parser::key(name);
    }
    bool number_float(double value, const std::string& text) {
        if (depth_ == 1 && at_id_) float_id_text = text;
        return json_sax_dom_parser::number_float(value, text);
    }

    std::string float_id_text;  // the last such id (a later duplicate key wins, as in the document)

private:
    int depth_ = 0;
    bool at_id_ = false;
};

struct Parsed {
    json value;
    std::string float_id_text;
};

support::Result<Parsed, std::string> parse_object(std::string_view line) {
    if (nests_too_deep(line)) return support::err(fmt::format("nested deeper than {} levels", kMaxNesting));
    Parsed parsed;
    try {
        DocumentKeepingId reader(parsed.value);
        json::sax_parse(line.begin(), line.end(), &reader);
        parsed.float_id_text = std::move(reader.float_id_text);
    } catch (const json::exception& e) {
        return support::err(fmt::format("not valid JSON ({})", e.what()));
    }
    // nlohmann takes a NUL byte for the end of the text: a value it accepted ends before the first
    // one, and everything from there on is trailing.
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
        return support::err(fmt::format("not valid JSON (trailing characters at column {})", nul + 1));
    }
    if (!parsed.value.is_object()) return support::err(std::string("expected a JSON object"));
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

support::Result<Hello, std::string> parse_hello(std::string_view line) {
    auto parsed = parse_object(line);
    if (!parsed) return support::err("invalid hello: " + parsed.error());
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
        return support::err(fmt::format("invalid hello: unknown connection kind `{}`", dump(*kind)));
    }
    for (const auto& item : obj.items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end())
            return support::err(fmt::format("invalid hello: unknown field `{}`", item.key()));
    }
    return hello;
}

support::Result<Request, RequestError> parse_request(std::string_view line) {
    auto parsed = parse_object(line);
    if (!parsed) return support::err(RequestError{{}, "invalid request: " + parsed.error()});
    json& obj = parsed->value;

    auto fail = [](RequestId id, std::string text) {
        return support::err(RequestError{std::move(id), "invalid request: " + std::move(text)});
    };
    auto id = obj.find("id");
    if (id == obj.end()) return fail(nullptr, "missing id");
    if (!id->is_number() && !id->is_string()) return fail(nullptr, "id must be a number or a string");

    Request request;
    request.id = id->is_number_float() && !parsed->float_id_text.empty() ? RequestId::written_as(std::move(parsed->float_id_text))
                                                                          : RequestId(*id);
    for (const auto& item : obj.items()) {
        const auto& key = item.key();
        if (key != "id" && key != "cmd" && key != "args" && key != "bytes")
            return fail(request.id, fmt::format("unknown field `{}`", key));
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
