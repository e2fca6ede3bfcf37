// Keys, combinations and typing on the simulated desktop: the events, their order, their
// pacing on the virtual clock, and what happens when the desktop refuses some of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/helpers.hpp"
#include "input/keyboard.hpp"
#include "input/mouse.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::input {
namespace {

using sim::desktop::ScopedDesktop;
using testing::describe;
using Lines = std::vector<std::string>;

// Each test gets a desktop of its own and asserts on what the input calls left in its journal and
// on how far they moved its clock. The calls are not handed the desktop; they act on the one that
// is alive.
class Keyboard : public ::testing::Test {
protected:
    // One line per event: the number of the insert call, the event with its code in hexadecimal,
    // then "@" and the milliseconds since start_. A "!" marks an event the desktop refused, so
    // "2:down 53!@20" is a refused press of S in the third call, at 20 ms.
    Lines journal() const { return describe(sim_->input_journal(), start_); }
    long elapsed_ms() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(sim_.clock().now() - start_).count());
    }
    static std::string failure(const InputResult& r) { return r ? std::string("ok") : r.error().display(); }

    ScopedDesktop sim_;
    // Initialised from sim_, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    runtime::SteadyTime start_ = sim_.clock().now();
};

TEST_F(Keyboard, PressKeySendsDownAndUpInOneCallWithoutAPause) {
    ASSERT_TRUE(press_key(Key::Right));
    EXPECT_EQ(journal(), (Lines{"0:down 27@0", "0:up 27@0"}));
    EXPECT_EQ(elapsed_ms(), 0);
    const auto first = std::get<platform::KeyboardInput>(sim_->input_journal()[0].record);
    EXPECT_EQ(first, (platform::KeyboardInput{.virtual_key = 0x27, .scan = 0, .flags = 0, .time = 0, .extra_info = 0}));

    // Only one of the two events is accepted, and a count below the two sent is a failure, not
    // half a success.
    sim_->limit_insert(1);
    EXPECT_EQ(failure(press_key(Key::Tab)), "Input simulation failed: Failed to press key");
}

// Six events are six calls with a 10 ms pause after each, the last included: the last release
// comes at 50 and the clock ends at 60.
TEST_F(Keyboard, ComboTextPressesInOrderAndReleasesInReverseTenMillisecondsApart) {
    ASSERT_TRUE(press_key_combo(" Ctrl + Shift + S "));
    EXPECT_EQ(journal(), (Lines{"0:down 11@0", "1:down 10@10", "2:down 53@20", "3:up 53@30", "4:up 10@40",
                                "5:up 11@50"}));
    EXPECT_EQ(elapsed_ms(), 60);
}

TEST_F(Keyboard, ComboNamesAreTrimmedOfUnicodeWhiteSpaceAndCaseInsensitive) {
    ASSERT_TRUE(press_key_combo("\u00A0ALT\u3000+\tReturn"));
    EXPECT_EQ(journal(), (Lines{"0:down 12@0", "1:down d@10", "2:up d@20", "3:up 12@30"}));
}

// The parts are looked up before the first press, so a bad last part cannot leave Ctrl held down.
// An empty part, as between the two plus signs of "a++b", is an unknown key with an empty name.
// The message gives the part trimmed but in its own case: "Ctrl + INS " names "INS".
TEST_F(Keyboard, UnknownComboPartFailsBeforeAnyKeyIsPressed) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"ctrl+", "Input simulation failed: Unknown key: "},
        {"ctrl+ins", "Input simulation failed: Unknown key: ins"},
        {"Ctrl + INS ", "Input simulation failed: Unknown key: INS"},
        {"", "Input simulation failed: Unknown key: "},
        {"a++b", "Input simulation failed: Unknown key: "},
        {"+a", "Input simulation failed: Unknown key: "},
        {"ctrl+Comma+x", "Input simulation failed: Unknown key: Comma"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(press_key_combo(c.text)), c.message) << '"' << c.text << '"';
    EXPECT_TRUE(sim_->input_journal().empty());
}

TEST_F(Keyboard, EmptyKeyListSendsNothing) {
    ASSERT_TRUE(send_key_combo({}));
    EXPECT_TRUE(sim_->input_journal().empty());
}

TEST_F(Keyboard, RefusedKeyDownReleasesTheKeysAlreadyPressedLastFirst) {
    // The policy returns how many of a call's events go in. Calls count from 0, so call 2 is the
    // press of S.
    sim_->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 2 ? 0u : count; });
    const Key keys[] = {Key::Control, Key::Shift, Key::S};
    EXPECT_EQ(failure(send_key_combo(keys)), "Input simulation failed: Failed to press key down");
    // No pause follows the refused press: the first release is at 20 ms as well. S gets no
    // release, since it never went down.
    EXPECT_EQ(journal(), (Lines{"0:down 11@0", "1:down 10@10", "2:down 53!@20", "3:up 10@20", "4:up 11@30"}));
}

TEST_F(Keyboard, RefusedReleaseGoesOnReleasingAndReportsTheFirstFailure) {
    // The first release (S) and the last (Control) are refused; Shift is still released.
    sim_->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 3 || call == 5 ? 0u : count; });
    // Calls 0 to 2 are the presses; 3, 4 and 5 release S, Shift and Control. Unlike a refused
    // press, a refused release still takes its 10 ms pause.
    const Key keys[] = {Key::Control, Key::Shift, Key::S};
    EXPECT_EQ(failure(send_key_combo(keys)), "Input simulation failed: Failed to release key");
    EXPECT_EQ(journal(), (Lines{"0:down 11@0", "1:down 10@10", "2:down 53@20", "3:up 53!@30", "4:up 10@40",
                                "5:up 11!@50"}));
}

// Each unit is a down and an up event, so 25 characters in batches of 10, 10 and 5 make calls of
// 20, 20 and 10 events.
TEST_F(Keyboard, TypingBatchesTenUnitsPerCallWithAPauseAfterEach) {
    ASSERT_TRUE(type_text("abcdefghijklmnopqrstuvwxy"));  // 25 characters
    const auto entries = sim_->input_journal();
    ASSERT_EQ(entries.size(), 50u);
    std::vector<std::size_t> per_call(3, 0);
    for (const auto& e : entries) ++per_call.at(e.call);
    EXPECT_EQ(per_call, (std::vector<std::size_t>{20, 20, 10}));
    const auto lines = journal();
    EXPECT_EQ(lines[0], "0:u+ 0061@0");
    EXPECT_EQ(lines[1], "0:u- 0061@0");
    EXPECT_EQ(lines[20], "1:u+ 006b@10");
    EXPECT_EQ(lines[49], "2:u- 0079@20");
    EXPECT_EQ(elapsed_ms(), 30);
    const auto& down = std::get<platform::KeyboardInput>(entries[0].record);
    // Typed characters carry no virtual key. Flag 4 marks the event as a Unicode unit and flag 2
    // as a release, so the release has 6.
    EXPECT_EQ(down.virtual_key, 0);
    EXPECT_EQ(down.flags, 4u);
    EXPECT_EQ(std::get<platform::KeyboardInput>(entries[1].record).flags, 6u);
}

// 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give d83d; its lower
// ten, 0x200, added to 0xDC00 give de00. Each half is pressed and released before the next.
TEST_F(Keyboard, CharacterBeyondTheBasicPlaneIsTwoSurrogateUnits) {
    ASSERT_TRUE(type_text("\U0001F600"));
    EXPECT_EQ(journal(), (Lines{"0:u+ d83d@0", "0:u- d83d@0", "0:u+ de00@0", "0:u- de00@0"}));
}

TEST_F(Keyboard, EmptyTextSendsNothing) {
    ASSERT_TRUE(type_text(""));
    EXPECT_TRUE(sim_->input_journal().empty());
    EXPECT_EQ(elapsed_ms(), 0);
}

TEST_F(Keyboard, RefusedBatchStopsTypingAndKeepsWhatWasTyped) {
    sim_->set_insert_policy([](std::size_t call, std::uint32_t count) { return call == 1 ? 0u : count; });
    EXPECT_EQ(failure(type_text(std::string(25, 'x'))), "Input simulation failed: Failed to type text");
    const auto entries = sim_->input_journal();
    ASSERT_EQ(entries.size(), 40u);  // the third batch is never sent
    // Entry 19 ends the accepted first batch and entry 20 opens the second: refused events stay in
    // the journal, marked as not inserted.
    EXPECT_TRUE(entries[19].inserted);
    EXPECT_FALSE(entries[20].inserted);
}

TEST_F(Keyboard, ShortInsertIsAFailureToo) {
    // A full batch is 20 events, so one is left out. Typing ends there without another try at the
    // missing event: the journal holds just the 20 of the first call.
    sim_->limit_insert(19);
    EXPECT_EQ(failure(type_text(std::string(25, 'x'))), "Input simulation failed: Failed to type text");
    EXPECT_EQ(sim_->input_journal().size(), 20u);
}

TEST_F(Keyboard, TypedTextReachesTheFocusedEditWhateverItsCharacters) {
    const auto window = sim_->add_window({.title = "Notes", .rect = {100, 100, 700, 500}});
    auto& edit = sim_->root(window).add("edit", "Body").set_editable(true).set_rect({120, 150, 600, 400});
    ASSERT_TRUE(mouse_click(300, 200, MouseButton::Left));  // focuses the edit
    ASSERT_TRUE(type_text("Grüße, Zoë \U0001F600 — 12/3"));
    EXPECT_EQ(edit.value(), "Grüße, Zoë \U0001F600 — 12/3");
}

// A stop asked between batches and keys: typing ends before the next batch; a combination
// presses no further key and releases the ones it holds, last first.
TEST(KeyboardStop, EndsTypingAndCombinationsPartWay) {
    struct Case {
        const char* name;
        std::size_t checks_before_stop;  // how many times the stop answers "go on"
        bool combination;
        Lines journal;
        std::size_t typed_events;
    };
    // 45 characters are 90 events in five batches. The stop is asked before each batch, so two "go
    // on" answers let 40 events through. In a combination it is asked before each press, and the
    // releases that follow a stop keep the 10 ms pacing.
    const std::vector<Case> cases = {
        {"typing, after two batches", 2, false, {}, 40},
        {"typing, never stopped", 100, false, {}, 90},
        {"a combination, before any key", 0, true, {}, 0},
        {"a combination, after its first key", 1, true, {"0:down 11@0", "1:up 11@10"}, 0},
        {"a combination, after two keys", 2, true, {"0:down 11@0", "1:down 12@10", "2:up 12@20", "3:up 11@30"}, 0},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim;
        const runtime::SteadyTime start = sim.clock().now();
        std::size_t checks = 0;
        // Answers false checks_before_stop times and true from then on. The counter starts at 0
        // again for each case.
        const InputControl stop{.stop = [&] { return checks++ >= c.checks_before_stop; }};
        const InputResult result =
            c.combination ? press_key_combo("ctrl+alt+d", stop) : type_text(std::string(45, 'x'), stop);
        const bool stopped = c.combination || c.typed_events < 90;
        EXPECT_EQ(result ? std::string("ok") : result.error().display(),
                  stopped ? "Input simulation failed: Input stopped before its end" : "ok")
            << c.name;
        if (c.combination) {
            EXPECT_EQ(describe(sim->input_journal(), start), c.journal) << c.name;
        } else {
            EXPECT_EQ(sim->input_journal().size(), c.typed_events) << c.name;
        }
    }
}

// A hold asked before a batch or a key: the keys down are let go, the hold is waited out, and
// the input goes on where it stopped, each character typed once and the released keys pressed
// again.
TEST(KeyboardHold, IsWaitedOutAndTheInputGoesOn) {
    struct Case {
        const char* name;
        bool combination;
        std::size_t hold_at_check;
        Lines journal;  // a combination's
    };
    // The released keys are pressed again in their first order, ctrl then alt, before d goes down.
    // Call numbers and pacing run on across the hold, because the callback here does not move the
    // clock: the last release is at 30 and the first new press at 40.
    const std::vector<Case> cases = {
        {"typing, after two batches", false, 2, {}},
        {"a combination, after two keys", true, 2,
         {"0:down 11@0", "1:down 12@10", "2:up 12@20", "3:up 11@30", "hold", "4:down 11@40", "5:down 12@50",
          "6:down 44@60", "7:up 44@70", "8:up 12@80", "9:up 11@90"}},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim;
        const auto window = sim->add_window({.title = "Notes", .rect = {100, 100, 700, 500}});
        auto& edit = sim->root(window).add("edit", "Body").set_editable(true).set_rect({120, 150, 600, 400});
        if (!c.combination) {
            ASSERT_TRUE(mouse_click(300, 200, MouseButton::Left));  // focuses the edit
        }
        const runtime::SteadyTime start = sim.clock().now();
        std::size_t checks = 0;
        std::size_t held_at = 0;  // journal entries when the hold was waited out
        // Equality asks for the hold at a single check; with ">=" it would be asked for again at
        // each later one.
        const InputControl control{
            .hold = [&] { return checks++ == c.hold_at_check; },
            .wait_out_hold = [&] { held_at = sim->input_journal().size(); },
        };
        const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
        const InputResult result = c.combination ? press_key_combo("ctrl+alt+d", control) : type_text(text, control);
        ASSERT_TRUE(result) << c.name << ": " << result.error().display();
        if (c.combination) {
            Lines lines = describe(sim->input_journal(), start);
            // One line stands for one journal entry, so held_at is also the place among the lines.
            // Its expected value of 4 shows that both keys were up before the wait began.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(held_at), "hold");
            EXPECT_EQ(lines, c.journal) << c.name;
        } else {
            EXPECT_EQ(held_at, 3u + 40u) << c.name;  // the click (move, down, up), then two batches
            EXPECT_EQ(edit.value(), text) << c.name;
        }
    }
}

// Another window in front ends the input before its next batch, or after its last, and says how far
// it got.
TEST(KeyboardTarget, LosingTheForegroundEndsTheInputWithHowFarItGot) {
    struct Case {
        const char* name;
        bool combination;
        std::string text;
        std::size_t checks_in_front;
        std::string error;
    };
    // 214 passed checks are 214 batches of ten, hence 2,140 characters. The 20-character row has
    // two batches and two passed checks, so the third check, after the last batch, is the one that
    // fails: even text sent in full then ends in an error.
    const std::vector<Case> cases = {
        {"typing", false, std::string(8000, 'x'), 214,
         "Typing stopped: the target window lost the foreground after 2,140 of 8,000 characters"},
        {"typing, before it began", false, "abc", 0, "Typing stopped: the target window lost the foreground after 0 of 3 characters"},
        {"typing, during its last batch", false, std::string(20, 'x'), 2,
         "Typing stopped: the target window lost the foreground after 20 of 20 characters"},
        {"a combination", true, "ctrl+alt+d", 2, "Key combination stopped: the target window lost the foreground after 2 of 3 keys"},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim;
        const runtime::SteadyTime start = sim.clock().now();
        std::size_t checks = 0;
        const InputControl control{.in_front = [&] { return checks++ < c.checks_in_front; }};
        const InputResult result = c.combination ? press_key_combo(c.text, control) : type_text(c.text, control);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().display(), "Input simulation failed: " + c.error) << c.name;
        if (c.combination) {
            EXPECT_EQ(describe(sim->input_journal(), start),
                      (Lines{"0:down 11@0", "1:down 12@10", "2:up 12@20", "3:up 11@30"}))
                << c.name;
        } else {
            EXPECT_EQ(sim->input_journal().size(), 2 * 10 * c.checks_in_front) << c.name;
        }
    }
}

// A batch ends on a whole character: the two halves of a character beyond U+FFFF always go in
// one call, so a stop or a check between calls never leaves half of one typed.
TEST(KeyboardTyping, BatchesEndOnWholeCharacters) {
    ScopedDesktop sim;
    // The limit of ten units falls inside the fifth face: "a" and four faces fill nine, and the
    // next would need the tenth and the eleventh.
    const std::string text = "a\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600b";  // 1 + 12 + 1 units
    std::size_t checks = 0;
    const InputControl stop_after_one{.stop = [&] { return checks++ >= 1; }};
    EXPECT_FALSE(type_text(text, stop_after_one));
    const auto entries = sim->input_journal();
    ASSERT_EQ(entries.size(), 18u);  // "a" and four faces: nine units, the fifth face's high half not sent
    const auto last = std::get<platform::KeyboardInput>(entries.back().record);
    EXPECT_EQ(last.scan, 0xDE00);

    // The first desktop is still alive, but typing now goes to this newer one, and its call
    // numbers begin at 0.
    ScopedDesktop fresh;
    ASSERT_TRUE(type_text(text));
    std::vector<std::size_t> per_call;
    for (const auto& e : fresh->input_journal()) {
        if (e.call >= per_call.size()) per_call.resize(e.call + 1, 0);
        ++per_call[e.call];
    }
    // The second batch starts with the fifth face: two faces and "b" are five units, so ten
    // events.
    EXPECT_EQ(per_call, (std::vector<std::size_t>{18, 10}));
}

}  // namespace
}  // namespace kelo::input
