/*
 * Keeps the application's shared state: managed objects by type, open windows by label and the
 * monitor, all guarded by mutex_. The IPC host does the actual sending and looping; it reaches
 * back through the callbacks from host_callbacks, which dispatch commands, tie web views to window
 * ids and report web views that have gone. attach must hand over the host before run, which
 * otherwise returns at once. Closing the last window, by whichever path, asks the host to stop,
 * and that ends run. The mutex is released before the host is called.
 */
#include "framework/app_inner.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "framework/ipc_protocol.hpp"
#include "framework/log_text.hpp"
#include "log/log.hpp"
#include "support/own_file.hpp"
#include "support/text.hpp"
#include "support/user_folders.hpp"

namespace kelo::framework {
namespace {

constexpr std::string_view kWindowNotFound = "window not found";

}  // namespace

AppInner::AppInner(AppSettings settings) : settings_(std::move(settings)) {}

AppInner::~AppInner() {
    // The host goes first, since its callbacks hold a plain `this` and use the members below it.
    // The instance lock is held until the host is gone.
    host_.reset();
    lock_.release();
}

HostCallbacks AppInner::host_callbacks() {
    // The host lives inside this object, so plain `this` outlives every callback.
    HostCallbacks callbacks;
    callbacks.invoke = [this](Invocation&& invocation) { dispatch(std::move(invocation)); };
    callbacks.attach_webview = [this](const std::string& label) { return attach_webview(label); };
    callbacks.webview_gone = [this](std::uint64_t window_id) { webview_gone(window_id); };
    // Without a handler the callback stays unset, so the host can tell that there is nobody to
    // hand over to.
    if (settings_.on_second_instance) {
        callbacks.handover = [this](std::vector<std::string> args, std::string cwd) {
            second_instance(std::move(args), std::move(cwd));
        };
    }
    // exit() is needed as well: with no window open, close_all_windows returns without asking the
    // host to stop.
    callbacks.stop_signal = [this](int) {
        close_all_windows();
        exit();
    };
    return callbacks;
}

// Until this call host_ is null: events and posted functions are dropped, and closing a window
// changes only the table.
void AppInner::attach(std::unique_ptr<IpcHost> host, InstanceLock lock) {
    lock_ = std::move(lock);
    host_ = std::move(host);
}

bool AppInner::manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone, so the first object of a type stays and the caller
    // gets false.
    return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppInner::state(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto found = state_.find(type);
    return found == state_.end() ? nullptr : found->second;
}

support::Result<void, std::string> AppInner::create_window(WindowConfig config) {
    // webview_gone takes an empty label to mean "no such window", so no window may carry one.
    if (config.label.empty()) return support::err(std::string("a window label must not be empty"));
    std::string label = config.label;
    {
        std::lock_guard lock(mutex_);
        if (windows_.count(label) != 0) return support::err(fmt::format("a window with label `{}` already exists", label));
        OpenWindow window;
        // Ids are not reused. A late notice about a closed window's web view therefore cannot hit
        // a new window opened under the same label.
        window.id = next_window_id_++;
        window.state.visible = config.visible;
        // A window created hidden does not start with the focus, whatever its config asks.
        window.state.focused = config.focused && config.visible;
        window.state.config = std::move(config);
        if (window.state.focused) {
            for (auto& [other_label, other] : windows_) other.state.focused = false;
        }
        windows_.emplace(label, std::move(window));
    }
    // The host is not told here; a web view joins later through attach_webview, by label.
    log::debug(kAppLogTarget, "Window `{}` opened", label);
    return {};
}

support::Result<void, std::string> AppInner::window_op(std::string_view label, WindowOp op) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return support::err(std::string(kWindowNotFound));
    WindowState& state = found->second.state;
    switch (op) {
        case WindowOp::Show:
            // Showing a window does not focus it; that takes a separate Focus.
            state.visible = true;
            break;
        case WindowOp::Hide:
            state.visible = false;
            state.focused = false;
            break;
        case WindowOp::Minimize:
            state.minimized = true;
            state.focused = false;
            break;
        case WindowOp::Unminimize:
            state.minimized = false;
            break;
        case WindowOp::Maximize:
            // Maximizing also brings a minimized window back, while Unminimize leaves the
            // maximized flag as it was.
            state.maximized = true;
            state.minimized = false;
            break;
        case WindowOp::Focus:
            // This clears the target window too, so its own flag must be set afterwards.
            for (auto& [other_label, other] : windows_) other.state.focused = false;
            state.focused = true;
            break;
    }
    return {};
}

support::Result<void, std::string> AppInner::close_window(std::string_view label) {
    std::uint64_t id = 0;
    bool none_left = false;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) return support::err(std::string(kWindowNotFound));
        // Read before the erase, which makes `found` invalid.
        id = found->second.id;
        windows_.erase(found);
        none_left = windows_.empty();
    }
    log::debug(kAppLogTarget, "Window `{}` closed", label);
    // Called with mutex_ released, so a host callback that takes it, such as webview_gone, cannot
    // find it held by this thread.
    after_closing({id}, none_left);
    return {};
}

void AppInner::close_all_windows() {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, window] : windows_) ids.push_back(window.id);
        windows_.clear();
    }
    // With no window open nothing happens, not even a stop request.
    if (!ids.empty()) after_closing(ids, true);
}

void AppInner::after_closing(const std::vector<std::uint64_t>& window_ids, bool none_left) {
    if (!host_) return;
    // The web views are closed before the stop is requested.
    for (auto id : window_ids) host_->close_webview(id);
    if (none_left) host_->request_stop();
}

bool AppInner::has_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

std::optional<WindowState> AppInner::window_state(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    return found->second.state;
}

std::vector<std::string> AppInner::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
}

void AppInner::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    if (host_) host_->broadcast(ipc::event_line(event, payload));
}

void AppInner::emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) const {
    std::uint64_t id = 0;  // no window: the event still reaches the tool clients
    {
        // The lock covers just the lookup; building the line and sending it need no window state.
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        if (found != windows_.end()) id = found->second.id;
    }
    if (host_) host_->send_to_window(id, ipc::event_line(event, payload));
}

std::optional<Monitor> AppInner::primary_monitor() const {
    std::lock_guard lock(mutex_);
    return monitor_;
}

void AppInner::set_primary_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
}

std::filesystem::path AppInner::app_data_dir() const {
    auto folder = support::user_data_folder() / settings_.identifier;
    // A failure is only logged and the path is returned all the same, so a caller meets the error
    // when it first uses the folder.
    if (auto created = support::create_private_folders(folder); !created) {
        log::warn(kAppLogTarget, "Cannot create the app data folder {}: {}", folder.string(), created.error().message());
    }
    return folder;
}

void AppInner::post(std::function<void()> fn) const {
    if (host_) host_->post(std::move(fn));
}

void AppInner::free_off_loop(std::shared_ptr<void> doomed) const {
    if (host_) host_->free_off_loop(std::move(doomed));
}

void AppInner::exit() const {
    if (host_) host_->request_stop();
}

int AppInner::run() {
    // exchange marks the run as taken in one step, so of two callers only one enters the loop. A
    // call without a host uses up the run too.
    if (ran_.exchange(true) || !host_) return 0;
    host_->run();
    // Released as soon as the loop ends, because App handles may keep this object alive long
    // after.
    lock_.release();
    return 0;
}

void AppInner::dispatch(Invocation&& invocation) {
    // The reply and the name are copied because the invocation is handed to the handler, yet both
    // are needed afterwards.
    Reply reply = invocation.reply;
    std::string cmd = invocation.cmd;
    bool handled = false;
    if (settings_.invoke_handler) {
        try {
            // shared_from_this needs this object to be owned by a shared_ptr; otherwise it throws.
            handled = settings_.invoke_handler(App(shared_from_this()), std::move(invocation));
        } catch (const std::exception& e) {
            log::error(kAppLogTarget, "Command {} threw: {}", loggable(cmd), loggable(e.what()));
            reply.reject(fmt::format("command {} failed: {}", support::cut_value(cmd), e.what()));
        }
    }
    // After a throw `handled` is still false; answered() keeps a command that already has its
    // reply from being rejected again as unknown.
    if (!handled && !reply.answered()) reply.reject("Command " + support::cut_value(cmd) + " not found");
    // Whatever the handler left of the request (all of it, for a name it does not know) is freed
    // off the loop, after the answer: its document can take seconds to free.
    if (invocation.held) {
        // The request counts as in hand until its document is freed: `held` goes last.
        struct Leftover {
            // Members are destroyed in reverse order of declaration, so this one must stay first
            // to be freed last.
            std::shared_ptr<const void> held;
            Invocation invocation;
        };
        // Braces evaluate from left to right: `held` is taken out before the rest of the
        // invocation is moved.
        free_off_loop(std::make_shared<Leftover>(Leftover{std::move(invocation.held), std::move(invocation)}));
    }
}

support::Result<std::uint64_t, std::string> AppInner::attach_webview(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return support::err(std::string(kWindowNotFound));
    // The host passes this id back in webview_gone, and close_webview takes it too.
    return found->second.id;
}

void AppInner::webview_gone(std::uint64_t window_id) {
    std::string label;
    bool none_left = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            // The table is keyed by label, so an id has to be searched for.
            if (it->second.id != window_id) continue;
            label = it->first;
            windows_.erase(it);
            none_left = windows_.empty();
            // The erase has made `it` invalid, so the loop must not advance it.
            break;
        }
    }
    // Not found: the window closed first (which is what ended its web view).
    if (label.empty()) return;
    log::info(kAppLogTarget, "The web view of window `{}` has gone: closing the window", label);
    // The window is already out of the table, so the shared closing step is called directly;
    // close_window would find nothing under this label.
    after_closing({window_id}, none_left);
}

void AppInner::second_instance(std::vector<std::string> args, std::string cwd) {
    if (!settings_.on_second_instance) return;
    // An exception is logged here and does not travel on into the host that made the call.
    try {
        settings_.on_second_instance(App(shared_from_this()), std::move(args), std::move(cwd));
    } catch (const std::exception& e) {
        log::error(kAppLogTarget, "The second-instance callback threw: {}", e.what());
    }
}

}  // namespace kelo::framework
