// Pointer actions at a point of a target window: sent only where the target, its popup or a
// window either owns lies under the point; otherwise nothing at all is sent and the window
// lying there comes back, for the caller to name.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "input/pointer.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::input {
namespace {

using platform::Hwnd;
using sim::desktop::ScopedDesktop;

TEST(Pointer, ActsOnlyWhereTheTargetLiesUnderThePoint) {
    ScopedDesktop sim;
    const Hwnd exact = sim->add_window({.title = "EXACT", .rect = {100, 100, 900, 700}});
    const Hwnd dialog = sim->add_window({.title = "Add Perio Chart", .rect = {200, 200, 400, 400}, .owner = exact});
    const Hwnd call = sim->add_window(
        {.title = "Incoming call", .rect = {500, 500, 700, 650}, .topmost = true, .activate = false});
    struct Case {
        const char* name;
        PointerTarget target;
        std::int32_t x, y;
        std::optional<Hwnd> covering;  // none: the action is sent
    };
    const Case cases[] = {
        {"the target", {exact}, 150, 150, std::nullopt},
        {"a window the target owns", {exact}, 300, 300, std::nullopt},
        {"a window in front", {exact}, 600, 600, call},
        {"the bare desktop", {exact}, 1500, 900, platform::kNoWindow},
        {"the owner, seen from the owned window", {dialog}, 150, 150, exact},
        {"the popup given with the target", {dialog, exact}, 150, 150, std::nullopt},
    };
    for (const Case& c : cases) {
        for (const bool scroll : {false, true}) {
            const std::size_t sent_before = sim->input_journal().size();
            const PointerResult done =
                scroll ? scroll_at(c.target, c.x, c.y, 2) : click_at(c.target, c.x, c.y, MouseButton::Left);
            const std::string name = std::string(c.name) + (scroll ? " (scroll)" : " (click)");
            if (!c.covering) {
                EXPECT_TRUE(done) << name;
                EXPECT_EQ(sim->input_journal().size() - sent_before, scroll ? 2u : 3u) << name;
                continue;
            }
            ASSERT_FALSE(done) << name;
            ASSERT_NE(done.error().covering(), nullptr) << name;
            EXPECT_EQ(done.error().covering()->hwnd, *c.covering) << name;
            EXPECT_EQ(sim->input_journal().size(), sent_before) << name;
        }
    }
    auto over = click_at({exact}, 600, 600, MouseButton::Right);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().covering()->title, "Incoming call");
    EXPECT_EQ(over.error().failure(), nullptr);
}

TEST(Pointer, AnInputFailureComesBackAsTheServicesError) {
    ScopedDesktop sim;
    const Hwnd exact = sim->add_window({.title = "EXACT", .rect = {100, 100, 900, 700}});
    sim->refuse_input();
    for (const PointerResult& done : {click_at({exact}, 150, 150, MouseButton::Left), scroll_at({exact}, 150, 150, 1)}) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().covering(), nullptr);
        ASSERT_NE(done.error().failure(), nullptr);
        EXPECT_EQ(done.error().failure()->display(), "Input simulation failed: Failed to move mouse");
    }
}

}  // namespace
}  // namespace kelo::input
