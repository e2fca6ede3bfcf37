// Agent actions on a simulated desktop with a small editor window: what each action sends and
// when, the texts it returns, how failures stop it, and the refusals of unsafe input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/executor.hpp"
#include "input/helpers.hpp"
#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::commands::agent {
namespace {

using namespace std::chrono_literals;
namespace action = kelo::agent::action;
namespace target = kelo::agent::target;
using kelo::agent::AgentAction;
using kelo::agent::ScrollDirection;
using platform::Hwnd;
using sim::desktop::Element;
using sim::desktop::KeyEvent;
using sim::desktop::ScopedDesktop;
using Lines = std::vector<std::string>;

// The edit's key handler compares against this code to follow Control. It is the same key that the
// journal prints in hex as "down 11".
constexpr std::uint16_t kVkControl = 0x11;

// The absolute coordinates of the two element centres on the 1920 x 1080 screen.
constexpr const char* kAtSave = "5120,9103";   // (150, 150)
// Both pairs are pixel * 65536 / screen size, rounded up: 500 * 65536 / 1920 = 17066.7 gives
// 17067, and 150 * 65536 / 1080 = 9102.2 gives 9103. A different screen size or element rectangle
// needs new numbers here.
constexpr const char* kAtBody = "17067,27004";  // (500, 445)

// Folds both sides of a result into one string, so a case table can hold a success text and a
// failure in the same column. The "error: " prefix keeps a failure from passing for a success with
// the same words.
std::string outcome(const support::Result<std::string, std::string>& r) { return r ? *r : "error: " + r.error(); }

// A window "Notes - Editor" at (100, 100)-(900, 700), in the foreground, with a button
// "Save" centred at (150, 150) and an edit "Body" centred at (500, 445) that holds "Draft: ".
// Control+A in the edit selects everything, so that typing next replaces it.
struct Editor {
    // The click and key handlers capture this, so an Editor has to stay where it was built; the
    // tests construct a fresh one in place for each case and never copy or move it.
    Editor() {
        window = sim->add_window({.title = "Notes - Editor", .rect = {100, 100, 900, 700}});
        auto& root = sim->root(window);
        save = &root.add("button", "Save").set_automation_id("save").set_rect({110, 135, 190, 165});
        // Counts the clicks that really reach the button. The text an action returns names only
        // the point, so this is how a test tells that the button, and not a window above it, got
        // the click.
        save->on_click([this](Element&, const auto&) {
            ++save_clicks;
            return true;
        });
        body = &root.add("edit", "Body").set_editable(true).set_value("Draft: ").set_rect({110, 200, 890, 690});
        // Follows Control on both its press and its release, so an A after Control has come up is
        // not taken for Control+A. Each other key returns false and leaves the value as it is.
        body->on_key([this](Element& edit, const KeyEvent& key) {
            if (key.virtual_key == kVkControl) control_down = key.down;
            if (key.virtual_key != 'A' || !key.down || !control_down) return false;
            edit.set_value("");
            return true;
        });
        // Read last, once the window is set up, so the journal times and elapsed_ms() count from
        // zero for the action under test.
        start = sim.clock().now();
    }

    // Runs the action against the main window even when a dialog is open; finding the dialog is
    // left to the executor. The default control carries no stop condition.
    support::Result<std::string, std::string> run(const AgentAction& a, const input::InputControl& control = {}) {
        return execute_agent_action(a, window, control);
    }
    // One line per event, as "call:event@ms": the number in front is the index of the input call
    // that sent it, so events with the same number went out together. Times are relative to start,
    // and a "!" before the @ marks an event the insert policy did not accept.
    Lines journal() const { return input::testing::describe(sim->input_journal(), start); }
    // Matches the colon together with the sign, so that an ordinary key release such as "3:up
    // 53@30" is not mistaken for the release of a typed character.
    static bool is_text_event(const std::string& line) {
        return line.find(":u+") != std::string::npos || line.find(":u-") != std::string::npos;
    }
    // The journal without the Unicode events of typed text.
    Lines journal_without_text() const {
        // Erasing lines leaves the call numbers of the others untouched, so a gap in them shows
        // where typing calls stood.
        Lines lines = journal();
        std::erase_if(lines, [](const std::string& line) { return is_text_event(line); });
        return lines;
    }
    // The complement of journal_without_text(): a press and a release for each typed character, in
    // the order sent.
    Lines text_events() const {
        Lines lines = journal();
        std::erase_if(lines, [](const std::string& line) { return !is_text_event(line); });
        return lines;
    }
    // Measured on the simulated clock, which moves with the waits of the action and not with the
    // speed of the machine. That is why the tests can compare exact milliseconds.
    long elapsed_ms() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(sim.clock().now() - start).count());
    }
    Hwnd foreground() const { return platform::api().get_foreground_window(); }

    // Declared before the handles and element pointers below, which refer to things inside it and
    // are of use only while it lives.
    ScopedDesktop sim;
    Hwnd window = platform::kNoWindow;
    Element* save = nullptr;
    Element* body = nullptr;
    int save_clicks = 0;
    bool control_down = false;
    // Zero point for the times in journal() and for elapsed_ms().
    runtime::SteadyTime start;
};

TEST(ExecutorClicks, ClickAtTheResolvedPointAndSayWhere) {
    struct Case {
        const char* what;
        AgentAction action;
        std::string text;
        Lines journal;
    };
    // Builds one expected journal line for a mouse event. Flags 0x8001 move the pointer to the
    // absolute position; 0x8002 and 0x8004 press and release the left button, 0x8008 and 0x8010
    // the right one.
    const auto at = [](const char* what, std::uint32_t flags, long ms, int call) {
        return fmt::format("{}:mouse {:x} {} 0@{}", call, flags, what, ms);
    };
    // The pointer moves at 0 ms in a call of its own, then press and release share one call at 10
    // ms. A double click repeats the whole sequence, the move included, from 60 ms: calls 2 and 3,
    // with the second press at 70 ms.
    const Case cases[] = {
        {"click by name", action::Click{target::ByName{"Save"}}, "Clicked at (150, 150)",
         {at(kAtSave, 0x8001, 0, 0), at(kAtSave, 0x8002, 10, 1), at(kAtSave, 0x8004, 10, 1)}},
        {"right click by automation id", action::RightClick{target::ByAutomationId{"save"}},
         "Right clicked at (150, 150)",
         {at(kAtSave, 0x8001, 0, 0), at(kAtSave, 0x8008, 10, 1), at(kAtSave, 0x8010, 10, 1)}},
        {"double click by coordinates: two clicks about 60 ms apart",
         action::DoubleClick{target::ByCoordinates{150, 150}}, "Double clicked at (150, 150)",
         {at(kAtSave, 0x8001, 0, 0), at(kAtSave, 0x8002, 10, 1), at(kAtSave, 0x8004, 10, 1),
          at(kAtSave, 0x8001, 60, 2), at(kAtSave, 0x8002, 70, 3), at(kAtSave, 0x8004, 70, 3)}},
    };
    for (const auto& c : cases) {
        // A new desktop for each case, so call numbers and times start at zero again.
        Editor ed;
        EXPECT_EQ(outcome(ed.run(c.action)), c.text) << c.what;
        EXPECT_EQ(ed.journal(), c.journal) << c.what;
    }
}

// The mail window spans (0, 0) to (400, 400) and so hides Save at (150, 150). The click can reach
// the button only after the editor has been raised above it.
TEST(ExecutorClicks, BringTheTargetWindowToTheFrontFirst) {
    Editor ed;
    // A window of another application over the Save button, in the foreground.
    const Hwnd mail = ed.sim->add_window({.title = "Inbox - Mail", .rect = {0, 0, 400, 400}});
    // Hidden and minimised windows cover nothing.
    ed.sim->add_window({.title = "Hidden", .rect = {0, 0, 400, 400}, .visible = false});
    ed.sim->add_window({.title = "Minimised", .rect = {0, 0, 400, 400}, .minimized = true});
    // Makes sure that the mail is what the action has to displace, and that neither the hidden nor
    // the minimised window took the foreground when it was added.
    ASSERT_EQ(ed.foreground(), mail);
    EXPECT_EQ(outcome(ed.run(action::Click{target::ByName{"Save"}})), "Clicked at (150, 150)");
    // A click sent before the window was raised would have landed on the mail and left this at 0,
    // with the same text returned.
    EXPECT_EQ(ed.save_clicks, 1);
    EXPECT_EQ(ed.foreground(), ed.window);
}

TEST(ExecutorKeys, ComboPressesInOrderAndReleasesInReverseTenMillisecondsApart) {
    // Case and the spaces around each name do not matter to the keys sent, but the returned text
    // repeats the string exactly as it was given.
    for (const char* keys : {"ctrl+shift+s", " Ctrl + SHIFT + S "}) {
        Editor ed;
        EXPECT_EQ(outcome(ed.run(action::KeyCombo{keys})), fmt::format("Pressed: {}", keys));
        // Each event is a call of its own. The modifiers go down before S (53) and come up after
        // it, so the letter is pressed and released with both still held.
        EXPECT_EQ(ed.journal(), (Lines{"0:down 11@0", "1:down 10@10", "2:down 53@20", "3:up 53@30", "4:up 10@40",
                                       "5:up 11@50"}))
            << keys;
        // Six events 10 ms apart, with a pause after the last one too: it goes out at 50 ms and
        // the action returns at 60.
        EXPECT_EQ(ed.elapsed_ms(), 60) << keys;
    }
}

// Keys that act inside the target window pass, the ones that close it included.
TEST(ExecutorKeys, InWindowCombinationsNextToTheShellsOnesPass) {
    // Each is close to a combination refused further down: ctrl+tab to alt+tab, esc to ctrl+esc,
    // ctrl+alt+d to ctrl+alt+del. The refusal has to match the whole combination and not a single
    // key in it.
    for (const char* keys : {"alt+f4", "ctrl+tab", "ctrl+shift+tab", "esc", "shift+tab", "ctrl+alt+d"}) {
        Editor ed;
        EXPECT_EQ(outcome(ed.run(action::KeyCombo{keys})), fmt::format("Pressed: {}", keys));
        EXPECT_FALSE(ed.journal().empty()) << keys;
    }
}

TEST(ExecutorKeys, UnknownKeyFailsBeforeAnyKeyGoesDown) {
    struct Case {
        const char* keys;
        const char* error;
    };
    // The valid modifiers before the bad name must not be pressed, or they would stay down after
    // the failure; so every name is looked up before the first event. The message gives the name
    // trimmed but in its own case, and an empty string counts as one key with an empty name.
    const Case cases[] = {
        {"ctrl+ins", "error: Input simulation failed: Unknown key: ins"},
        {"Ctrl+Shift+ Bogus ", "error: Input simulation failed: Unknown key: Bogus"},
        {"", "error: Input simulation failed: Unknown key: "},
    };
    for (const auto& c : cases) {
        Editor ed;
        EXPECT_EQ(outcome(ed.run(action::KeyCombo{c.keys})), c.error) << '"' << c.keys << '"';
        EXPECT_TRUE(ed.journal().empty()) << '"' << c.keys << '"';
    }
}

TEST(ExecutorWait, SleepsTheRequestedTimeUnlessStopped) {
    struct Case {
        const char* what;
        std::uint32_t milliseconds;
        // Empty means that no stop is set at all, while 0 is a stop already in force when the wait
        // begins.
        std::optional<long> stop_at_ms;
        long elapsed_ms;
    };
    // The stop is looked at between slices: one that comes at 180 ms is noticed at 200. A wait of
    // 30 ms takes 30 and is not rounded up to a whole slice.
    const Case cases[] = {
        {"a long wait", 1500, std::nullopt, 1500},
        {"a wait shorter than a slice", 30, std::nullopt, 30},
        {"no wait", 0, std::nullopt, 0},
        {"a stop during the wait ends it at the next slice", 1500, 180, 200},
        {"a stop before the wait", 1500, 0, 0},
    };
    for (const auto& c : cases) {
        Editor ed;
        // A wait needs no foreground and must not take it.
        const Hwnd mail = ed.sim->add_window({.title = "Inbox - Mail", .rect = {0, 0, 400, 400}});
        input::InputControl control;
        // The condition reads the simulated clock, which the wait itself moves on, so the stop
        // comes at the same point in each run.
        if (c.stop_at_ms) control.stop = [&ed, at = *c.stop_at_ms] { return ed.elapsed_ms() >= at; };
        // Calls the blocking step directly instead of going through ed.run(). A stopped wait still
        // returns a success that names the requested time, not the time that passed.
        EXPECT_EQ(outcome(execute_action_blocking(action::Wait{c.milliseconds}, ed.window, control)),
                  fmt::format("Waited {}ms", c.milliseconds))
            << c.what;
        EXPECT_EQ(ed.elapsed_ms(), c.elapsed_ms) << c.what;
        EXPECT_EQ(ed.foreground(), mail) << c.what;
        EXPECT_TRUE(ed.journal().empty()) << c.what;
    }
}

TEST(ExecutorScroll, TurnsTheWheelAtTheElementCentre) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        ScrollDirection direction;
        std::int32_t amount;
        std::int32_t delta;
        const char* text;
    };
    // The delta is the amount times 120, negated for Down: 3 down gives -360, and -2 down gives
    // 240, a turn upwards. Results outside 32 bits are clamped to the nearest limit, so the
    // largest amount scrolled Down ends at the minimum.
    const Case cases[] = {
        {ScrollDirection::Down, 3, -360, "Scrolled Down"},
        {ScrollDirection::Up, 3, 360, "Scrolled Up"},
        {ScrollDirection::Down, -2, 240, "Scrolled Down"},
        // Negating the smallest amount must not wrap around to the opposite direction.
        {ScrollDirection::Down, kMin, kMax, "Scrolled Down"},
        {ScrollDirection::Down, kMax, kMin, "Scrolled Down"},
        {ScrollDirection::Up, kMin, kMin, "Scrolled Up"},
    };
    for (const auto& c : cases) {
        Editor ed;
        EXPECT_EQ(outcome(ed.run(action::Scroll{target::ByName{"Body"}, c.direction, c.amount})), c.text);
        // This journal shows where the turn arrived (window and point), while the input journal
        // below shows what was sent. Both are checked because the wheel event itself carries no
        // position.
        const auto wheel = ed.sim->wheel_journal();
        ASSERT_EQ(wheel.size(), 1u) << c.amount;
        EXPECT_EQ(wheel[0].delta, c.delta) << c.amount;
        EXPECT_EQ(wheel[0].point, (platform::Point{500, 445})) << c.amount;
        EXPECT_EQ(wheel[0].window, ed.window) << c.amount;
        // The wheel event has 0,0 for its position and acts where the pointer is, so the move has
        // to come first. No pause separates the two: both are at 0 ms.
        EXPECT_EQ(ed.journal(), (Lines{fmt::format("0:mouse 8001 {} 0@0", kAtBody),
                                       fmt::format("1:mouse 800 0,0 {}@0", c.delta)}))
            << c.amount;
    }
}

TEST(ExecutorType, ClicksWaitsThenTypesOptionallyReplacingTheText) {
    struct Case {
        bool clear_first;
        Lines keys_and_clicks;
        std::string first_text_event, last_text_event;
        long elapsed_ms;
        std::string value;
    };
    // These three lines open both cases: the pointer goes to the centre of the edit and a left
    // click gives it the focus before any key is sent.
    const std::string move = fmt::format("0:mouse 8001 {} 0@0", kAtBody);
    const std::string down = fmt::format("1:mouse 8002 {} 0@10", kAtBody);
    const std::string up = fmt::format("1:mouse 8004 {} 0@10", kAtBody);
    // Without clearing, text starts 50 ms after the click: ten characters at 60 ms, three at 70,
    // done at 80. With clearing, Control+A takes calls 2 to 5 from 60 to 90 ms, the text follows
    // at 130 in calls 6 and 7, and the action ends at 150. 0048 is the H and 0021 the exclamation
    // mark.
    const Case cases[] = {
        {false, {move, down, up}, "2:u+ 0048@60", "3:u- 0021@70", 80, "Draft: Hello, world!"},
        {true,
         {move, down, up, "2:down 11@60", "3:down 41@70", "4:up 41@80", "5:up 11@90"},
         "6:u+ 0048@130",
         "7:u- 0021@140",
         150,
         "Hello, world!"},
    };
    for (const auto& c : cases) {
        Editor ed;
        EXPECT_EQ(outcome(ed.run(action::Type{target::ByName{"Body"}, "Hello, world!", c.clear_first})),
                  "Typed: Hello, world!");
        EXPECT_EQ(ed.journal_without_text(), c.keys_and_clicks) << c.clear_first;
        const Lines text = ed.text_events();
        ASSERT_EQ(text.size(), 26u) << c.clear_first;  // thirteen characters in calls of ten
        // The first and last events fix both the start of the typing and its last batch; the value
        // below shows that what lies between arrived in order.
        EXPECT_EQ(text.front(), c.first_text_event) << c.clear_first;
        EXPECT_EQ(text.back(), c.last_text_event) << c.clear_first;
        EXPECT_EQ(ed.elapsed_ms(), c.elapsed_ms) << c.clear_first;
        EXPECT_EQ(ed.body->value(), c.value) << c.clear_first;
    }
}

// The target is resolved before any input goes out. The typing case asks for the old text to be
// cleared, so a late failure would show as a click or as a lost "Draft: ".
TEST(ExecutorFailures, UnresolvableTargetSendsNothing) {
    struct Case {
        AgentAction action;
        const char* error;
    };
    // An index counts from zero, so the editor's one button is index 0 and index 1 is already past
    // the end. A description is not searched for here: it must have been turned into a position
    // before the action reaches the executor.
    const Case cases[] = {
        {action::Type{target::ByName{"Nope"}, "text", true},
         "error: Element not found by name: 'Nope'. Check the UI tree for available elements."},
        {action::Click{target::ByDescription{"the red button"}},
         "error: Visual target 'the red button' was not pre-resolved. This is a bug - please report it."},
        {action::Scroll{target::ByIndex{"button", 1}, ScrollDirection::Down, 1},
         "error: No button at index 1 (found 1 total)"},
    };
    for (const auto& c : cases) {
        Editor ed;
        EXPECT_EQ(outcome(ed.run(c.action)), c.error);
        EXPECT_TRUE(ed.journal().empty()) << c.error;
        EXPECT_EQ(ed.body->value(), "Draft: ");
    }
}

// Wait, KeyCombo and Done name no element, yet they fail as well, because the window's tree is
// fetched before the kind of action is looked at. With the window alive, Done is answered with
// "Action handled".
TEST(ExecutorFailures, AGoneWindowFailsEveryActionOnItsTree) {
    for (const AgentAction& a : {AgentAction{action::Wait{1500}}, AgentAction{action::KeyCombo{"ctrl+s"}},
                                 AgentAction{action::Done{"finished"}}}) {
        Editor ed;
        ed.sim->destroy_window(ed.window);
        EXPECT_EQ(outcome(ed.run(a)),
                  "error: UI Automation error: Failed to get element from handle: The parameter is incorrect. "
                  "(0x80070057)");
        // The 1500 ms wait never began.
        EXPECT_EQ(ed.elapsed_ms(), 0);
        EXPECT_TRUE(ed.journal().empty());
    }
}

TEST(ExecutorFailures, InputErrorsEndTheActionWhereItGot) {
    {
        // The policy gets the index of the input call and its number of events, and returns how
        // many of them are accepted. Call 0 is the move, so call 1 is the first press and release.
        Editor ed;
        // The first click's button events are refused: no second click follows.
        ed.sim->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 1 ? 0u : count; });
        EXPECT_EQ(outcome(ed.run(action::DoubleClick{target::ByName{"Save"}})),
                  "error: Input simulation failed: Failed to send click");
        // The refused press and release are still recorded, each with its "!". A second click
        // would have added calls 2 and 3.
        EXPECT_EQ(ed.journal(), (Lines{fmt::format("0:mouse 8001 {} 0@0", kAtSave),
                                       fmt::format("1:mouse 8002 {} 0!@10", kAtSave),
                                       fmt::format("1:mouse 8004 {} 0!@10", kAtSave)}));
        // The failure returns at once, without the pause that would lead to the second click.
        EXPECT_EQ(ed.elapsed_ms(), 10);
    }
    {
        // Call 2 is the first batch of text, after the move and the click: twenty events for ten
        // characters, of which nineteen are accepted.
        Editor ed;
        // A typing call that loses one event fails the typing; the click stays done.
        ed.sim->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 2 ? count - 1 : count; });
        EXPECT_EQ(outcome(ed.run(action::Type{target::ByName{"Body"}, "Hello, world!", false})),
                  "error: Input simulation failed: Failed to type text");
        // 1 move + 2 button events + 20 text events = 23. The second batch, with the last three
        // characters, is not sent after the failure.
        EXPECT_EQ(ed.journal().size(), 23u);  // move, click, one typing call of twenty
        EXPECT_TRUE(ed.body->has_focus());
    }
}

// These actions are answered with a success that changes nothing. Since the executor does not even
// raise the target window for them, the mail stays in front.
TEST(ExecutorFailures, ActionsOfTheStepLoopDoNothingHere) {
    const AgentAction actions[] = {
        action::LaunchApp{"Notepad", std::nullopt, std::nullopt},
        action::FocusWindow{"Notepad"},
        action::Done{"finished"},
        action::Error{"stuck", true},
        action::AskUser{"Which patient?"},
    };
    for (const auto& a : actions) {
        Editor ed;
        const Hwnd mail = ed.sim->add_window({.title = "Inbox - Mail", .rect = {0, 0, 400, 400}});
        EXPECT_EQ(outcome(ed.run(a)), "Action handled");
        EXPECT_TRUE(ed.journal().empty());
        EXPECT_EQ(ed.foreground(), mail);
    }
}

// Every action is given the main window, yet names are looked up in the tree of the dialog it
// owns: OK is found at its centre, (640, 415), and Body, which exists in the main window, is not.
TEST(ExecutorPopup, TargetsAndInputBelongToTheActivePopup) {
    Editor ed;
    const Hwnd dialog =
        ed.sim->add_window({.title = "Save As", .rect = {300, 250, 700, 450}, .owner = ed.window});
    ed.sim->root(dialog).add("button", "OK").set_rect({600, 400, 680, 430});
    ASSERT_EQ(ed.foreground(), dialog);

    EXPECT_EQ(outcome(ed.run(action::Click{target::ByName{"OK"}})), "Clicked at (640, 415)");
    EXPECT_EQ(outcome(ed.run(action::Click{target::ByName{"Body"}})),
              "error: Element not found by name: 'Body'. Check the UI tree for available elements.");
    // The main window in front while its dialog is open: the keys go to the dialog.
    ed.sim->activate(ed.window);
    // The main window has just been activated, so the keys would go to it unless the executor
    // first brought the dialog back to the front.
    EXPECT_EQ(outcome(ed.run(action::KeyCombo{"enter"})), "Pressed: enter");
    EXPECT_EQ(ed.foreground(), dialog);
    // The main window beside the dialog may still be clicked.
    EXPECT_EQ(outcome(ed.run(action::Click{target::ByCoordinates{150, 150}})), "Clicked at (150, 150)");
    // Coordinates need no lookup in the dialog's tree. (150, 150) lies inside the main window and
    // clear of the dialog, which starts at (300, 250), so the click goes through to Save.
    EXPECT_EQ(ed.save_clicks, 1);
}

TEST(ExecutorRefusals, UnsafeFormsSendNothing) {
    struct Case {
        const char* what;
        std::function<void(Editor&)> setup;
        AgentAction action;
        const char* error;
    };
    const auto none = [](Editor&) {};
    // The overlay spans (400, 300) to (700, 500) and so covers both points used with it, (500,
    // 445) and (450, 350). Being topmost, it stays above the editor even when the editor is
    // brought forward.
    const auto covered = [](Editor& ed) {
        ed.sim->add_window({.title = "Overlay", .rect = {400, 300, 700, 500}, .topmost = true, .activate = false});
    };
    // The mail starts at x = 1000, beside the editor and not over it, so no point is covered and
    // the refusal can come only from the foreground that the editor fails to get.
    const auto foreground_locked = [](Editor& ed) {
        ed.sim->add_window({.title = "Inbox - Mail", .rect = {1000, 0, 1900, 500}});
        ed.sim->refuse_set_foreground();
    };
    // The screen is checked before the window: (-1, 300) is outside both and is reported as off
    // the screen. Right and bottom edges are exclusive, so x = 1920 is already off a screen 1920
    // wide. Refused combinations are quoted in the message as they were written, whatever their
    // case, spacing or key order.
    const Case cases[] = {
        {"left of the screen", none, action::Click{target::ByCoordinates{-1, 300}},
         "Refused: point (-1, 300) is off the primary screen"},
        {"the screen's right edge", none, action::DoubleClick{target::ByCoordinates{1920, 500}},
         "Refused: point (1920, 500) is off the primary screen"},
        {"an element centre off the screen",
         [](Editor& ed) {
             // Widened to x = 2100 so that the point lies inside the window and just the screen
             // check can refuse it. The button begins on the screen at 1900, but its centre, (1900
             // + 2000) / 2 = 1950, does not.
             ed.sim->set_window_rect(ed.window, {100, 100, 2100, 700});
             ed.sim->root(ed.window).add("button", "Overflow").set_rect({1900, 150, 2000, 170});
         },
         action::RightClick{target::ByName{"Overflow"}}, "Refused: point (1950, 160) is off the primary screen"},
        {"beside the target window", none, action::Click{target::ByCoordinates{50, 50}},
         "Refused: point (50, 50) lies outside the target window"},
        {"a scroll beside the target window", none,
         action::Scroll{target::ByCoordinates{950, 300}, ScrollDirection::Down, 3},
         "Refused: point (950, 300) lies outside the target window"},
        {"typing beside the target window", none, action::Type{target::ByCoordinates{1000, 800}, "x", false},
         "Refused: point (1000, 800) lies outside the target window"},
        {"an always-on-top window over the element", covered, action::Type{target::ByName{"Body"}, "x", true},
         "Refused: another window (Overlay) is in front of the target window at (500, 445)"},
        {"an always-on-top window over a scroll", covered,
         action::Scroll{target::ByCoordinates{450, 350}, ScrollDirection::Up, 1},
         "Refused: another window (Overlay) is in front of the target window at (450, 350)"},
        {"a click while another application keeps the foreground", foreground_locked,
         action::Click{target::ByName{"Save"}}, "Refused: the target window is not in the foreground"},
        {"keys while another application keeps the foreground", foreground_locked, action::KeyCombo{"ctrl+s"},
         "Refused: the target window is not in the foreground"},
        {"the Windows key", none, action::KeyCombo{"win+r"},
         "Refused: key combinations with the Windows key are not allowed"},
        {"the Windows key by another name, any case", none, action::KeyCombo{" Ctrl + WINDOWS + d"},
         "Refused: key combinations with the Windows key are not allowed"},
        {"the Windows key alone", none, action::KeyCombo{"Super"},
         "Refused: key combinations with the Windows key are not allowed"},
        {"Start", none, action::KeyCombo{"ctrl+esc"},
         "Refused: 'ctrl+esc' acts on the desktop shell, not on the target window"},
        {"Task Manager, keys in another order", none, action::KeyCombo{"Shift + CTRL + Escape"},
         "Refused: 'Shift + CTRL + Escape' acts on the desktop shell, not on the target window"},
        {"another window", none, action::KeyCombo{"alt+tab"},
         "Refused: 'alt+tab' acts on the desktop shell, not on the target window"},
        {"another window, backwards", none, action::KeyCombo{"alt+shift+tab"},
         "Refused: 'alt+shift+tab' acts on the desktop shell, not on the target window"},
        {"the window behind", none, action::KeyCombo{"alt+esc"},
         "Refused: 'alt+esc' acts on the desktop shell, not on the target window"},
        {"the secure attention keys", none, action::KeyCombo{"ctrl+alt+del"},
         "Refused: 'ctrl+alt+del' acts on the desktop shell, not on the target window"},
        {"a scroll to the left", none, action::Scroll{target::ByName{"Body"}, ScrollDirection::Left, 2},
         "Refused: scrolling left or right is not supported; scroll up or down instead"},
        {"a scroll to the right", none, action::Scroll{target::ByName{"Body"}, ScrollDirection::Right, 2},
         "Refused: scrolling left or right is not supported; scroll up or down instead"},
    };
    for (const auto& c : cases) {
        Editor ed;
        c.setup(ed);
        const auto result = ed.run(c.action);
        // The success text is read only when this assertion fails, which is when the result holds
        // one.
        ASSERT_FALSE(result) << c.what << ": " << *result;
        EXPECT_EQ(result.error(), c.error) << c.what;
        // Not even the pointer move goes out: a refused action leaves no trace in either journal.
        EXPECT_TRUE(ed.journal().empty()) << c.what;
        EXPECT_TRUE(ed.sim->wheel_journal().empty()) << c.what;
    }
}

// The foreground is checked again between the click and the first character. The click goes out at
// 10 ms, the mail comes up at 20, and the text would have started at 60.
TEST(ExecutorRefusals, TypingStopsWhenAnotherWindowTakesTheForegroundAfterTheClick) {
    Editor ed;
    const Hwnd mail =
        ed.sim->add_window({.title = "Inbox - Mail", .rect = {1000, 0, 1900, 500}, .activate = false});
    // Runs when the simulated clock passes 20 ms, which happens during the action's own wait after
    // the click.
    ed.sim->after(20ms, [&] { ed.sim->activate(mail); });
    EXPECT_EQ(outcome(ed.run(action::Type{target::ByName{"Body"}, "secret", false})),
              "error: Refused: the target window is not in the foreground");
    EXPECT_EQ(ed.journal().size(), 3u);  // the click only
    EXPECT_EQ(ed.body->value(), "Draft: ");
}

// Typing and combinations check between their batches that the target (or a dialog it owns)
// still holds the foreground: a window of another program that comes over it ends the input,
// and the text says how far it got.
TEST(ExecutorRefusals, InputStopsWhenAnotherWindowComesOverTheTarget) {
    struct Case {
        const char* name;
        bool owned;  // the window that comes up is a dialog of the target's
        AgentAction action;
        // Counted on the simulated clock from the moment it is set, just before the action runs.
        std::chrono::milliseconds comes_after;
        std::string outcome;
    };
    // Typing starts at 60 ms with ten characters every 10 ms, so 94 batches are out by 990 and the
    // check at 1000 stops it at 940. The combination presses Control at 0 and Shift at 10, then
    // finds the mail before the third key. The 800 characters last until about 860 ms, so the
    // dialog at 200 comes up in the middle and, being owned by the target, does not end them.
    const std::vector<Case> cases = {
        {"a long text", false, action::Type{target::ByName{"Body"}, std::string(8000, 'x'), false}, 1000ms,
         "error: Input simulation failed: Typing stopped: the target window lost the foreground after 940 of 8,000 "
         "characters"},
        // Shift and Control, down when the mail came, are let go again.
        {"a combination", false, action::KeyCombo{"ctrl+shift+s"}, 15ms,
         "error: Input simulation failed: Key combination stopped: the target window lost the foreground after 2 of 3 "
         "keys"},
        {"a dialog of the target's", true, action::Type{target::ByName{"Body"}, std::string(800, 'x'), false}, 200ms,
         "Typed: " + std::string(800, 'x')},
    };
    for (const auto& c : cases) {
        Editor ed;
        const Hwnd other = ed.sim->add_window({.title = c.owned ? "Find" : "Inbox - Mail",
                                               .rect = {1000, 0, 1900, 500},
                                               .owner = c.owned ? ed.window : platform::kNoWindow,
                                               .activate = false});
        // An editable field in the window that comes up, so that characters sent after the change
        // of foreground would have somewhere to show.
        auto& field = ed.sim->root(other).add("edit", "Search").set_editable(true).set_rect({1010, 10, 1890, 40});
        ed.sim->after(c.comes_after, [&] { ed.sim->activate(other); });
        EXPECT_EQ(outcome(ed.run(c.action)), c.outcome) << c.name;
        // The field must stay empty just when the window belongs to another program; for the
        // target's own dialog the input is allowed to continue, and the outcome alone is compared.
        if (!c.owned) {
            EXPECT_EQ(field.value(), "") << c.name;
        }
    }
}

}  // namespace
}  // namespace kelo::commands::agent
