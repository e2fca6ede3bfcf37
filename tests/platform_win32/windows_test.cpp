// Windows and processes on the real system: the target's window found among the top-level
// windows with its properties, its show and foreground states, and the process queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/api.hpp"
#include "platform_win32/target.hpp"
#include "support/utf.hpp"

namespace kelo::platform {
namespace {

using win32_test::TargetWindow;

// Folds case one byte at a time, so names and paths that differ only in case compare equal. The
// lambda takes unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold for the non-ASCII bytes of UTF-8 text.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(Win32Windows, TheTargetsWindowIsListedWithItsProperties) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    auto& os = api();

    auto windows = os.enum_windows();
    ASSERT_TRUE(windows);
    EXPECT_NE(std::find(windows->begin(), windows->end(), target.window()), windows->end());
    // The popup is hidden, as checked further down, so the listing must not filter by visibility.
    EXPECT_NE(std::find(windows->begin(), windows->end(), target.popup()), windows->end());

    const Hwnd w = target.window();
    EXPECT_TRUE(os.is_window(w));
    EXPECT_TRUE(os.is_window_visible(w));
    EXPECT_EQ(os.get_window_text(w, 512), u"Kelo test target");
    EXPECT_EQ(os.get_class_name(w, 256), u"KeloTestTarget");
    // The buffer keeps one unit for the terminator.
    EXPECT_EQ(os.get_window_text(w, 5), u"Kelo");
    // A size of 1 has room for the terminator alone and a size of 0 for nothing, so both give an
    // empty string.
    EXPECT_EQ(os.get_class_name(w, 1), u"");
    EXPECT_EQ(os.get_window_text(w, 0), u"");
    EXPECT_EQ(os.get_window_process_id(w), target.process_id());

    auto client = os.get_client_rect(w);
    ASSERT_TRUE(client);
    // The client area is expected to be as large as the whole frame below, so the window has no
    // border or caption. That is why client point (5, 7) maps to exactly 5 and 7 units from the
    // frame's top left corner.
    EXPECT_EQ(*client, (Rect{0, 0, win32_test::kTargetWidth, win32_test::kTargetHeight}));
    auto frame = os.get_window_rect(w);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Rect{win32_test::kTargetLeft, win32_test::kTargetTop,
                            win32_test::kTargetLeft + win32_test::kTargetWidth,
                            win32_test::kTargetTop + win32_test::kTargetHeight}));
    auto on_screen = os.client_to_screen(w, Point{5, 7});
    ASSERT_TRUE(on_screen);
    EXPECT_EQ(*on_screen, (Point{win32_test::kTargetLeft + 5, win32_test::kTargetTop + 7}));
    EXPECT_FALSE(os.client_to_screen(0x12345678, Point{}));

    EXPECT_EQ(os.get_owner(target.popup()), w);
    EXPECT_EQ(os.get_owner(w), kNoWindow);
    // The popup is hidden, so the window is its own last active popup.
    EXPECT_FALSE(os.is_window_visible(target.popup()));
    EXPECT_EQ(os.get_last_active_popup(w), w);
}

// The window a click would reach, and its top-level window: the target's (or one of its
// controls) over its client area.
TEST(Win32Windows, TheWindowUnderAPointBelongsToTheTargetOverItsClientArea) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    // A window of another program lying over the target would be hit instead, so the target has to
    // be in front before the point is looked up.
    ASSERT_TRUE(target.bring_to_front());
    auto& os = api();
    const Point inside{win32_test::kTargetLeft + win32_test::kTargetWidth / 2,
                       win32_test::kTargetTop + win32_test::kTargetHeight / 2};
    const Hwnd hit = os.window_from_point(inside);
    ASSERT_NE(hit, kNoWindow);
    // The hit may be a child control, so it is compared through its root. A top-level window is
    // its own root.
    EXPECT_EQ(os.get_root_ancestor(hit), target.window());
    EXPECT_EQ(os.get_root_ancestor(target.window()), target.window());
    EXPECT_EQ(os.get_root_ancestor(0x7ffe1234), kNoWindow);
}

// Queries that return a plain value signal failure with an empty string, 0 or kNoWindow, while the
// rectangle queries carry an error that names the invalid handle.
TEST(Win32Windows, AHandleThatIsNoWindowFailsEveryQuery) {
    auto& os = api();
    const Hwnd none = 0x7ffe1234;
    EXPECT_FALSE(os.is_window(none));
    EXPECT_FALSE(os.is_window_visible(none));
    EXPECT_EQ(os.get_window_text(none, 512), u"");
    EXPECT_EQ(os.get_window_process_id(none), 0u);
    EXPECT_EQ(os.get_last_active_popup(none), kNoWindow);
    auto client = os.get_client_rect(none);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is_win32(win32_error::invalid_window_handle)) << std::hex << client.error().hresult;
    auto frame = os.get_window_rect(none);
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().is_win32(win32_error::invalid_window_handle));
}

TEST(Win32Windows, ShowCommandsChangeTheStatesAndReportTheFormerVisibility) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    auto& os = api();
    const Hwnd w = target.window();

    // The result tells whether the window was visible before the call, not whether the call
    // worked: hiding the visible window gives true, and showing it again gives false.
    EXPECT_TRUE(os.show_window(w, ShowCommand::hide));
    EXPECT_FALSE(os.is_window_visible(w));
    EXPECT_FALSE(os.show_window(w, ShowCommand::show));
    EXPECT_TRUE(os.is_window_visible(w));

    os.show_window(w, ShowCommand::minimize);
    EXPECT_TRUE(os.is_iconic(w));
    EXPECT_FALSE(os.is_zoomed(w));
    os.show_window(w, ShowCommand::restore);
    EXPECT_FALSE(os.is_iconic(w));

    os.show_window(w, ShowCommand::maximize);
    EXPECT_TRUE(os.is_zoomed(w));
    EXPECT_FALSE(os.is_iconic(w));
    os.show_window(w, ShowCommand::restore);
    EXPECT_FALSE(os.is_zoomed(w));
    auto frame = os.get_window_rect(w);
    ASSERT_TRUE(frame);
    // Restoring from maximized has to bring back the width the window had before.
    EXPECT_EQ(frame->width(), win32_test::kTargetWidth);
}

TEST(Win32Windows, TheForegroundWindowIsTheOneBroughtForward) {
    TargetWindow first;
    TargetWindow second;
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    auto& os = api();

    EXPECT_TRUE(os.bring_window_to_top(first.window()));
    EXPECT_TRUE(os.set_foreground_window(first.window()));
    // The target may take a moment to become the foreground window, so the state is polled instead
    // of read once.
    EXPECT_TRUE(win32_test::wait_until([&] { return os.get_foreground_window() == first.window(); }));

    // With the second window activated last, the first can only come ahead of it through the raise
    // that follows.
    EXPECT_TRUE(os.set_foreground_window(second.window()));
    EXPECT_TRUE(win32_test::wait_until([&] { return os.get_foreground_window() == second.window(); }));
    // BringWindowToTop puts the window first in the front-to-back order.
    EXPECT_TRUE(os.bring_window_to_top(first.window()));
    auto windows = os.enum_windows();
    ASSERT_TRUE(windows);
    const auto at_first = std::find(windows->begin(), windows->end(), first.window());
    const auto at_second = std::find(windows->begin(), windows->end(), second.window());
    // The listing runs from front to back, so an earlier position means nearer the front.
    EXPECT_LT(at_first, at_second);
}

TEST(Win32Processes, TheWindowsProcessIsNamedByItsModuleAndImage) {
    TargetWindow target;
    ASSERT_TRUE(target.started());
    auto& os = api();

    // Reading a module's base name needs both rights, whereas the image path query further down
    // manages with the limited one.
    auto process = os.open_process(os.get_window_process_id(target.window()),
                                   process_access::query_information | process_access::vm_read);
    ASSERT_TRUE(process);
    EXPECT_EQ(lower(support::utf16_to_utf8(os.get_module_base_name(*process, 260))), "kelo_win32_target.exe");
    // Five units leave four characters beside the terminator, so the name is cut to "kelo".
    EXPECT_EQ(lower(support::utf16_to_utf8(os.get_module_base_name(*process, 5))), "kelo");
    auto image = os.query_full_process_image_name(*process);
    ASSERT_TRUE(image);
    EXPECT_EQ(lower(support::utf16_to_utf8(*image)), lower(support::utf16_to_utf8(win32_test::target_path())));
    EXPECT_TRUE(os.close_handle(*process));

    auto limited = os.open_process(target.process_id(), process_access::query_limited_information);
    ASSERT_TRUE(limited);
    auto limited_image = os.query_full_process_image_name(*limited);
    ASSERT_TRUE(limited_image);
    // Both paths come from the same query on the same process, so they must match exactly, without
    // folding case.
    EXPECT_EQ(*limited_image, *image);
    EXPECT_TRUE(os.close_handle(*limited));
}

TEST(Win32Processes, ProcessIdZeroCannotBeOpened) {
    // Process id 0 belongs to the system idle process, which Windows refuses to open, reporting an
    // invalid parameter rather than denied access.
    auto opened = api().open_process(0, process_access::query_limited_information);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is_win32(win32_error::invalid_parameter)) << std::hex << opened.error().hresult;
}

}  // namespace
}  // namespace kelo::platform
