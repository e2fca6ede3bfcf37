// The IPC command registry: the 42 command names the web interface may call, where each runs
// (inside the dispatch on the main thread, or as a task on the asynchronous runtime), and the
// bodies registered for them. A name whose body is not registered is not recognised, so the
// framework answers it with "Command NAME not found".
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "lib/args.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::lib {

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

// The registry with every body this build has.
const Registry& registry();

// The framework's IPC handler.
bool invoke_handler(const framework::App& app, framework::Invocation&& invocation);

}  // namespace kelo::lib
