// Resolving element targets against a small window snapshot: the passes of each kind of
// target and their order, which elements may be chosen, the centre arithmetic, and the texts
// of the failures.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/resolver.hpp"
#include "uia/helpers.hpp"

namespace kelo::commands::agent {
namespace {

namespace target = kelo::agent::target;
using uia::testing::disabled;
using uia::testing::offscreen;
using uia::testing::ScopedLogLines;
using uia::testing::with_id;
using uia::tree::UiaNode;

// Runs `resolve_element_target` over a table of targets against one hand-built element tree, then
// checks the empty-name target on a smaller tree. `at` and `node` give an element its rectangle,
// and `editor` assembles the shared snapshot from them. Each table row pairs a target with either
// the expected point or an expected error, and the loop checks the result together with the log
// lines captured while resolving. The rows depend on the tree's order, flags and rectangles, so
// moving, adding or disabling an element in `editor` can change the indices and centres expected
// further down.
UiaNode at(UiaNode node, double x, double y, double width, double height) {
    node.x = x;
    node.y = y;
    node.width = width;
    node.height = height;
    return node;
}

// Rectangles are absolute, not relative to the parent: Print Preview sits inside Print, which
// starts at x 200, yet its own x of 220 gives the centre 220 + 20 / 2 = 230.
UiaNode node(std::string control_type, std::string name, double x, double y, double width, double height,
             std::vector<UiaNode> children = {}) {
    return at(uia::testing::element(std::move(control_type), std::move(name), std::move(children)), x, y, width,
              height);
}

// Centres: Save (17, 22), Open (110, 20), Print Preview (230, 20), Close Drawer (310, 20),
// the second Save (410, 410), the unnamed edit (-12, 105), Status (0, 580).
UiaNode editor() {
    // The order and flags matter as much as the rectangles. The toolbar's Save comes before the
    // one directly under the root, so a depth-first search meets it first although it is deeper.
    // The disabled Print and the off-screen Drawer each hold a usable button, which shows that an
    // element that cannot be chosen still has its children searched.
    return node("window", "Editor", 0, 0, 800, 600,
                {
                    node("pane", "Toolbar", 0, 0, 800, 40,
                         {
                             with_id(node("button", "Save", 10, 20, 15, 5), "btnSave"),
                             with_id(node("button", "Open", 100, 10, 20, 20), "btnOpen"),
                             disabled(node("button", "Print", 200, 10, 20, 20,
                                           {node("button", "Print Preview", 220, 10, 20, 20)})),
                         }),
                    offscreen(node("pane", "Drawer", 0, 0, 0, 0, {node("button", "Close Drawer", 300, 10, 20, 20)})),
                    node("button", "Save", 400, 400, 20, 20),
                    node("edit", "", -15, 100, 5, 10),
                    node("text", "Status", 0, 580, 0, 0),
                    node("text", "Far", 1e12, -1e12, 10, 10),
                });
}

// One row of the table. Whether `point` is set selects the branch of the loop that checks the row,
// and with it the meaning of `text`.
struct Case {
    const char* what;
    kelo::agent::ElementTarget target;
    std::optional<ScreenPoint> point;  // none: the error below
    std::string text;                  // the log line, or the error
};

TEST(ResolverPasses, ResolveToTheCentreOfTheFirstQualifyingElementOrFail) {
    // The limits a 32-bit coordinate can hold, about 2.1e9 either way. Far has its centre near
    // 1e12 and -1e12, so its row expects x to stop at the maximum and y at the minimum.
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    // Name rows show the passes in order: exact, then ignoring case, then containment. "Print"
    // equals a disabled element's name, so the first two passes find nothing to choose and
    // containment reaches Print Preview. Automation ids have no containment pass, so "btn" fails.
    // Usable buttons in tree order are Save 0, Open 1, Print Preview 2, Close Drawer 3 and the
    // second Save 4, which makes index 5 fail with a total of 5. The edit's centre is -15 + 2.5 =
    // -12.5, and truncation gives -12 where rounding down would give -13.
    const Case cases[] = {
        {"exact name; the first Save depth-first beats the one nearer the root", target::ByName{"Save"},
         ScreenPoint{17, 22}, "Found element by exact name 'Save' at (17, 22)"},
        {"a name that differs in case only is fuzzy", target::ByName{"SAVE"}, ScreenPoint{17, 22},
         "Found element by fuzzy name 'SAVE' at (17, 22)"},
        {"the start of a name resolves by containment", target::ByName{"Ope"}, ScreenPoint{110, 20},
         "Found element containing 'Ope' at (110, 20)"},
        {"a disabled element is passed over for an enabled one inside it", target::ByName{"Print"},
         ScreenPoint{230, 20}, "Found element containing 'Print' at (230, 20)"},
        {"an off-screen pane is passed over, an on-screen element inside it is not", target::ByName{"drawer"},
         ScreenPoint{310, 20}, "Found element containing 'drawer' at (310, 20)"},
        {"an empty name finds the first unnamed element", target::ByName{""}, ScreenPoint{-12, 105},
         "Found element by exact name '' at (-12, 105)"},
        {"an unknown name", target::ByName{"Delete"}, std::nullopt,
         "Element not found by name: 'Delete'. Check the UI tree for available elements."},
        {"exact automation id", target::ByAutomationId{"btnOpen"}, ScreenPoint{110, 20},
         "Found element by automation ID 'btnOpen' at (110, 20)"},
        {"automation id in another case", target::ByAutomationId{"BTNOPEN"}, ScreenPoint{110, 20},
         "Found element by fuzzy automation ID 'BTNOPEN' at (110, 20)"},
        {"part of an automation id does not resolve", target::ByAutomationId{"btn"}, std::nullopt,
         "Element not found by automation ID: 'btn'. Check the UI tree for available IDs."},
        {"index 0 is the first of its type", target::ByIndex{"Button", 0}, ScreenPoint{17, 22},
         "Found Button at index 0 at (17, 22)"},
        {"indices count enabled, on-screen elements only", target::ByIndex{"button", 4}, ScreenPoint{410, 410},
         "Found button at index 4 at (410, 410)"},
        {"an index past the end", target::ByIndex{"Button", 5}, std::nullopt, "No Button at index 5 (found 5 total)"},
        {"the control type is compared as a whole", target::ByIndex{"Butt", 0}, std::nullopt,
         "No Butt at index 0 (found 0 total)"},
        {"centres truncate toward zero", target::ByIndex{"edit", 0}, ScreenPoint{-12, 105},
         "Found edit at index 0 at (-12, 105)"},
        {"a zero-size element resolves to its corner", target::ByName{"Status"}, ScreenPoint{0, 580},
         "Found element by exact name 'Status' at (0, 580)"},
        {"a rectangle far off the screen saturates", target::ByName{"Far"}, ScreenPoint{kMax, kMin},
         fmt::format("Found element by exact name 'Far' at ({}, {})", kMax, kMin)},
        {"coordinates pass through unchecked", target::ByCoordinates{-5, 20000}, ScreenPoint{-5, 20000},
         "Using direct coordinates (-5, 20000)"},
        {"a description must have been resolved earlier", target::ByDescription{"the blue OK button"}, std::nullopt,
         "Visual target 'the blue OK button' was not pre-resolved. This is a bug - please report it."},
    };
    const UiaNode root = editor();
    for (const auto& c : cases) {
        // Created anew for each row, so the lines compared below come from this one resolution and
        // not from earlier rows.
        ScopedLogLines logs;
        const auto resolved = resolve_element_target(c.target, root);
        if (c.point) {
            // Must come before the dereference below, which needs a result. A failed ASSERT also
            // leaves the whole test, so later rows are not run.
            ASSERT_TRUE(resolved) << c.what << ": " << resolved.error();
            EXPECT_EQ(*resolved, *c.point) << c.what;
            // The whole vector is compared, so a successful resolution must log exactly one line,
            // at info level and under this target; an extra line from a pass that found nothing
            // would fail the row.
            EXPECT_EQ(logs.lines(), (std::vector<uia::testing::LogLines::Line>{
                                        {log::Level::Info, "kelo_lib::commands::agent", c.text}}))
                << c.what;
        } else {
            ASSERT_FALSE(resolved) << c.what;
            EXPECT_EQ(resolved.error(), c.text) << c.what;
            // A failure is reported through the returned error alone and leaves nothing in the
            // log.
            EXPECT_TRUE(logs.lines().empty()) << c.what;
        }
    }
}

TEST(ResolverPasses, EmptyNameWithoutUnnamedElementsTakesTheFirstNamedOne) {
    const UiaNode root = node("pane", "", 0, 0, 10, 10, {node("button", "OK", 20, 20, 10, 10)});
    // The unnamed root itself is the first exact match ...
    EXPECT_EQ(*resolve_element_target(target::ByName{""}, root), (ScreenPoint{5, 5}));
    // ... and once it cannot be chosen, containment takes the first element with a name.
    EXPECT_EQ(*resolve_element_target(target::ByName{""}, disabled(root)), (ScreenPoint{25, 25}));
}

}  // namespace
}  // namespace kelo::commands::agent
