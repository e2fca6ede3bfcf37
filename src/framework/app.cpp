/*
 * Forwards the calls on App and Window handles to the shared AppInner, which holds the state. Both
 * handles own a shared_ptr to it, so copies act on the same application and keep it alive. A
 * Window adds just a label, which is looked up again at each operation.
 */
#include "framework/app.hpp"

#include "framework/app_inner.hpp"

namespace kelo::framework {

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    return inner_->manage(type, std::move(value));
}

std::shared_ptr<void> App::state_any(std::type_index type) const { return inner_->state(type); }

support::Result<void, std::string> App::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    // The inner call reports nothing back, so this result is always a success; it does not tell
    // whether a web view received the event.
    inner_->emit(event, payload);
    return {};
}

support::Result<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                                const nlohmann::ordered_json& payload) const {
    inner_->emit_to(label, event, payload);
    return {};
}

support::Result<Window, std::string> App::create_window(WindowConfig config) const {
    // Copied first, because the config is moved away before the handle is made.
    std::string label = config.label;
    if (auto created = inner_->create_window(std::move(config)); !created) return support::err(std::move(created).error());
    return Window(inner_, std::move(label));
}

std::optional<Window> App::get_window(std::string_view label) const {
    if (!inner_->has_window(label)) return std::nullopt;
    // The handle holds the label, not the window's id: if the window closes and another opens
    // under that label, the handle acts on the new one.
    return Window(inner_, std::string(label));
}

std::vector<std::string> App::window_labels() const { return inner_->window_labels(); }

std::optional<Monitor> App::primary_monitor() const { return inner_->primary_monitor(); }

void App::set_primary_monitor(std::optional<Monitor> monitor) const { inner_->set_primary_monitor(monitor); }

std::filesystem::path App::app_data_dir() const { return inner_->app_data_dir(); }

const UpdaterConfig& App::updater() const { return inner_->updater(); }

std::vector<std::string> App::services() const { return inner_->services(); }

const std::string& App::identifier() const { return inner_->identifier(); }

void App::run_on_main(std::function<void()> fn) const { inner_->post(std::move(fn)); }

void App::free_off_loop_any(std::shared_ptr<void> doomed) const {
    // An App that has been moved from has no inner object; `doomed` is then released here, on the
    // calling thread.
    if (inner_) inner_->free_off_loop(std::move(doomed));
}

void App::exit() const { inner_->exit(); }

// Blocks while the loop runs. The handle's own reference keeps the inner object alive meanwhile.
int App::run() const { return inner_->run(); }

support::Result<void, std::string> Window::show() const { return app_->window_op(label_, WindowOp::Show); }
support::Result<void, std::string> Window::hide() const { return app_->window_op(label_, WindowOp::Hide); }
support::Result<void, std::string> Window::minimize() const { return app_->window_op(label_, WindowOp::Minimize); }
support::Result<void, std::string> Window::unminimize() const { return app_->window_op(label_, WindowOp::Unminimize); }
support::Result<void, std::string> Window::maximize() const { return app_->window_op(label_, WindowOp::Maximize); }
support::Result<void, std::string> Window::set_focus() const { return app_->window_op(label_, WindowOp::Focus); }
support::Result<void, std::string> Window::close() const { return app_->close_window(label_); }
std::optional<WindowState> Window::state() const { return app_->window_state(label_); }

}  // namespace kelo::framework
