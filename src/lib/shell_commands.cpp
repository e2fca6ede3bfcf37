#include "lib/command_sets.hpp"

#include "commands/settings.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_shell_commands(Registry& registry) {
    registry.add("get_platform_capabilities", MainBody([](const framework::App&, const Args&) -> Outcome {
        return commands::settings::get_platform_capabilities().to_json();
    }));
    registry.add("check_api_key", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        co_return nlohmann::ordered_json(commands::settings::check_api_key());
    }));
}

}  // namespace kelo::lib
