// The application framework: a cheap App handle over managed state, windows by label, events
// to web views and the IPC host. The event loop runs on the thread that calls Builder::run and
// ends when the last window has closed.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelo::framework {

struct WindowConfig {
    std::string label;
    std::string url;      // relative address inside the app ("index.html", "index.html?overlay=true&...")
    std::string title;
    double width = 800;   // inner size, logical pixels
    double height = 600;
    std::optional<double> x;  // position, logical pixels
    std::optional<double> y;
    bool decorations = true;
    bool resizable = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool focused = true;
    bool visible = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool shadow = true;
    // The window's web view: a transparent background, and whether it takes the keyboard focus.
    bool webview_transparent = false;
    bool webview_focus = true;
};

// What a window currently is.
struct WindowState {
    WindowConfig config;
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
};

struct Monitor {
    std::uint32_t width = 0;   // physical pixels
    std::uint32_t height = 0;
    double scale_factor = 1.0;
};

struct UpdaterConfig {
    std::string endpoint;    // address of the "latest.json" manifest
    std::string public_key;  // minisign public key every package is checked against
    std::string install_mode = "passive";
};

class AppInner;

class Window;

class App {
public:
    explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

    // Managed state, one object per type. manage() returns false when the type is taken.
    template <class T>
    bool manage(std::shared_ptr<T> value) { return manage_any(typeid(T), std::move(value)); }
    template <class T>
    std::shared_ptr<T> state() const {
        auto p = state_any(typeid(T));
        return p ? std::static_pointer_cast<T>(p) : nullptr;
    }

    // Events: to every web view (and every tool client), or to one window's web view (and every
    // tool client). Queued to the event loop; they never block.
    support::Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    support::Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                               const nlohmann::ordered_json& payload) const;

    // Windows. Creating a label that is taken is refused with
    // "a window with label `X` already exists". Labels are listed in sorted order. The event
    // loop ends when the last open window has closed.
    support::Result<Window, std::string> create_window(WindowConfig config) const;
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // 1920 x 1080 at scale 1.0 unless set; nullopt: unknown.
    std::optional<Monitor> primary_monitor() const;
    void set_primary_monitor(std::optional<Monitor> monitor) const;

    // The application's data folder, created on first use: <identifier> in the user's data
    // folder (support::user_data_folder: APPDATA, else XDG_DATA_HOME, else HOME/.local/share,
    // an empty variable counting as unset).
    std::filesystem::path app_data_dir() const;
    const UpdaterConfig& updater() const;

    // The framework services in the order they were added ("single-instance", "fs", "opener",
    // "process", "updater").
    std::vector<std::string> services() const;
    const std::string& identifier() const;

    // Runs fn on the event loop's thread (queued until the loop runs; dropped after it ended).
    void run_on_main(std::function<void()> fn) const;
    // Destroys `doomed` (a request's arguments, say) on one of the IPC host's parse threads
    // rather than here: a document of millions of values takes seconds to free, and on the event
    // loop every client would wait for it. Without a host it goes here, and so do the arguments
    // of a request short enough to have been parsed on the event loop, given back during its
    // dispatch there (see IpcHost::free_off_loop).
    template <class T>
    void free_off_loop(T&& doomed) const {
        free_off_loop_any(std::make_shared<std::decay_t<T>>(std::forward<T>(doomed)));
    }
    // Asks the event loop to end (as when every window has closed).
    void exit() const;
    // Runs the event loop on the calling thread until it ends; returns the exit code (0).
    // A second call returns at once.
    int run() const;

    AppInner& inner() const { return *inner_; }

private:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    void free_off_loop_any(std::shared_ptr<void> doomed) const;
    std::shared_ptr<void> state_any(std::type_index type) const;

    std::shared_ptr<AppInner> inner_;
};

class Window {
public:
    Window(std::shared_ptr<AppInner> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }

    // Each fails with "window not found" once the window has closed.
    support::Result<void, std::string> show() const;
    support::Result<void, std::string> hide() const;
    support::Result<void, std::string> minimize() const;
    support::Result<void, std::string> unminimize() const;
    support::Result<void, std::string> maximize() const;
    support::Result<void, std::string> set_focus() const;
    support::Result<void, std::string> close() const;
    std::optional<WindowState> state() const;

private:
    std::shared_ptr<AppInner> app_;
    std::string label_;
};

}  // namespace kelo::framework
