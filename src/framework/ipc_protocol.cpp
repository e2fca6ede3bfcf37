/*
 * Builds the one-line JSON texts that go over the wire (hellos, replies, errors, events) and
 * converts raw bytes to and from base64. JSON values go through with_value, which tries
 * write_plainly first and falls back on nlohmann's dump when that gives up. Request ids are pasted
 * in as finished JSON text, so a number keeps the spelling it came with. The only state kept
 * between calls is with_value's buffer, one per thread, and callers get a copy of its text.
 */
#include "framework/ipc_protocol.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include "support/json.hpp"
#include "support/utf.hpp"

namespace kelo::framework::ipc {
namespace {

using nlohmann::json;

// Lines larger than this do not keep their writing buffer for the next one.
constexpr std::size_t kKeptLineBufferBytes = 64 * 1024;

// Writes what nlohmann's compact dump writes, byte for byte, for a value of objects, arrays,
// null, booleans, integers and strings of valid UTF-8, without the dump's own buffers; false for
// any other value (a float, a binary value, a string that is not UTF-8), which the dump writes.
template <class Json>
bool write_plainly(std::string& out, const Json& value) {
    // Recurses once per nesting level. A false return can leave part of the value in `out`, so the
    // caller must cut the text back to where it began.
    switch (value.type()) {
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                // The exchange yields true once, so a comma goes before each member but the first.
                if (!std::exchange(first, false)) out.push_back(',');
                if (!support::is_valid_utf8(key)) return false;
                support::append_json_string(out, key);
                out.push_back(':');
                if (!write_plainly(out, member)) return false;
            }
            out.push_back('}');
            return true;
        }
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!std::exchange(first, false)) out.push_back(',');
                if (!write_plainly(out, element)) return false;
            }
            out.push_back(']');
            return true;
        }
        case json::value_t::string: {
            const auto& text = value.template get_ref<const std::string&>();
            if (!support::is_valid_utf8(text)) return false;
            support::append_json_string(out, text);
            return true;
        }
        case json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return true;
        case json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return true;
        case json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return true;
        case json::value_t::null: out += "null"; return true;
        case json::value_t::number_float:
        case json::value_t::binary:
        case json::value_t::discarded: return false;
    }
    return false;
}

// The pieces and the value's compact text between them, in a buffer of exactly its size: the host
// counts what its queues hold.
template <class Json>
std::string with_value(std::initializer_list<std::string_view> before, const Json& value, std::string_view after) {
    // Keeps its capacity from call to call, which saves regrowing it for each line. Nothing called
    // while it is being filled may call with_value on the same thread, since that would clear it.
    thread_local std::string text;
    text.clear();
    for (const auto piece : before) text += piece;
    const std::size_t start = text.size();
    if (!write_plainly(text, value)) {
        // For {"a":1.5} the plain writer has already added {"a": when it meets the float. Cutting
        // back to `start` drops that but keeps the pieces before the value.
        text.resize(start);
        // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw.
        text += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    text += after;
    // A copy, not a move: moving would hand over the buffer's spare capacity with the text.
    std::string line(text);
    // clear() would keep the memory, so one reply of several megabytes would stay allocated for
    // the life of the thread.
    if (text.capacity() > kKeptLineBufferBytes) std::string().swap(text);
    return line;
}

}  // namespace

RequestId RequestId::written_as(std::string json_text) {
    // The text is not checked here. It must already be one JSON value, since the line writers
    // paste it in unquoted.
    RequestId id;
    id.text_ = std::move(json_text);
    return id;
}

RequestId RequestId::from_value(const json& value) {
    RequestId id;
    // A string keeps its quotes in the text, so the id "7" and the id 7 compare as different.
    if (!value.is_null()) id.text_ = dump(value);
    return id;
}

json RequestId::value() const {
    if (text_.empty()) return nullptr;
    // With exceptions off, text that does not parse gives a discarded value instead of throwing.
    return json::parse(text_, nullptr, false);
}

std::string dump(const json& value) { return with_value({}, value, {}); }

std::string dump(const nlohmann::ordered_json& value) { return with_value({}, value, {}); }

std::string hello_line(const Hello& hello) {
    // The ordered type keeps "hello" as the first key; plain json would sort "args" and "cwd"
    // before it.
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
    // dump quotes and escapes the message, so a newline inside it cannot end the line early.
    return "{\"err\":" + dump(json(std::string(message))) + "}\n";
}

namespace {

// One line, in a buffer of exactly its size: the host counts what its queues hold.
std::string line_of(std::initializer_list<std::string_view> pieces) {
    // Summing the sizes first lets the line be allocated once, without growth that would leave
    // spare room.
    std::size_t size = 0;
    for (auto piece : pieces) size += piece.size();
    std::string line;
    line.reserve(size);
    for (auto piece : pieces) line += piece;
    return line;
}

}  // namespace

std::string reply_line(const RequestId& id, const ReplyValue& value) {
    // Id 7 with an ok value of true gives {"id":7,"ok":true}. The id must not be empty here, as
    // there is no form without one, unlike in error_line.
    return with_value({"{\"id\":", id.text(), value.ok ? ",\"ok\":" : ",\"err\":"}, value.value, "}\n");
}

std::string error_line(const RequestId& id, std::string_view message) {
    const std::string text = dump(json(std::string(message)));
    if (id.empty()) return line_of({"{\"err\":", text, "}\n"});
    return line_of({"{\"id\":", id.text(), ",\"err\":", text, "}\n"});
}

std::string event_line(std::string_view event, const nlohmann::ordered_json& payload) {
    // The strings dump returns live until the end of this full expression, so the views to them
    // stay valid while line_of copies.
    return line_of({"{\"event\":", dump(json(std::string(event))), ",\"payload\":", dump(payload), "}\n"});
}

std::optional<Bytes> base64_decode(std::string_view text) {
    // Padded base64 comes in groups of four characters. The characters are checked below because
    // EVP_DecodeBlock itself tolerates whitespace around the text.
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // '=' only as the last one or two characters.
        bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alphabet && !padding) return std::nullopt;
    }
    // Each group of four gives three bytes, the most EVP_DecodeBlock writes: 8 characters need 6.
    Bytes out(text.size() / 4 * 3);
    if (text.empty()) return out;
    int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    std::size_t padding = 0;
    // "TQ==" decodes to 3 bytes, of which 2 are padding, leaving the single byte "M".
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

std::string base64_encode(const Bytes& bytes) {
    // Every started group of three bytes takes four characters, plus one for the NUL that
    // EVP_EncodeBlock adds: 4 bytes need 8 + 1. Its return value leaves out the NUL, so the resize
    // drops it, and empty input gives "".
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace kelo::framework::ipc
