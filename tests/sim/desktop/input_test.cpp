// Simulated input: the journal and its times, keys to the focused element of the foreground
// window, typing into edits, clicks that activate and focus, the wheel, refused inserts.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::sim::desktop {
namespace {

using namespace std::chrono_literals;

// A record for a virtual key, pressed unless `up` is set. The scan code stays 0.
KeyboardInput key(std::uint16_t vk, bool up = false) { return KeyboardInput{vk, 0, up ? keyeventf::key_up : 0u}; }
// Types one UTF-16 unit: the key code is 0 and the unit travels in the scan code field, marked by
// the unicode flag. A character beyond U+FFFF needs one down and up for each of its two
// surrogates.
KeyboardInput unit(char16_t u, bool up = false) {
    return KeyboardInput{0, static_cast<std::uint16_t>(u), keyeventf::unicode | (up ? keyeventf::key_up : 0u)};
}
// Takes pixels of a 1920 by 1080 primary screen, so it does not suit a desktop made with another
// size. The tests that click first send a move to the same point.
MouseInput at(std::int32_t x, std::int32_t y, std::uint32_t flags) {
    return MouseInput{absolute_for_pixel(x, 1920), absolute_for_pixel(y, 1080), 0, flags | mouseeventf::absolute};
}

// Sends all the records as one send_input call and returns how many were inserted. The grouping
// matters where a test checks call numbers or limits the inserts of a call.
std::uint32_t send(std::vector<InputRecord> records) { return api().send_input(records); }

// The element pointers refer into the simulated desktop's own tree and own nothing, so they must
// not outlive the ScopedDesktop.
struct TwoEditors {
    Hwnd left;
    Hwnd right;
    Element* left_edit;
    Element* right_edit;
};

// The windows do not overlap, so a point belongs to one of them at most: (100, 100) lies in the
// left edit and (1000, 300) in the right one.
TwoEditors two_editors(ScopedDesktop& sim) {
    TwoEditors t{};
    t.left = sim->add_window({.title = "Left", .rect = {0, 0, 800, 600}});
    t.left_edit = &sim->root(t.left).add("edit", "Left text").set_rect({8, 31, 792, 592}).set_editable(true);
    t.right = sim->add_window({.title = "Right", .rect = {900, 0, 1700, 600}});
    t.right_edit = &sim->root(t.right).add("edit", "Right text").set_rect({908, 31, 1692, 592}).set_editable(true);
    return t;
}

TEST(SimInput, EveryRecordIsJournalledWithItsVirtualTime) {
    ScopedDesktop sim;
    const auto start = runtime::clock().now();
    EXPECT_EQ(send({key(0x41), key(0x41, true)}), 2u);
    // Moves the virtual clock by exactly 10 ms, which is why the journal times can be compared for
    // equality.
    runtime::clock().sleep_blocking(10ms);
    EXPECT_EQ(send({key(0x0D)}), 1u);
    const auto journal = sim->input_journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].time - start, 0ms);
    EXPECT_EQ(journal[2].time - start, 10ms);
    // Calls are numbered from 0. This is the third record but belongs to the second call, because
    // the first call carried two.
    EXPECT_EQ(journal[2].call, 1u);
    EXPECT_EQ(std::get<KeyboardInput>(journal[1].record).flags, keyeventf::key_up);
}

TEST(SimInput, KeysAndTypingGoToTheFocusedElementOfTheForegroundWindow) {
    ScopedDesktop sim;
    const auto t = two_editors(sim);
    send({at(100, 100, mouseeventf::move), at(100, 100, mouseeventf::left_down), at(100, 100, mouseeventf::left_up)});
    EXPECT_EQ(api().get_foreground_window(), t.left);
    EXPECT_TRUE(t.left_edit->has_focus());

    // An emoji is two surrogate units, each typed as a down and an up.
    send({unit(u'h'), unit(u'h', true), unit(u'i'), unit(u'i', true), unit(0xD83D), unit(0xD83D, true), unit(0xDE00),
          unit(0xDE00, true)});
    // 0x10 is held while 0x42 is pressed, which gives a capital "B", and let go before 0x31, which
    // gives a plain "1".
    send({key(0x10), key(0x42), key(0x42, true), key(0x10, true), key(0x31), key(0x31, true)});
    // The literal is split because a hex escape takes every hex digit that follows: "\x80B1" would
    // be read as one escape.
    EXPECT_EQ(t.left_edit->value(), "hi\xF0\x9F\x98\x80" "B1");
    // Backspace takes a surrogate pair as one character.
    send({key(0x08), key(0x08, true), key(0x08), key(0x08, true), key(0x08), key(0x08, true)});
    EXPECT_EQ(t.left_edit->value(), "hi");
    EXPECT_EQ(t.right_edit->value(), "");
    // Ups count as well as downs: 8 records for the typed units, 6 for "B1" and 6 for the
    // backspaces.
    EXPECT_EQ(t.left_edit->keys().size(), 20u);
}

TEST(SimInput, KeyHandlersSeeKeysFirstAndBubbleUp) {
    ScopedDesktop sim;
    const auto t = two_editors(sim);
    api().set_foreground_window(t.right);
    std::vector<std::uint16_t> seen;
    // Returning true takes the key and false passes it on. Only downs are noted, so the four
    // records sent below leave two entries.
    sim->root(t.right).on_key([&](Element&, const KeyEvent& e) {
        if (e.down) seen.push_back(e.virtual_key);
        return e.virtual_key == 0x09;  // the window takes Tab itself
    });
    send({key(0x09), key(0x09, true), key(0x41), key(0x41, true)});  // no element focused: the window gets them
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{0x09, 0x41}));
}

TEST(SimInput, AClickActivatesWhatIsUnderThePointerAndAnAlwaysOnTopWindowIntercepts) {
    ScopedDesktop sim;
    const auto t = two_editors(sim);
    sim->refuse_set_foreground();  // the user's click is not subject to the foreground lock
    int clicks = 0;
    // The handler runs inside send, so `clicks` is up to date once that returns. The exact point
    // also shows that pixel to absolute and back loses nothing here.
    t.right_edit->on_click([&](Element&, const ClickEvent& e) {
        ++clicks;
        EXPECT_EQ(e.point, (Point{1000, 300}));
        return true;
    });
    send({at(1000, 300, mouseeventf::move)});
    send({at(1000, 300, mouseeventf::left_down), at(1000, 300, mouseeventf::left_up)});
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(sim->cursor(), (Point{1000, 300}));
    EXPECT_TRUE(t.right_edit->has_focus());

    // It covers (1000, 300) but is made without being activated, so it can only become the
    // foreground window through the click below. The edit's count staying at 1 shows that the
    // click stopped at the overlay.
    const Hwnd overlay = sim->add_window({.title = "Overlay", .rect = {950, 250, 1100, 350}, .topmost = true, .activate = false});
    send({at(1000, 300, mouseeventf::left_down), at(1000, 300, mouseeventf::left_up)});
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(api().get_foreground_window(), overlay);
}

// As Windows does: floor(absolute x extent / 65536), then held to the monitors.
TEST(SimInput, AbsoluteCoordinatesMapBackRoundedDown) {
    ScopedDesktop sim;
    struct Case {
        const char* name;
        std::int32_t absolute;
        std::int32_t x;  // on the 1920 pixels across
    };
    // With 1920 pixels across, 34 * 1920 / 65536 is 0.996 and gives pixel 0, while 35 gives 1.03
    // and so pixel 1. For pixel 450, 450 * 65535 / 1920 cuts to 15359, which maps back to 449;
    // 15360 is the first value that gives 450.
    const Case cases[] = {
        {"origin", 0, 0},
        {"just short of the second pixel", 34, 0},
        {"the second pixel", 35, 1},
        {"65535 is the last pixel", 65535, 1919},
        {"the scale of 65535 falls a pixel short", 450 * 65535 / 1920, 449},
        {"the least value for the pixel", 15360, 450},
        {"past the far edge", 65536 * 2, 1919},
        {"left of the screen", -1, 0},
    };
    for (const Case& c : cases) {
        send({MouseInput{c.absolute, 0, 0, mouseeventf::move | mouseeventf::absolute}});
        EXPECT_EQ(sim->cursor(), (Point{c.x, 0})) << c.name;
    }
}

// Past the primary the pointer reaches the monitors beside it; where none is (between monitors
// of other sizes, or past them all) it is held to the nearest pixel of the nearest monitor, as
// Windows holds it, so an action sent there lands elsewhere.
TEST(SimInput, ThePointerIsHeldToTheMonitors) {
    ScopedDesktop sim({.screen_width = 200, .screen_height = 100, .other_monitors = {{200, 0, 300, 50}, {-100, 20, 0, 120}}});
    struct Case {
        const char* name;
        std::int32_t x, y;
        Point lands;
    };
    // The right and bottom edges of a monitor are outside it, hence 49 and 299. (400, 300) is
    // about 271 pixels from the right monitor's corner (299, 49) and about 284 from the primary's
    // (199, 99), so the right monitor holds it.
    const Case cases[] = {
        {"on the right monitor", 250, 40, {250, 40}},
        {"below the right monitor", 250, 80, {250, 49}},
        {"on the left monitor", -50, 110, {-50, 110}},
        {"above the left monitor", -50, 5, {-50, 20}},
        {"past them all", 400, 300, {299, 49}},
    };
    for (const Case& c : cases) {
        // Absolute values are scaled by the primary's size even for points on other monitors, so
        // these fall below 0 or above 65535. The `at` helper assumes another screen size and
        // cannot be used.
        send({MouseInput{absolute_for_pixel(c.x, 200), absolute_for_pixel(c.y, 100), 0,
                         mouseeventf::move | mouseeventf::absolute}});
        EXPECT_EQ(sim->cursor(), c.lands) << c.name;
    }
    // The move starts from where the pointer was held, not from the (400, 300) asked for. It would
    // reach (299, 89), which is on no monitor, so the pointer is held at the same pixel again.
    send({MouseInput{0, 40, 0, mouseeventf::move}});  // relative, from (299, 49) down
    EXPECT_EQ(sim->cursor(), (Point{299, 49}));
}

TEST(SimInput, TheWheelIsRecordedWhereThePointerIs) {
    ScopedDesktop sim;
    const auto t = two_editors(sim);
    send({at(100, 100, mouseeventf::move)});
    // The record gives no position of its own; the window and point in the journal come from the
    // move before it.
    send({MouseInput{0, 0, -360, mouseeventf::wheel}});
    const auto wheel = sim->wheel_journal();
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel[0].delta, -360);
    EXPECT_EQ(wheel[0].window, t.left);
    EXPECT_EQ(wheel[0].point, (Point{100, 100}));
}

TEST(SimInput, RefusedAndPartialInsertsDropTheirRecords) {
    ScopedDesktop sim;
    const auto t = two_editors(sim);
    sim->root(t.right).child(0).set_editable(true);
    api().set_foreground_window(t.right);
    send({at(1000, 300, mouseeventf::move), at(1000, 300, mouseeventf::left_down), at(1000, 300, mouseeventf::left_up)});

    sim->limit_insert(1);
    // Only the down of "a" gets in. That is enough to type the letter, as the down does the
    // typing; its up and both records of "b" are dropped.
    EXPECT_EQ(send({unit(u'a'), unit(u'a', true), unit(u'b'), unit(u'b', true)}), 1u);
    sim->limit_insert(std::nullopt);
    sim->refuse_input();
    EXPECT_EQ(send({unit(u'c'), unit(u'c', true)}), 0u);
    sim->refuse_input(false);
    // The policy gets the call's number, from 0, and its record count, and returns how many to
    // insert. Refused calls are numbered too: the click is 0, "ab" 1, "c" 2, "d" 3 and "e" 4, so
    // only "e" is dropped. Another send added above would shift this.
    sim->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 4 ? 0 : count; });
    EXPECT_EQ(send({unit(u'd'), unit(u'd', true)}), 2u);
    EXPECT_EQ(send({unit(u'e'), unit(u'e', true)}), 0u);

    EXPECT_EQ(t.right_edit->value(), "ad");
    const auto journal = sim->input_journal();
    // Dropped records are journalled too: 3 for the click, 4 for "ab" and 2 each for "c", "d" and
    // "e" make 13. Those not inserted are 3 of "ab", 2 of "c" and 2 of "e", which makes 7.
    EXPECT_EQ(journal.size(), 13u);
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const auto& e) { return !e.inserted; }), 7);
}

}  // namespace
}  // namespace kelo::sim::desktop
