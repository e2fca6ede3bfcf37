// Registries of a few command families, and one command through a registry without waiting:
// whether the registry knew the name, and the future of its reply.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "runtime/runtime.hpp"

namespace kelo::commands::testing {

// One registry per list of families, built on first use from their register functions:
//   family_registry<&window::register_window_commands>()
template <auto... Register>
const Registry& family_registry() {
    static const Registry registry = [] {
        Registry r;
        (Register(r), ...);
        return r;
    }();
    return registry;
}

struct Call {
    bool recognised = false;
    std::future<framework::ReplyValue> reply;
};

inline Call call(const Registry& reg, runtime::Runtime& rt, std::string cmd,
                 nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    Call c;
    c.reply = promise->get_future();
    framework::Invocation inv{std::move(cmd), framework::InvokeBody(std::move(args)),
                              framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
    c.recognised = reg.invoke(framework::App(nullptr), std::move(inv), rt);
    return c;
}

}  // namespace kelo::commands::testing
