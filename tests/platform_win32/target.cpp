/*
 * Starts the target program in a process of its own, finds its windows and lets a test drive and
 * stop it. A TargetWindow constructor spawns the program from the test program's folder and polls
 * the window list by process id and class name; the object then keeps the process handles until
 * its destructor ends the process. When the program cannot be spawned the constructor returns
 * quietly, so a test asks started() before it uses the window. The free functions prepare folders
 * and places on the screen and read back what the target wrote.
 */
#include "platform_win32/target.hpp"

#include <process.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>

// Stopping the target at the end of a test is the one thing the seam does not offer.
#include <windows.h>

#include "capture/shown_part.hpp"
#include "support/utf.hpp"

namespace kelo::platform::win32_test {

namespace {

// Gives an empty path when a step fails; target_path() is then the bare file name.
std::filesystem::path own_folder() {
    auto& os = api();
    auto process = os.open_process(static_cast<std::uint32_t>(_getpid()), process_access::query_limited_information);
    if (!process) return {};
    auto path = os.query_full_process_image_name(*process);
    os.close_handle(*process);
    if (!path) return {};
    // Both character types hold 16-bit units on Windows, so copying unit by unit keeps surrogate
    // pairs whole.
    return std::filesystem::path(std::wstring(path->begin(), path->end())).parent_path();
}

// The process id must match too, since another running target may own a window of the same class.
// A failed listing looks like no match, and the callers' polling simply tries again.
Hwnd find_window(std::uint32_t process_id, std::u16string_view class_name) {
    auto& os = api();
    auto windows = os.enum_windows();
    if (!windows) return kNoWindow;
    for (Hwnd w : *windows) {
        if (os.get_window_process_id(w) == process_id && os.get_class_name(w, 256) == class_name) return w;
    }
    return kNoWindow;
}

}  // namespace

std::u16string target_path() {
    const auto path = (own_folder() / "kelo_win32_target.exe").wstring();
    return std::u16string(path.begin(), path.end());
}

std::filesystem::path scratch_folder(const std::string& name) {
    auto folder = std::filesystem::temp_directory_path() / ("kelo-win32-" + name);
    std::error_code ignored;
    // An arguments file left by an earlier run would end a test's wait before the target has
    // written anything.
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    return folder;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the clock, so it runs at least once even with a limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Rect around(std::span<const Rect> monitors) {
    // Starting from a real monitor, not an empty Rect, keeps the origin out of the box when no
    // monitor touches it.
    Rect all = monitors.front();
    for (const Rect& m : monitors) {
        all = Rect{std::min(all.left, m.left), std::min(all.top, m.top), std::max(all.right, m.right),
                   std::max(all.bottom, m.bottom)};
    }
    return all;
}

std::optional<Point> place_on_no_monitor(std::span<const Rect> monitors) {
    if (monitors.empty()) return std::nullopt;
    const Rect all = around(monitors);
    // With monitors of 1920 x 1080 at (0, 0) and 1280 x 720 at (1920, 0), the first free place is
    // (1920, 720), below the smaller one. A single monitor fills its box and leaves none.
    for (std::int32_t y = all.top; y + kTargetHeight <= all.bottom; y += 40) {
        for (std::int32_t x = all.left; x + kTargetWidth <= all.right; x += 40) {
            if (!capture::detail::shown_part(Rect{x, y, x + kTargetWidth, y + kTargetHeight}, monitors)) return Point{x, y};
        }
    }
    return std::nullopt;
}

std::string title_of(Hwnd window) { return support::utf16_to_utf8(api().get_window_text(window, 512)); }

std::vector<std::string> read_written_arguments(const std::filesystem::path& file) {
    // Text mode would turn CR LF into LF and upset the byte counts.
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> arguments;
    std::size_t size = 0;
    char colon = 0;
    // A record reads 5:plain. Going by the count lets blanks, quotes and line feeds inside an
    // argument through, and 0: gives an empty one.
    while (in >> size && in.get(colon) && colon == ':') {
        std::string bytes(size, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        in.get();  // the line feed
        arguments.push_back(std::move(bytes));
    }
    return arguments;
}

TargetWindow::TargetWindow() {
    auto spawned = api().create_process(target_path(), {});
    if (!spawned) return;
    spawned_ = *spawned;
    wait_until([&] {
        window_ = find_window(spawned_.process_id, u"KeloTestTarget");
        popup_ = find_window(spawned_.process_id, u"KeloTestPopup");
        // The target creates the popup last and without WS_VISIBLE, so only its existence is
        // awaited.
        return window_ != kNoWindow && popup_ != kNoWindow && api().is_window_visible(window_);
    });
}

TargetWindow::TargetWindow(const Rect& screen) { start_plain(u"--cover", u"KeloTestCover", screen); }

TargetWindow::TargetWindow(Mirrored, const Rect& screen) { start_plain(u"--mirrored", u"KeloTestMirrored", screen); }

void TargetWindow::start_plain(std::u16string mode, std::u16string_view class_name, const Rect& screen) {
    const auto number = [](std::int32_t value) {
        const std::string digits = std::to_string(value);
        return std::u16string(digits.begin(), digits.end());
    };
    // The target takes a plain mode only with exactly four numbers after it; otherwise it opens
    // its normal window.
    auto spawned = api().create_process(target_path(), {std::move(mode), number(screen.left), number(screen.top),
                                                        number(screen.width()), number(screen.height())});
    if (!spawned) return;
    spawned_ = *spawned;
    wait_until([&] {
        window_ = find_window(spawned_.process_id, class_name);
        return window_ != kNoWindow && api().is_window_visible(window_);
    });
}

TargetWindow::~TargetWindow() {
    if (spawned_.process == 0) return;
    auto process = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(spawned_.process));
    // TerminateProcess only begins the end. The wait keeps this target's windows from reaching
    // into the next test, and it needs the handle, which is therefore closed afterwards.
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 10000);
    api().close_handle(spawned_.process);
    api().close_handle(spawned_.thread);
}

bool TargetWindow::bring_to_front() {
    auto& os = api();
    os.show_window(window_, ShowCommand::restore);
    os.bring_window_to_top(window_);
    os.set_foreground_window(window_);
    // Windows may refuse a change of the foreground window, so the outcome is read back instead of
    // trusting the calls.
    return wait_until([&] { return os.get_foreground_window() == window_; }, std::chrono::seconds(5));
}

Rect TargetWindow::move_to(Point place) {
    auto& os = api();
    const auto move = [&](Point to) {
        const Rect before = os.get_window_rect(window_).value_or(Rect{});
        // Without a change of place the wait below would run its full two seconds.
        if (before.left == to.x && before.top == to.y) return before;
        SetWindowPos(reinterpret_cast<HWND>(window_), nullptr, to.x, to.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        Rect now = before;
        // Any change ends the wait, not just arrival at the wanted place, because the window may
        // land elsewhere.
        wait_until([&] {
            now = os.get_window_rect(window_).value_or(Rect{});
            return now.left != before.left || now.top != before.top;
        }, std::chrono::seconds(2));
        return now;
    };
    // Wine scales a move made from another process when the scale changed after its desktop
    // started (by 1.5 either way between 96 and 144 DPI): a place missed is asked again, scaled
    // back by as much.
    Rect moved = move(place);
    if (moved.left == place.x && moved.top == place.y) return moved;
    const auto back = [](std::int32_t want, std::int32_t landed, std::int32_t asked) {
        // Asked for 300 and landed at 450, the next request is 300 * 300 / 450 = 200, which the
        // same scaling by 1.5 brings to 300. A landing at 0 gives no ratio, and the 64-bit product
        // cannot overflow.
        return landed == 0 ? want : static_cast<std::int32_t>(static_cast<std::int64_t>(want) * asked / landed);
    };
    moved = move(Point{back(place.x, moved.left, place.x), back(place.y, moved.top, place.y)});
    return moved;
}

}  // namespace kelo::platform::win32_test
