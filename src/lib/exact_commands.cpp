#include "commands/exact.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_exact_commands(Registry& registry) {
    registry.add("wait_for_exact_pms", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        auto timeout_secs = args.u64("timeoutSecs");
        if (!timeout_secs) co_return support::err(std::move(timeout_secs).error());
        auto found = co_await commands::exact::wait_for_exact_pms(*timeout_secs);
        if (!found) co_return support::err(std::move(found).error());
        co_return found->to_json();
    }));
    registry.add("connect_to_exact", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        auto connected = commands::exact::connect_to_exact();
        if (!connected) co_return support::err(std::move(connected).error());
        co_return connected->to_json();
    }));
    registry.add("check_exact_status", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return commands::exact::check_exact_status().to_json();
    }));
}

}  // namespace kelo::lib
