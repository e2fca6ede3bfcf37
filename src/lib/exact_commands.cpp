/*
 * Registers the three exact commands, whose bodies decode what arguments they have, call
 * commands::exact and return the record as JSON.
 */
#include "commands/exact.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_exact_commands(Registry& registry) {
    // Only this body awaits its work; the other two call plain functions that run to completion
    // within the coroutine, without suspending it.
    registry.add("wait_for_exact_pms", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(timeout_secs, args.u64("timeoutSecs"));
        KELO_CO_TRY(found, co_await commands::exact::wait_for_exact_pms(timeout_secs));
        co_return found.to_json();
    }));
    registry.add("connect_to_exact", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(connected, commands::exact::connect_to_exact());
        co_return connected.to_json();
    }));
    registry.add("check_exact_status", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return commands::exact::check_exact_status().to_json();
    }));
}

}  // namespace kelo::lib
