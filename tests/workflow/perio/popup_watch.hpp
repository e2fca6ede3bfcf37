// A simulated desktop seen through a window: every call goes to the desktop, and each answer of
// GetLastActivePopup is shown to a hook first, which may change the desktop before the caller
// sees it. Lets a test make Exact change between two observations made at the same instant.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/api.hpp"
#include "sim/desktop/desktop.hpp"

namespace kelo::platform::testing {

// Forwards platform calls to a simulated desktop and runs a callback just before one of them, the
// popup query, so that a test can alter the desktop at a known point in the caller's sequence.
// Apart from that query, each method hands its arguments to the shared desktop and returns the
// answer as it came. The class keeps no state between calls beyond the desktop pointer and the
// hook. A change made by the hook therefore reaches the caller through the very query that
// triggered it and through the calls that follow.
class PopupWatch final : public Api {
public:
    // Called with the window asked about; its own answer is asked for afterwards.
    using Hook = std::function<void(Hwnd window)>;

    // Both arguments are taken by value and moved in, so a test can keep its own pointer to the
    // same desktop and capture it in the hook. The pointer is not checked for null here, and every
    // method dereferences it, so a real desktop has to be passed.
    PopupWatch(std::shared_ptr<sim::desktop::Desktop> inner, Hook hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}

    Hwnd get_last_active_popup(Hwnd window) override {
        // The hook has to run before the query on the next line; the other way round, the caller
        // would get an answer from before the change. The test for an empty hook is needed because
        // calling an empty std::function throws std::bad_function_call. The hook runs on the
        // calling thread for each query and whatever window is asked about, so one that should act
        // once, or for one window only, must count or compare for itself. A hook that asks this
        // same object for the popup again re-enters itself.
        if (hook_) hook_(window);
        return inner_->get_last_active_popup(window);
    }

    // From here on the methods do not consult the hook. A caller that lists windows, then asks for
    // a popup, then reads a title sees the old state in the list, and the changed state in both
    // the popup answer and the title.
    support::Result<std::vector<Hwnd>, Error> enum_windows() override { return inner_->enum_windows(); }
    bool is_window(Hwnd window) override { return inner_->is_window(window); }
    bool is_window_visible(Hwnd window) override { return inner_->is_window_visible(window); }
    bool is_iconic(Hwnd window) override { return inner_->is_iconic(window); }
    bool is_zoomed(Hwnd window) override { return inner_->is_zoomed(window); }
    // The buffer size is passed on unchanged, so any shortening of long text is decided by the
    // desktop and not by this layer.
    std::u16string get_window_text(Hwnd window, std::size_t buffer_units) override {
        return inner_->get_window_text(window, buffer_units);
    }
    std::u16string get_class_name(Hwnd window, std::size_t buffer_units) override {
        return inner_->get_class_name(window, buffer_units);
    }
    std::uint32_t get_window_process_id(Hwnd window) override { return inner_->get_window_process_id(window); }
    support::Result<Rect, Error> get_client_rect(Hwnd window) override { return inner_->get_client_rect(window); }
    support::Result<Rect, Error> get_window_rect(Hwnd window) override { return inner_->get_window_rect(window); }
    support::Result<Point, Error> client_to_screen(Hwnd window, Point point) override {
        return inner_->client_to_screen(window, point);
    }
    std::vector<Rect> enum_display_monitors() override { return inner_->enum_display_monitors(); }
    Hwnd get_owner(Hwnd window) override { return inner_->get_owner(window); }
    Hwnd window_from_point(Point point) override { return inner_->window_from_point(point); }
    Hwnd get_root_ancestor(Hwnd window) override { return inner_->get_root_ancestor(window); }
    bool show_window(Hwnd window, ShowCommand command) override { return inner_->show_window(window, command); }
    bool set_foreground_window(Hwnd window) override { return inner_->set_foreground_window(window); }
    Hwnd get_foreground_window() override { return inner_->get_foreground_window(); }
    bool bring_window_to_top(Hwnd window) override { return inner_->bring_window_to_top(window); }
    // The handle comes straight from the desktop and is not recorded here. It has to go back
    // through close_handle, which reaches the same desktop; destroying this object closes nothing
    // by itself.
    support::Result<Handle, Error> open_process(std::uint32_t process_id, std::uint32_t access) override {
        return inner_->open_process(process_id, access);
    }
    std::u16string get_module_base_name(Handle process, std::size_t buffer_units) override {
        return inner_->get_module_base_name(process, buffer_units);
    }
    support::Result<std::u16string, Error> query_full_process_image_name(Handle process) override {
        return inner_->query_full_process_image_name(process);
    }
    bool close_handle(Handle handle) override { return inner_->close_handle(handle); }
    HResult co_initialize_ex(ComApartment apartment) override { return inner_->co_initialize_ex(apartment); }
    ComResult<UiAutomation> create_ui_automation() override { return inner_->create_ui_automation(); }
    std::uint32_t send_input(std::span<const InputRecord> inputs) override { return inner_->send_input(inputs); }
    std::int32_t get_system_metrics(SystemMetric metric) override { return inner_->get_system_metrics(metric); }
    Hdc get_dc(Hwnd window) override { return inner_->get_dc(window); }
    Hdc get_window_dc(Hwnd window) override { return inner_->get_window_dc(window); }
    std::int32_t release_dc(Hwnd window, Hdc dc) override { return inner_->release_dc(window, dc); }
    Hdc create_compatible_dc(Hdc dc) override { return inner_->create_compatible_dc(dc); }
    Hbitmap create_compatible_bitmap(Hdc dc, std::int32_t width, std::int32_t height) override {
        return inner_->create_compatible_bitmap(dc, width, height);
    }
    Hgdiobj select_object(Hdc dc, Hgdiobj object) override { return inner_->select_object(dc, object); }
    bool bit_blt(Hdc destination, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, Hdc source,
                 std::int32_t source_x, std::int32_t source_y, std::uint32_t rop) override {
        return inner_->bit_blt(destination, x, y, width, height, source, source_x, source_y, rop);
    }
    // Both bits and info go through as the caller's own storage, a raw pointer and a non-const
    // reference, so whatever the desktop writes lands directly with the caller and no copy back is
    // needed.
    std::int32_t get_di_bits(Hdc dc, Hbitmap bitmap, std::uint32_t start_line, std::uint32_t lines, void* bits,
                             BitmapInfoHeader& info, std::uint32_t usage) override {
        return inner_->get_di_bits(dc, bitmap, start_line, lines, bits, info, usage);
    }
    bool delete_object(Hgdiobj object) override { return inner_->delete_object(object); }
    bool delete_dc(Hdc dc) override { return inner_->delete_dc(dc); }
    std::intptr_t shell_execute(Hwnd owner, std::u16string_view verb, std::u16string_view file,
                                std::u16string_view parameters, std::optional<std::u16string> directory,
                                ShowCommand show) override {
        return inner_->shell_execute(owner, verb, file, parameters, directory, show);
    }
    support::Result<SpawnedProcess, Error> create_process(std::u16string_view program,
                                                          const std::vector<std::u16string>& arguments) override {
        return inner_->create_process(program, arguments);
    }
    std::optional<std::u16string> format_message(HResult code) override { return inner_->format_message(code); }
    support::Result<ToolOutput, Error> run_reg(const std::vector<std::string>& arguments) override {
        return inner_->run_reg(arguments);
    }
    support::Result<Credential, Error> cred_read(std::u16string_view target_name, CredentialType type) override {
        return inner_->cred_read(target_name, type);
    }
    support::Result<void, Error> cred_write(const Credential& credential) override {
        return inner_->cred_write(credential);
    }
    support::Result<void, Error> cred_delete(std::u16string_view target_name, CredentialType type) override {
        return inner_->cred_delete(target_name, type);
    }

private:
    // Shared ownership keeps the desktop alive for as long as this object exists, even if the test
    // lets go of its own pointer first.
    std::shared_ptr<sim::desktop::Desktop> inner_;
    // May be empty, in which case the popup query is forwarded just like the other calls.
    Hook hook_;
};

}  // namespace kelo::platform::testing
