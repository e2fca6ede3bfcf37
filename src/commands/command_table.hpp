// The IPC command table and registry: the 42 command names the web interface may call, where
// each runs (inside the dispatch on the main thread, or as a task on the asynchronous runtime),
// and the bodies registered for them. A runtime body decodes its arguments before it first
// waits: the request's document is dropped then. A name whose body is not registered is not recognised, so
// the framework answers it with "Command NAME not found".
//
// Each command family of this folder registers its own bodies, with the decoding of their
// arguments next to them (window.hpp: register_window_commands, and so on); start-up assembles
// the registry of the build from those (lib/all_commands.hpp).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "commands/args.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::commands {

enum class RunsOn { Main, Runtime };

struct CommandInfo {
    std::string_view name;
    RunsOn runs_on;
};

// Every command of the program, in the order of the reference table.
extern const std::array<CommandInfo, 42> kCommands;

// A body's outcome: the reply value, or the one error text the web interface receives.
using Outcome = support::Result<nlohmann::ordered_json, std::string>;

using MainBody = std::function<Outcome(const framework::App&, const Args&)>;
// Called at dispatch, in the order the requests arrived; the task it returns then runs on the
// runtime. A coroutine body does nothing before the runtime runs it; a plain function that
// returns a task may first read, at arrival, what its command must see in that order (the
// agent's task run reads the stop signal so).
using RuntimeBody = std::function<runtime::Task<Outcome>(framework::App, Args)>;

class Registry {
public:
    // Registers the body of a command of the table; the name must be in the table with the
    // matching thread (a mismatch is a programming error and aborts).
    void add(std::string_view name, MainBody body);
    void add(std::string_view name, RuntimeBody body);

    bool contains(std::string_view name) const { return entries_.contains(name); }

    // Dispatches one invocation: returns false, sending nothing, for a name that is not
    // registered; otherwise the invocation gets exactly one reply (a runtime command replies
    // when its task finishes).
    bool invoke(const framework::App& app, framework::Invocation&& invocation, runtime::Runtime& rt) const;

private:
    struct Entry {
        RunsOn runs_on;
        MainBody main;
        RuntimeBody task;
    };
    std::unordered_map<std::string_view, Entry> entries_;
};

// The managed state of type T that a body works on. The state is registered at start-up; a
// build without it answers instead of crashing.
template <class T>
support::Result<std::shared_ptr<T>, std::string> managed_state(const framework::App& app, const Args& args) {
    if (auto state = app.state<T>()) return state;
    return support::err("state not managed for field `state` on command `" + args.command() + "`");
}

}  // namespace kelo::commands
