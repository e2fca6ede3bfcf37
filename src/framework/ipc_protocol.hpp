// The IPC wire protocol between the host and its clients (web views, tools such as kelo-ipc,
// and a second launch handing over to the running instance).
//
// Transport: a Unix stream socket in a private folder (see ipc_paths.hpp). Every message is one
// JSON object on one line, UTF-8, ended by "\n" (a "\r" before it is ignored, empty lines are
// skipped). A line may hold at most 16 MiB; a longer one is refused and the connection closed.
//
// 1. The client's first line says what the connection is:
//      {"hello":"webview","label":"main"}      the web view of the window "main"
//      {"hello":"tool"}                        a tool client (scripts, kelo-ipc)
//      {"hello":"handover","args":[...],"cwd":"..."}   a second launch handing over
//    The host answers {"hello":"ok"}, or {"err":"text"} and closes. A handover connection is
//    closed by the host right after its {"hello":"ok"}.
//
// 2. Requests (web views and tools):
//      {"id":<number or string>,"cmd":"name","args":{...}}     named arguments ("args" may be
//                                                             left out: an empty object)
//      {"id":<number or string>,"cmd":"name","bytes":"<base64>"}   a raw bytes payload
//    Each request gets exactly one reply, in the order the commands finish (not necessarily the
//    order they were sent): {"id":<same id>,"ok":<value>} or {"id":<same id>,"err":"text"}.
//    A number id comes back exactly as it was written ("-0", "1.50", one beyond 64 bits or
//    beyond the range of a double). A reply too large for the client's unread-output limit is
//    answered {"id":…,"err":"reply too large: …"}.
//    An unknown command is answered {"id":…,"err":"Command NAME not found"}. A line that is not
//    a well-formed request is answered with {"id":…,"err":"invalid request: …"}, under its id
//    whenever the id was read before what was wrong (a byte that is not UTF-8 after it, say), and
//    without "id" when none could be told, as for a request with more than one "id" key. A
//    request with more than one "cmd", "args" or "bytes" key runs nothing: it is refused
//    ("invalid request: more than one `cmd` field"), under its id. In strings, the escape of
//    half a surrogate pair ("\ud800" alone, or a low half first) reads as U+FFFD.
//
// 3. Events, host to client, at any time after the hello:
//      {"event":"name","payload":<value>}
//    Events emitted for one window go to that window's web view and to every tool client;
//    events for all go to every web view and every tool client.
//
// When a web view's connection ends, its window closes; a tool client's end closes nothing.
// A tool client that half-closes its side still receives the replies to what it sent.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/invocation.hpp"
#include "support/result.hpp"

namespace kelo::framework::ipc {

inline constexpr std::size_t kMaxLineBytes = std::size_t{16} * 1024 * 1024;
// Deeper requests are refused before parsing so that no later recursive walk can overflow.
inline constexpr int kMaxNesting = 512;

struct Hello {
    enum class Kind { WebView, Tool, Handover };
    Kind kind = Kind::Tool;
    std::string label;              // WebView
    std::vector<std::string> args;  // Handover
    std::string cwd;                // Handover
};

// A request's id as the client wrote it: its JSON text, so that a number the JSON reader cannot
// hold exactly (-0, past 64 bits, written with more digits than a double keeps, or beyond its
// range) goes back unchanged. Empty: the request had no readable id.
class RequestId {
public:
    RequestId() = default;
    // From a parsed value (written in its shortest form); null gives the empty id.
    template <class T>
        requires std::constructible_from<nlohmann::json, T>
    explicit RequestId(T&& value) : RequestId(from_value(nlohmann::json(std::forward<T>(value)))) {}

    static RequestId written_as(std::string json_text);

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    nlohmann::json value() const;  // the id read back (a number past 64 bits as a double)
    bool operator==(const RequestId& other) const = default;

private:
    static RequestId from_value(const nlohmann::json& value);
    std::string text_;
};

struct Request {
    RequestId id;  // a number or a string
    std::string cmd;
    InvokeBody body = nlohmann::json::object();
};

struct RequestError {
    RequestId id;  // empty when the line had no readable id
    std::string message;
};

// Each may run on any thread. When `abandon` becomes true a parse under way stops soon, failing.
// `footprint`, when given, is kept up to date as the document is built with what it takes in
// memory, as far as its values tell (their slots, the blocks of strings, containers and members,
// arrays' spare room), so that another thread can read it while the parse goes on; at the end it
// holds what the document took. A document of small numbers takes 8 or more times its text.
support::Result<Hello, std::string> parse_hello(std::string_view line, const std::atomic<bool>* abandon = nullptr,
                                                std::atomic<std::size_t>* footprint = nullptr);
support::Result<Request, RequestError> parse_request(std::string_view line, const std::atomic<bool>* abandon = nullptr,
                                                     std::atomic<std::size_t>* footprint = nullptr);

// Each returns one complete line, "\n" included.
std::string hello_line(const Hello& hello);
std::string hello_ok_line();
std::string hello_error_line(std::string_view message);
std::string reply_line(const RequestId& id, const ReplyValue& value);
std::string error_line(const RequestId& id, std::string_view message);  // id may be empty
std::string event_line(std::string_view event, const nlohmann::ordered_json& payload);

// Compact JSON that never throws: invalid UTF-8 in strings is replaced with U+FFFD.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

// Standard base64 with padding. Decoding refuses anything else (no whitespace, no URL alphabet).
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64_encode(const Bytes& bytes);

}  // namespace kelo::framework::ipc
