// The IPC host's first line (hello) and request lines.
//
// Properties: an accepted line is one JSON object and nothing after it; an accepted request
// carries the id, cmd and body the object holds; the request written again reads back the
// same, and the reply to it carries its id; a refused request names only an id the line holds
// (the object's own, when the line is one JSON object). Half a surrogate pair in a string reads
// as U+FFFD: the checks compare with the line in which each such escape is written \uFFFD. An
// accepted hello written by hello_line reads back the same.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "framework/ipc_protocol.hpp"

namespace {

namespace ipc = kelo::framework::ipc;
using kelo::framework::Bytes;
using kelo::framework::ReplyValue;
using nlohmann::json;

std::string request_text(const ipc::Request& request) {
    std::string line = "{\"id\":" + request.id.text() + ",\"cmd\":" + ipc::dump(json(request.cmd));
    if (const auto* bytes = std::get_if<Bytes>(&request.body)) {
        line += ",\"bytes\":" + ipc::dump(json(ipc::base64_encode(*bytes)));
    } else {
        line += ",\"args\":" + ipc::dump(std::get<json>(request.body));
    }
    return line + "}";
}

// A number id past the double range (1e400, a 400-digit integer) is served and echoed as written,
// though the general reader refuses the line: the line with that id written as 0 must then read,
// as the host reads it (its request reader, which also takes half a surrogate pair), as one
// whose id is 0, and be taken or refused alike. Empty when the id is readable, or when the line
// was refused before its id could be read (the refusal's own checks then apply).
std::string with_plain_id(std::string_view line, const ipc::RequestId& id, bool accepted) {
    if (id.empty() || kelo::fuzz::is_one_json_value(id.text())) return {};
    for (auto at = line.find(id.text()); at != std::string_view::npos; at = line.find(id.text(), at + 1)) {
        std::string candidate = std::string(line.substr(0, at)) + "0" + std::string(line.substr(at + id.text().size()));
        const auto read = ipc::parse_request(candidate);
        if ((read ? read->id : read.error().id).text() == "0") return candidate;
    }
    KELO_FUZZ_CHECK(!accepted, "an accepted id past the double range is a number of the line: " + id.text());
    return {};
}

void check_request(std::string_view line) {
    auto request = ipc::parse_request(line);
    const std::string readable = kelo::fuzz::with_lone_surrogates_replaced(line);
    const ipc::RequestId& id = request ? request->id : request.error().id;
    if (const std::string plain = with_plain_id(line, id, request.ok()); !plain.empty()) {
        auto other = ipc::parse_request(plain);
        KELO_FUZZ_CHECK(other.ok() == request.ok(), "a line with a number id past the double range is taken or refused as with 0");
        if (request) {
            KELO_FUZZ_CHECK(other->cmd == request->cmd && other->body == request->body, "and reads the same");
            return;
        }
    }
    if (!request) {
        const auto& error = request.error();
        KELO_FUZZ_CHECK(error.message.rfind("invalid request: ", 0) == 0, "a refusal is worded as one: " + error.message);
        if (!error.id.empty()) {
            // The id was read before what is wrong with the line: a number as the line writes it
            // (a string may be written with escapes).
            KELO_FUZZ_CHECK(error.id.value().is_string() || line.find(error.id.text()) != std::string_view::npos,
                            "a refusal names an id the line holds");
            if (kelo::fuzz::is_one_json_value(readable)) {
                const json object = json::parse(readable);
                KELO_FUZZ_CHECK(object.contains("id") && object["id"] == error.id.value(), "a refusal names the line's own id");
            }
        }
        return;
    }
    KELO_FUZZ_CHECK(kelo::fuzz::is_one_json_value(readable), "an accepted request line is one JSON value");
    KELO_FUZZ_CHECK(!ipc::parse_request(kelo::fuzz::with_trailing_junk(line)), "text after the object is refused");

    const json object = json::parse(readable);
    KELO_FUZZ_CHECK(object.is_object(), "an accepted request is an object");
    KELO_FUZZ_CHECK(request->id.value() == object.at("id") && (request->id.value().is_number() || request->id.value().is_string()),
                    "the id is the line's id");
    KELO_FUZZ_CHECK(object.at("cmd").is_string() && request->cmd == object.at("cmd").get<std::string>(),
                    "the cmd is the line's cmd");
    if (object.contains("bytes")) {
        const auto* bytes = std::get_if<Bytes>(&request->body);
        KELO_FUZZ_CHECK(bytes != nullptr, "a bytes payload gives bytes");
        KELO_FUZZ_CHECK(ipc::base64_decode(ipc::base64_encode(*bytes)) == *bytes, "the payload survives base64");
    } else {
        const auto* args = std::get_if<json>(&request->body);
        KELO_FUZZ_CHECK(args != nullptr && args->is_object(), "named arguments are an object");
        const bool given = object.contains("args") && !object["args"].is_null();
        KELO_FUZZ_CHECK(*args == (given ? object["args"] : json::object()), "the arguments are the line's args");
    }

    const std::string again = request_text(*request);
    auto back = ipc::parse_request(again);
    KELO_FUZZ_CHECK(back.ok(), "the request written again reads back: " + again);
    KELO_FUZZ_CHECK(back->id == request->id && back->cmd == request->cmd && back->body == request->body,
                    "the request written again reads back the same: " + again);

    const std::string reply = ipc::reply_line(request->id, ReplyValue{true, nullptr});
    KELO_FUZZ_CHECK(reply.find('\n') == reply.size() - 1, "a reply is one line");
    const json reply_object = json::parse(reply);
    KELO_FUZZ_CHECK(reply_object.at("id") == request->id.value(), "the reply carries the request's id: " + reply);
}

bool same_hello(const ipc::Hello& a, const ipc::Hello& b) {
    return a.kind == b.kind && a.label == b.label && a.args == b.args && a.cwd == b.cwd;
}

void check_hello(std::string_view line) {
    auto hello = ipc::parse_hello(line);
    if (!hello) {
        KELO_FUZZ_CHECK(hello.error().rfind("invalid hello: ", 0) == 0, "a refusal is worded as one: " + hello.error());
        return;
    }
    KELO_FUZZ_CHECK(kelo::fuzz::is_one_json_value(kelo::fuzz::with_lone_surrogates_replaced(line)), "an accepted hello is one JSON value");
    KELO_FUZZ_CHECK(!ipc::parse_hello(kelo::fuzz::with_trailing_junk(line)), "text after the hello is refused");
    KELO_FUZZ_CHECK(hello->kind != ipc::Hello::Kind::WebView || !hello->label.empty(), "a web view names its window");

    const std::string written = ipc::hello_line(*hello);
    KELO_FUZZ_CHECK(written.find('\n') == written.size() - 1, "a hello line is one line");
    auto back = ipc::parse_hello(std::string_view(written).substr(0, written.size() - 1));
    KELO_FUZZ_CHECK(back && same_hello(*back, *hello), "the written hello reads back the same: " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = kelo::fuzz::as_text(data, size);
    check_request(line);
    check_hello(line);
    return 0;
}
