// The simulated desktop's windows: z-order, foreground, popups, show states, destroyed
// handles, processes.
#include <gtest/gtest.h>

#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::sim::desktop {
namespace {

// Both lists run front to back. B is added last and lands behind the topmost overlay but in front
// of A, which gives {top, b, a}.
TEST(SimWindows, NewWindowsGoInFrontAndAlwaysOnTopWindowsStayInFront) {
    ScopedDesktop sim;
    const Hwnd a = sim->add_window({.title = "A"});
    // Topmost decides the z-order and activation decides the foreground, so the overlay can lead
    // the list while B is the foreground window.
    const Hwnd top = sim->add_window({.title = "Overlay", .topmost = true, .activate = false});
    const Hwnd b = sim->add_window({.title = "B"});
    EXPECT_EQ(*api().enum_windows(), (std::vector<Hwnd>{top, b, a}));
    EXPECT_EQ(api().get_foreground_window(), b);

    // Raising A moves it to the front of the ordinary windows, not past the overlay: {top, b, a}
    // becomes {top, a, b}.
    ASSERT_TRUE(api().set_foreground_window(a));
    EXPECT_EQ(sim->z_order(), (std::vector<Hwnd>{top, a, b}));
    EXPECT_EQ(api().get_foreground_window(), a);
}

TEST(SimWindows, OwnedPopupsStayInFrontOfTheirOwnerAndAreItsLastActivePopup) {
    ScopedDesktop sim;
    const Hwnd main = sim->add_window({.title = "Main"});
    EXPECT_EQ(api().get_last_active_popup(main), main);  // none yet: the window itself

    const Hwnd dialog = sim->add_window({.title = "Dialog", .owner = main});
    // Other starts in front of the pair, so the later order check shows that activating main also
    // carries its dialog past another window.
    const Hwnd other = sim->add_window({.title = "Other"});
    EXPECT_EQ(api().get_owner(dialog), main);
    EXPECT_EQ(api().get_last_active_popup(main), dialog);

    api().set_foreground_window(main);
    EXPECT_EQ(sim->z_order(), (std::vector<Hwnd>{dialog, main, other}));

    api().show_window(dialog, ShowCommand::hide);
    EXPECT_EQ(api().get_last_active_popup(main), main);  // a hidden popup does not count
    // The override replaces the computed answer: main still exists and would otherwise name
    // itself, as the line before shows.
    sim->override_last_active_popup(main, kNoWindow);
    EXPECT_EQ(api().get_last_active_popup(main), kNoWindow);
    // A handle that belongs to no window gives kNoWindow, unlike a real window without popups,
    // which gives itself.
    EXPECT_EQ(api().get_last_active_popup(0x7777), kNoWindow);
}

TEST(SimWindows, SetForegroundWindowCanBeRefused) {
    ScopedDesktop sim;
    const Hwnd a = sim->add_window({.title = "A"});
    const Hwnd b = sim->add_window({.title = "B"});
    // B already has the foreground from being added last. The refusal must leave it there,
    // whichever call then tries to raise A.
    sim->refuse_set_foreground();
    EXPECT_FALSE(api().set_foreground_window(a));
    EXPECT_EQ(api().get_foreground_window(), b);
    EXPECT_TRUE(api().bring_window_to_top(a));  // the z-order still changes
    EXPECT_EQ(sim->z_order().front(), a);
    EXPECT_EQ(api().get_foreground_window(), b);
}

TEST(SimWindows, ShowStatesAndRectangles) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "W", .rect = {100, 50, 900, 650}, .maximized = true});
    EXPECT_TRUE(api().is_zoomed(w));
    // The maximised rectangle reaches 8 pixels past each edge of a 1920 by 1080 screen: 1920 + 8 =
    // 1928 and 1080 + 8 = 1088.
    EXPECT_EQ(*api().get_window_rect(w), (Rect{-8, -8, 1928, 1088}));

    api().show_window(w, ShowCommand::minimize);
    EXPECT_TRUE(api().is_iconic(w));
    EXPECT_EQ(api().get_client_rect(w)->width(), 0);
    // W is the sole window, so minimising it leaves nothing to take the foreground.
    EXPECT_EQ(api().get_foreground_window(), kNoWindow);

    api().show_window(w, ShowCommand::restore);  // back to maximised
    EXPECT_TRUE(api().is_zoomed(w));
    api().show_window(w, ShowCommand::restore);  // then to its normal size
    EXPECT_FALSE(api().is_zoomed(w));
    // The rectangle given at creation survives being maximised and minimised, although the window
    // started out maximised.
    EXPECT_EQ(*api().get_window_rect(w), (Rect{100, 50, 900, 650}));
    // The client rectangle starts at 0,0 whatever the window's position. The window is 800 by 600,
    // and its frame takes 16 from the width and 39 from the height, leaving 784 by 561.
    EXPECT_EQ(*api().get_client_rect(w), (Rect{0, 0, 800 - 16, 600 - 39}));
}

TEST(SimWindows, TextsComeInBuffersAndDestroyedHandlesFail) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Untitled - Notepad", .class_name = "Notepad", .process_id = 42});
    const Hwnd popup = sim->add_window({.title = "Save", .owner = w});
    EXPECT_EQ(api().get_window_text(w, 512), u"Untitled - Notepad");
    EXPECT_EQ(api().get_window_text(w, 9), u"Untitled");  // one unit kept for the terminator
    EXPECT_EQ(api().get_class_name(w, 256), u"Notepad");
    EXPECT_EQ(api().get_window_process_id(w), 42u);

    sim->destroy_window(w);
    EXPECT_FALSE(api().is_window(w));
    EXPECT_FALSE(api().is_window(popup));  // owned windows go with their owner
    // Text and process id have no error channel and fall back to empty and 0 for a dead handle,
    // while the client rectangle below reports a Win32 error.
    EXPECT_EQ(api().get_window_text(w, 512), u"");
    EXPECT_EQ(api().get_window_process_id(w), 0u);
    auto rect = api().get_client_rect(w);
    ASSERT_FALSE(rect);
    EXPECT_TRUE(rect.error().is_win32(win32_error::invalid_window_handle));
    EXPECT_FALSE(api().set_foreground_window(w));
    // Enumeration itself still succeeds here; its list is empty because the popup went together
    // with its owner.
    EXPECT_TRUE(api().enum_windows()->empty());
}

TEST(SimWindows, ProcessesNameTheirExecutableUnlessTheQueryIsRefused) {
    ScopedDesktop sim;
    sim->add_process(100, "C:\\Program Files\\Exact\\EXACT.EXE");
    sim->add_process(200, "C:\\Windows\\notepad.exe");
    // Process 200 stays registered, so opening it below fails with access denied rather than for
    // want of a process.
    sim->refuse_process_query(200);

    auto handle = api().open_process(100, process_access::query_information | process_access::vm_read);
    ASSERT_TRUE(handle);
    // The base name is the part after the last backslash, in the case it was registered with.
    EXPECT_EQ(api().get_module_base_name(*handle, 256), u"EXACT.EXE");
    EXPECT_EQ(*api().query_full_process_image_name(*handle), u"C:\\Program Files\\Exact\\EXACT.EXE");
    EXPECT_EQ(sim->open_handles(), 1u);
    EXPECT_TRUE(api().close_handle(*handle));
    // A handle closes once. The second close fails and must not lower the count again, which stays
    // at 0.
    EXPECT_FALSE(api().close_handle(*handle));
    EXPECT_EQ(sim->open_handles(), 0u);

    auto refused = api().open_process(200, process_access::query_information);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_win32(win32_error::access_denied));
    // Neither 0 nor 999 was added as a process. Just the failure is checked for them, not its
    // error code.
    EXPECT_FALSE(api().open_process(0, process_access::query_information));
    EXPECT_FALSE(api().open_process(999, process_access::query_information));
}

TEST(SimWindows, EnumerationCanFail) {
    ScopedDesktop sim;
    // With a window present, a failed enumeration cannot be mistaken for an empty desktop.
    sim->add_window({.title = "A"});
    sim->fail_enum_windows(hr::access_denied);
    auto windows = api().enum_windows();
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().hresult, hr::access_denied);

    // The monitor enumeration fails on its own; the screen keeps its monitors meanwhile.
    ScopedDesktop two({.screen_width = 200, .screen_height = 100, .other_monitors = {{200, 0, 300, 100}}});
    // The first desktop is still alive, yet api() now answers for the newer one, as the monitor
    // list at the end shows.
    two->fail_enum_display_monitors();
    // This call has no error to return, so its failure looks like a desktop without monitors.
    EXPECT_TRUE(api().enum_display_monitors().empty());
    // x = 250 lies on the second monitor, which spans 200 to 300, so its pixels stay readable
    // while the enumeration fails.
    EXPECT_EQ(two->pixel(250, 50), (Rgb{0, 99, 177}));
    two->fail_enum_display_monitors(false);
    EXPECT_EQ(api().enum_display_monitors(), (std::vector<Rect>{{0, 0, 200, 100}, {200, 0, 300, 100}}));
}

// ClientToScreen maps client coordinates from the client area's top-left corner, or, in a
// mirrored (right-to-left) window, from its top-right corner leftwards.
TEST(SimWindows, ClientCoordinatesOfLeftToRightAndMirroredWindows) {
    ScopedDesktop sim;
    // Left 4, top 23, right 4, bottom 4. The client area of both windows thus runs from (204, 173)
    // to (796, 546), which is 592 by 373.
    const Insets frame{4, 23, 4, 4};
    const Hwnd ltr = sim->add_window({.title = "LTR", .rect = {200, 150, 800, 550}, .frame = frame});
    const Hwnd rtl = sim->add_window({.title = "RTL", .rect = {200, 150, 800, 550}, .frame = frame, .layout_rtl = true});
    EXPECT_EQ(*api().client_to_screen(ltr, {0, 0}), (Point{204, 173}));
    EXPECT_EQ(*api().client_to_screen(ltr, {592, 373}), (Point{796, 546}));
    EXPECT_EQ(*api().client_to_screen(rtl, {0, 0}), (Point{796, 173}));
    EXPECT_EQ(*api().client_to_screen(rtl, {592, 373}), (Point{204, 546}));
    // Mirroring turns x around but leaves y alone: 796 - 10 = 786 and 173 + 5 = 178.
    EXPECT_EQ(*api().client_to_screen(rtl, {10, 5}), (Point{786, 178}));
    // The client rectangle itself is not mirrored; its left is still 0 and its right 592.
    EXPECT_EQ(*api().get_client_rect(rtl), (Rect{0, 0, 592, 373}));
}

}  // namespace
}  // namespace kelo::sim::desktop
