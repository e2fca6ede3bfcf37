// The test target program, started for a test and stopped after it, and the waits the tests
// need for what another process does.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.hpp"

namespace kelo::platform::win32_test {

// The full path of the target program, which stands beside the test program.
std::u16string target_path();
// A fresh folder for one test's files.
std::filesystem::path scratch_folder(const std::string& name);

// Polls `done` until it holds or `limit` passes; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// The smallest rectangle around all of `monitors` (not empty).
Rect around(std::span<const Rect> monitors);

// The first place, in steps of 40 pixels, inside the box around `monitors` where the target's
// window (kTargetWidth x kTargetHeight) would lie wholly on no monitor; nothing if there is none.
std::optional<Point> place_on_no_monitor(std::span<const Rect> monitors);

// The title of `window` as UTF-8.
std::string title_of(Hwnd window);

// The arguments a target started with --write-args wrote to `file` (nothing until it has).
std::vector<std::string> read_written_arguments(const std::filesystem::path& file);

// The target's window (class "KeloTestTarget") for the life of the object.
class TargetWindow {
public:
    TargetWindow();
    // The target in its cover mode instead: an always-on-top window of a process of its own over
    // `screen` (class "KeloTestCover"), with no popup.
    explicit TargetWindow(const Rect& screen);
    // Or in its mirrored mode: a right-to-left window with a caption and a frame over `screen`
    // (class "KeloTestMirrored"), its client area all kMirroredColour, with no popup.
    struct Mirrored {};
    TargetWindow(Mirrored, const Rect& screen);
    ~TargetWindow();
    TargetWindow(const TargetWindow&) = delete;
    TargetWindow& operator=(const TargetWindow&) = delete;

    bool started() const { return window_ != kNoWindow; }
    Hwnd window() const { return window_; }
    Hwnd popup() const { return popup_; }
    std::uint32_t process_id() const { return spawned_.process_id; }

    // Brings the window to the front with the seam's calls and waits until it is there.
    bool bring_to_front();

    // Moves the window so that its top-left corner stands at `place` of the screen, as near as
    // Wine lets it (see the source), and answers where it stands then.
    Rect move_to(Point place);

private:
    void start_plain(std::u16string mode, std::u16string_view class_name, const Rect& screen);

    SpawnedProcess spawned_{};
    Hwnd window_ = kNoWindow;
    Hwnd popup_ = kNoWindow;
};

// Where the target draws its client area (see the target program).
inline constexpr std::int32_t kTargetLeft = 100;
inline constexpr std::int32_t kTargetTop = 80;
inline constexpr std::int32_t kTargetWidth = 400;
inline constexpr std::int32_t kTargetHeight = 300;
// The mirrored mode's client colour, as GetDIBits gives it: blue, green, red.
inline constexpr std::array<std::uint8_t, 3> kMirroredColour{160, 40, 150};

}  // namespace kelo::platform::win32_test
