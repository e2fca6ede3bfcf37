#include "system/window.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/api.hpp"
#include "runtime/clock.hpp"
#include "support/numeric.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::system::window {

using error::AgentError;
using platform::Hwnd;
using support::err;

namespace {

constexpr std::string_view kTarget = "kelo_lib::system::window";
constexpr std::size_t kTitleUnits = 512;
constexpr std::size_t kClassNameUnits = 256;
constexpr std::string_view kDesktopWindowTitle = "Program Manager";
constexpr auto kPollInterval = std::chrono::milliseconds(250);

}  // namespace

std::string window_title(Hwnd window) {
    return support::utf16_to_utf8(platform::api().get_window_text(window, kTitleUnits));
}

std::optional<Hwnd> active_popup(Hwnd window) {
    const Hwnd popup = platform::api().get_last_active_popup(window);
    if (popup == platform::kNoWindow || popup == window) return std::nullopt;
    return popup;
}

std::optional<Hwnd> owner(Hwnd window) {
    const Hwnd owner_window = platform::api().get_owner(window);
    if (owner_window == platform::kNoWindow) return std::nullopt;
    return owner_window;
}

void focus_window(Hwnd window) {
    auto& os = platform::api();
    if (os.is_iconic(window)) os.show_window(window, platform::ShowCommand::restore);
    (void)os.bring_window_to_top(window);
    // Windows may keep another window in front; the caller is not told.
    (void)os.set_foreground_window(window);
    os.show_window(window, platform::ShowCommand::show);
    log::info(kTarget, "Focused window: HWND(0x{:x})", static_cast<std::uint64_t>(window));
}

void show_window(Hwnd window, platform::ShowCommand command) {
    // ShowWindow's answer says how the window was before, which no caller needs.
    (void)platform::api().show_window(window, command);
}

bool set_foreground(Hwnd window) { return platform::api().set_foreground_window(window); }

bool restore_to_foreground(Hwnd window) {
    show_window(window, platform::ShowCommand::restore);
    return set_foreground(window);
}

std::optional<platform::Rect> window_rect(Hwnd window) {
    auto rect = platform::api().get_window_rect(window);
    if (!rect) return std::nullopt;
    return *rect;
}

platform::Rect primary_screen_rect() {
    auto& os = platform::api();
    return platform::Rect{0, 0, os.get_system_metrics(platform::SystemMetric::cx_screen),
                          os.get_system_metrics(platform::SystemMetric::cy_screen)};
}

Hwnd top_level_window_at(std::int32_t x, std::int32_t y) {
    auto& os = platform::api();
    const Hwnd hit = os.window_from_point(platform::Point{x, y});
    if (hit == platform::kNoWindow) return platform::kNoWindow;
    return os.get_root_ancestor(hit);
}

bool belongs_to(Hwnd window, Hwnd target) {
    if (window == platform::kNoWindow || target == platform::kNoWindow) return false;
    auto& os = platform::api();
    const Hwnd root = os.get_root_ancestor(target);
    const Hwnd target_root = root != platform::kNoWindow ? root : target;
    // Owner chains are short; the bound only guards against a chain that changes under us.
    constexpr int kOwnerSteps = 64;
    Hwnd at = window;
    for (int step = 0; step < kOwnerSteps && at != platform::kNoWindow; ++step) {
        if (at == target_root || at == target) return true;
        at = os.get_owner(at);
    }
    return false;
}

std::optional<CoveringWindow> window_covering(Hwnd target, std::int32_t x, std::int32_t y) {
    const Hwnd at = top_level_window_at(x, y);
    if (belongs_to(at, target)) return std::nullopt;
    CoveringWindow covering{at, window_title(at)};
    if (covering.title.empty() && at != platform::kNoWindow) {
        covering.title = support::utf16_to_utf8(platform::api().get_class_name(at, kClassNameUnits));
    }
    return covering;
}

bool is_visible(Hwnd window) { return platform::api().is_window_visible(window); }

bool exists(Hwnd window) { return platform::api().is_window(window); }

Hwnd foreground_window() { return platform::api().get_foreground_window(); }

bool is_foreground(Hwnd window) {
    return window != platform::kNoWindow && platform::api().get_foreground_window() == window;
}

bool bring_to_foreground(Hwnd window) {
    focus_window(window);
    return is_foreground(window);
}

SystemResult<Hwnd> find_window_by_title(std::string_view title_part) {
    auto& os = platform::api();
    const std::string wanted = support::to_lower_full(title_part);
    for (const Hwnd window : os.enum_windows().value_or(std::vector<Hwnd>{})) {
        if (!os.is_window_visible(window)) continue;
        const std::string title = window_title(window);
        if (title.empty()) continue;
        if (support::to_lower_full(title).find(wanted) != std::string::npos) return window;
    }
    return err(AgentError::system(fmt::format("No window found containing: {}", title_part)));
}

SystemResult<Hwnd> focus_window_by_title(std::string_view title_part) {
    log::info(kTarget, "Focusing window containing: {}", title_part);
    KELO_TRY(window, find_window_by_title(title_part));
    focus_window(window);
    return window;
}

std::vector<WindowTitle> list_window_titles() {
    auto& os = platform::api();
    std::vector<WindowTitle> titles;
    for (const Hwnd window : os.enum_windows().value_or(std::vector<Hwnd>{})) {
        if (!os.is_window_visible(window)) continue;
        std::string title = window_title(window);
        if (title.empty() || title == kDesktopWindowTitle) continue;
        titles.push_back(WindowTitle{window, std::move(title)});
    }
    return titles;
}

runtime::Task<SystemResult<Hwnd>> wait_for_window(std::string title_part, std::uint64_t timeout_ms) {
    auto& clock = runtime::clock();
    const auto start = clock.now();
    const runtime::Duration timeout = runtime::saturating_duration<std::chrono::milliseconds>(timeout_ms);
    while (true) {
        auto found = find_window_by_title(title_part);
        if (found) co_return *found;
        if (clock.now() - start > timeout) {
            co_return err(AgentError::system(fmt::format("Timeout waiting for window: {}", title_part)));
        }
        co_await clock.sleep(kPollInterval);
    }
}

}  // namespace kelo::system::window
