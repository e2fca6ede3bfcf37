// What an App handle points at: the application's state, its windows and its event loop with
// the IPC host. Every public call is thread-safe; the lock is held only for short copies and
// never across I/O or a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "framework/ipc_host.hpp"
#include "framework/single_instance.hpp"

namespace kelo::framework {

// The log target of the application's own lines: its start, its windows, its commands.
inline constexpr std::string_view kAppLogTarget = "framework::app";

using InvokeHandler = std::function<bool(const App&, Invocation&&)>;
using SecondInstanceCallback = std::function<void(App, std::vector<std::string>, std::string)>;

struct AppSettings {
    std::string identifier;
    std::string product_name;
    UpdaterConfig updater;
    std::vector<std::string> services;
    InvokeHandler invoke_handler;
    SecondInstanceCallback on_second_instance;  // empty without the single-instance service
};

enum class WindowOp { Show, Hide, Minimize, Unminimize, Maximize, Focus };

class AppInner : public std::enable_shared_from_this<AppInner> {
public:
    explicit AppInner(AppSettings settings);
    ~AppInner();
    AppInner(const AppInner&) = delete;
    AppInner& operator=(const AppInner&) = delete;

    // Wiring done once by the builder, before the App is handed out.
    HostCallbacks host_callbacks();
    void attach(std::unique_ptr<IpcHost> host, InstanceLock lock);

    bool manage(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> state(std::type_index type) const;

    support::Result<void, std::string> create_window(WindowConfig config);
    support::Result<void, std::string> window_op(std::string_view label, WindowOp op);
    support::Result<void, std::string> close_window(std::string_view label);
    void close_all_windows();
    bool has_window(std::string_view label) const;
    std::optional<WindowState> window_state(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) const;

    std::optional<Monitor> primary_monitor() const;
    void set_primary_monitor(std::optional<Monitor> monitor);
    std::filesystem::path app_data_dir() const;
    const UpdaterConfig& updater() const { return settings_.updater; }
    const std::vector<std::string>& services() const { return settings_.services; }
    const std::string& identifier() const { return settings_.identifier; }
    const std::string& product_name() const { return settings_.product_name; }

    void post(std::function<void()> fn) const;
    void free_off_loop(std::shared_ptr<void> doomed) const;
    void exit() const;
    int run();

private:
    struct OpenWindow {
        std::uint64_t id = 0;
        WindowState state;
    };

    void dispatch(Invocation&& invocation);
    support::Result<std::uint64_t, std::string> attach_webview(const std::string& label);
    void webview_gone(std::uint64_t window_id);
    void second_instance(std::vector<std::string> args, std::string cwd);
    void after_closing(const std::vector<std::uint64_t>& window_ids, bool none_left);

    const AppSettings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
    std::map<std::string, OpenWindow, std::less<>> windows_;
    std::uint64_t next_window_id_ = 1;
    std::optional<Monitor> monitor_ = Monitor{1920, 1080, 1.0};
    std::atomic<bool> ran_{false};
    InstanceLock lock_;
    std::unique_ptr<IpcHost> host_;  // after lock_: the socket goes before the lock is released
};

}  // namespace kelo::framework
