// One IPC invocation from a web view or a tool client: a command name, its arguments and a
// reply that accepts exactly one answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelo::framework {

// The arguments: a JSON object of named arguments, or a raw bytes payload.
using Bytes = std::vector<std::uint8_t>;
using InvokeBody = std::variant<nlohmann::json, Bytes>;

struct ReplyValue {
    bool ok;
    // The result when ok, the error text (a JSON string) otherwise. Ordered: records keep
    // their declared key order on the wire.
    nlohmann::ordered_json value;
};

// Thread-safe and single-shot: the first resolve/reject wins, later ones are ignored. A reply
// whose client has gone is dropped. Destroying an unanswered Reply sends nothing.
class Reply {
public:
    using Sink = std::function<void(ReplyValue)>;
    Reply() = default;
    explicit Reply(Sink sink);

    void resolve(nlohmann::ordered_json value) const;
    void reject(std::string text) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string cmd;
    InvokeBody body = nlohmann::json::object();
    Reply reply;
    // Kept with the body: the IPC host counts the request's text as in hand until this goes, so
    // whoever keeps the body drops it once the arguments are decoded.
    std::shared_ptr<const void> held{};
};

}  // namespace kelo::framework
