/*
 * Offers the window list and the capture of one window as commands. Both await a function in
 * commands::window and convert its result to JSON, and a failure becomes the command's error.
 */
#include "commands/window.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_window_commands(Registry& registry) {
    registry.add("get_windows", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(windows, co_await commands::window::get_windows());
        // Made an array explicitly: a default JSON value would answer null when there are no
        // windows.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& info : windows) list.push_back(info.to_json());
        co_return list;
    }));
    registry.add("capture_window_screenshot", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        KELO_CO_TRY(hwnd, args.i64("hwnd"));
        KELO_CO_TRY(shot, co_await commands::window::capture_window_screenshot(hwnd));
        co_return shot.to_json();
    }));
}

}  // namespace kelo::lib
