#include "framework/ipc_protocol.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

#include <openssl/evp.h>

namespace kelo::framework::ipc {

using nlohmann::json;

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
