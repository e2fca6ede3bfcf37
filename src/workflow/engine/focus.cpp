// The focus step: brings Exact to the front before a run's first node and after a Prompt's answer.

#include <chrono>

#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "system/window.hpp"
#include "workflow/engine/engine.hpp"
#include "workflow/engine/log_target.hpp"

namespace kelo::workflow::engine {

void focus_target_window(platform::Hwnd main_window) {
    platform::Hwnd target = main_window;
    // The main window is maximized, while a popup gets restore instead, so that a dialog is not
    // blown up to full screen.
    auto command = platform::ShowCommand::maximize;
    if (const auto popup = system::window::active_popup(main_window)) {
        log::debug(kTarget, "[Focus] Found active popup {} owned by main {}, focusing popup", *popup, main_window);
        target = *popup;
        command = platform::ShowCommand::restore;
    } else {
        log::debug(kTarget, "[Focus] No active popup, maximizing main window {}", main_window);
    }

    // The else branch also covers a hidden main window with no popup: target is then main_window
    // already, and it is shown maximized.
    if (system::window::is_visible(target)) {
        system::window::show_window(target, command);
        // Windows may refuse a foreground change, so the result is only logged and the caller is
        // not told.
        const bool fronted = system::window::set_foreground(target);
        log::debug(kTarget, "[Focus] SetForegroundWindow({}) returned: {}", target, fronted);
    } else {
        log::debug(kTarget, "[Focus] Popup not visible, falling back to main window");
        system::window::show_window(main_window, platform::ShowCommand::maximize);
        const bool fronted = system::window::set_foreground(main_window);
        log::debug(kTarget, "[Focus] SetForegroundWindow({}) returned: {}", main_window, fronted);
    }

    // This blocks the calling thread, which is why run_prompt hands the function to the blocking
    // pool.
    runtime::clock().sleep_blocking(std::chrono::milliseconds(200));
    // Read after the wait, so the log shows which window really ended up in front.
    log::debug(kTarget, "[Focus] After focus attempt, foreground window = {}", system::window::foreground_window());
}

}  // namespace kelo::workflow::engine
