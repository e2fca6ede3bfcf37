#include "commands/window.hpp"
#include "lib/command_sets.hpp"
#include "lib/registry.hpp"

namespace kelo::lib {

void register_window_commands(Registry& registry) {
    registry.add("get_windows", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
        auto windows = co_await commands::window::get_windows();
        if (!windows) co_return support::err(std::move(windows).error());
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& info : *windows) list.push_back(info.to_json());
        co_return list;
    }));
    registry.add("capture_window_screenshot", RuntimeBody([](framework::App, Args args) -> runtime::Task<Outcome> {
        auto hwnd = args.i64("hwnd");
        if (!hwnd) co_return support::err(std::move(hwnd).error());
        auto shot = co_await commands::window::capture_window_screenshot(*hwnd);
        if (!shot) co_return support::err(std::move(shot).error());
        co_return shot->to_json();
    }));
}

}  // namespace kelo::lib
