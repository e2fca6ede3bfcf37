// The Win32 backend of the platform seam: every call of the seam made on the Windows call it
// is named after, with that call's result conventions. One object serves the whole process; it
// keeps no state of its own beyond what Windows keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.hpp"

namespace kelo::platform::win32 {

class Backend final : public Api {
public:
    static std::shared_ptr<Backend> create();

    // WindowApi
    support::Result<std::vector<Hwnd>, Error> enum_windows() override;
    bool is_window(Hwnd window) override;
    bool is_window_visible(Hwnd window) override;
    bool is_iconic(Hwnd window) override;
    bool is_zoomed(Hwnd window) override;
    std::u16string get_window_text(Hwnd window, std::size_t buffer_units) override;
    std::u16string get_class_name(Hwnd window, std::size_t buffer_units) override;
    std::uint32_t get_window_process_id(Hwnd window) override;
    support::Result<Rect, Error> get_client_rect(Hwnd window) override;
    support::Result<Rect, Error> get_window_rect(Hwnd window) override;
    support::Result<Point, Error> client_to_screen(Hwnd window, Point point) override;
    std::vector<Rect> enum_display_monitors() override;
    Hwnd get_owner(Hwnd window) override;
    Hwnd window_from_point(Point point) override;
    Hwnd get_root_ancestor(Hwnd window) override;
    Hwnd get_last_active_popup(Hwnd window) override;
    bool show_window(Hwnd window, ShowCommand command) override;
    bool set_foreground_window(Hwnd window) override;
    Hwnd get_foreground_window() override;
    bool bring_window_to_top(Hwnd window) override;

    // ProcessApi
    support::Result<Handle, Error> open_process(std::uint32_t process_id, std::uint32_t access) override;
    std::u16string get_module_base_name(Handle process, std::size_t buffer_units) override;
    support::Result<std::u16string, Error> query_full_process_image_name(Handle process) override;
    bool close_handle(Handle handle) override;

    // UiaApi
    HResult co_initialize_ex(ComApartment apartment) override;
    ComResult<UiAutomation> create_ui_automation() override;

    // InputApi
    std::uint32_t send_input(std::span<const InputRecord> inputs) override;
    std::int32_t get_system_metrics(SystemMetric metric) override;

    // GdiApi
    Hdc get_dc(Hwnd window) override;
    Hdc get_window_dc(Hwnd window) override;
    std::int32_t release_dc(Hwnd window, Hdc dc) override;
    Hdc create_compatible_dc(Hdc dc) override;
    Hbitmap create_compatible_bitmap(Hdc dc, std::int32_t width, std::int32_t height) override;
    Hgdiobj select_object(Hdc dc, Hgdiobj object) override;
    bool bit_blt(Hdc destination, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, Hdc source,
                 std::int32_t source_x, std::int32_t source_y, std::uint32_t rop) override;
    std::int32_t get_di_bits(Hdc dc, Hbitmap bitmap, std::uint32_t start_line, std::uint32_t lines, void* bits,
                             BitmapInfoHeader& info, std::uint32_t usage) override;
    bool delete_object(Hgdiobj object) override;
    bool delete_dc(Hdc dc) override;

    // ShellApi
    std::intptr_t shell_execute(Hwnd owner, std::u16string_view verb, std::u16string_view file,
                                std::u16string_view parameters, std::optional<std::u16string> directory,
                                ShowCommand show) override;
    support::Result<SpawnedProcess, Error> create_process(std::u16string_view program,
                                                           const std::vector<std::u16string>& arguments) override;
    std::optional<std::u16string> format_message(HResult code) override;
    support::Result<ToolOutput, Error> run_reg(const std::vector<std::string>& arguments) override;

    // CredentialApi
    support::Result<Credential, Error> cred_read(std::u16string_view target_name, CredentialType type) override;
    support::Result<void, Error> cred_write(const Credential& credential) override;
    support::Result<void, Error> cred_delete(std::u16string_view target_name, CredentialType type) override;

private:
    Backend() = default;
};

// The command line that hands `program` and each of `arguments` to the new process as one
// argument apiece, as the C runtime's argument parser (and CommandLineToArgvW) split it again.
std::u16string command_line(std::u16string_view program, const std::vector<std::u16string>& arguments);

}  // namespace kelo::platform::win32
