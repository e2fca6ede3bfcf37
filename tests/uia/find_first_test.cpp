// The two lookups that return a live element: the first element matching a selector's
// properties below a window, and the element at a screen point.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "helpers.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "support/utf.hpp"
#include "uia/element_selector.hpp"
#include "uia/tree.hpp"

namespace kelo::uia::tree {
namespace {

using platform::Hwnd;
using platform::PropertyId;
using sim::desktop::ScopedDesktop;
namespace hr = platform::hr;

// Reads the name from the live element at the time of the call and converts the UTF-16 text to
// UTF-8, so that it compares with plain literals. The inner result is dereferenced unchecked, so
// pass only an element that a lookup has just found.
std::string name_of(const LiveElement& element) { return support::utf16_to_utf8(*element->current_name()); }

// Tells apart elements with equal names: both OK buttons read the same through name_of, but their
// ids are 1 and 1b.
std::string automation_id_of(const LiveElement& element) {
    return support::utf16_to_utf8(*element->current_automation_id());
}

// A window with two buttons that share an automation id and a name that differs only in case.
struct Dialog {
    // Must stay declared ahead of window, whose initializer already uses the simulated desktop.
    ScopedDesktop sim;
    Hwnd window = sim->add_window({.title = "Main"});

    // The order of adding is the order in which the search meets the elements, and expected
    // results rest on it. The name OK fits ids 1 and 1b and gives 1; the class Button fits 2 and 1
    // and gives 2. The lower-case text comes before both OK buttons, so a search that ignored case
    // would return label instead of 1.
    Dialog() {
        auto& root = sim->root(window);
        root.add("text", "ok").set_automation_id("label").set_class_name("Static");
        auto& buttons = root.add("pane", "Buttons").set_class_name("Panel");
        buttons.add("button", "Cancel").set_automation_id("2").set_class_name("Button");
        buttons.add("button", "OK").set_automation_id("1").set_class_name("Button");
        buttons.add("button", "OK").set_automation_id("1b").set_class_name("RichButton");
    }

    // The reader lives only for this call, while callers go on using the returned element, so the
    // element has to stay usable without the reader that found it.
    support::Result<LiveElement, error::AgentError> find(const ElementSelector& selector) {
        auto reader = UiaTreeReader::create();
        return find_first(*reader, window, selector);
    }
};

TEST(UiaFindFirst, CombinesTheSetPropertiesAsExactCaseSensitiveConditions) {
    struct Case {
        const char* what;
        ElementSelector selector;
        std::string automation_id;
    };
    // The row with all three properties passes over id 1, whose name fits but whose class is
    // Button. In the last row only the name takes part: the Cancel button is neither an edit nor
    // below a parent called x, so using either field as a condition would leave nothing to find.
    const Case cases[] = {
        {"name alone, case-sensitive", {.name = "OK"}, "1"},
        {"lower-case name finds the lower-case text", {.name = "ok"}, "label"},
        {"class name alone", {.class_name = "Button"}, "2"},
        {"class name is not a substring match", {.class_name = "RichButton"}, "1b"},
        {"all three", {.name = "OK", .class_name = "RichButton", .automation_id = "1b"}, "1b"},
        {"empty fields are left out", {.name = "", .class_name = "", .automation_id = "2"}, "2"},
        {"control type and parent are not used", {.name = "Cancel", .control_type = "edit", .parent = "x"}, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new desktop for each row, so no row depends on what an earlier one did.
        Dialog dialog;
        auto found = dialog.find(c.selector);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(automation_id_of(*found), c.automation_id);
    }
}

// The root element takes its name from the window title and no child is called Main, so a search
// limited to the descendants would fail here.
TEST(UiaFindFirst, SearchesTheWholeSubtreeIncludingTheWindowElement) {
    Dialog dialog;
    auto found = dialog.find({.name = "Main"});
    ASSERT_TRUE(found);
    EXPECT_EQ(name_of(*found), "Main");
}

TEST(UiaFindFirst, ASelectorWithoutUsableFieldIsRefused) {
    Dialog dialog;
    // An empty name counts as unset, and control type, parent and index do not become conditions.
    // Both selectors therefore leave nothing to search for, which is an error and not a match with
    // the first element met.
    for (const ElementSelector& selector :
         {ElementSelector{}, ElementSelector{.name = "", .control_type = "button", .parent = "Buttons", .index = 0}}) {
        auto found = dialog.find(selector);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().display(), "UI Automation error: Selector has no usable property for FindFirst");
    }
}

TEST(UiaFindFirst, NothingFoundIsTheSearchFailingWithCodeZero) {
    Dialog dialog;
    // Both values exist in the dialog, but on different elements: OK belongs to ids 1 and 1b,
    // while id 2 is Cancel. The conditions must hold together on one element, so the search itself
    // succeeds with no element, hence the zero code.
    auto found = dialog.find({.name = "OK", .automation_id = "2"});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(),
              "UI Automation error: FindFirst failed: The operation completed successfully. (0x00000000)");
}

TEST(UiaFindFirst, EachFailingStepHasItsMessageAndReleasesWhatItMade) {
    struct Case {
        const char* what;
        // Runs on the finished dialog but before the reader is created, so the failure is already
        // in place for each step of the lookup.
        std::function<void(Dialog&)> spoil;
        std::string error;
    };
    // All three fields are set so that each property condition and the AND that joins them get
    // built; otherwise some of the failures below would never be reached.
    const ElementSelector all{.name = "OK", .class_name = "Button", .automation_id = "1"};
    // A code without a system text is shown as its number alone, as in the row for the search.
    const Case cases[] = {
        {"automation id condition",
         [](Dialog& d) { d.sim->fail_create_condition(PropertyId::automation_id, hr::out_of_memory); },
         "Failed to create AutomationId condition: Not enough memory resources are available to complete this "
         "operation. (0x8007000E)"},
        {"name condition", [](Dialog& d) { d.sim->fail_create_condition(PropertyId::name, hr::invalid_arg); },
         "Failed to create Name condition: The parameter is incorrect. (0x80070057)"},
        {"class name condition", [](Dialog& d) { d.sim->fail_create_condition(PropertyId::class_name, hr::fail); },
         "Failed to create ClassName condition: Unspecified error (0x80004005)"},
        {"and condition", [](Dialog& d) { d.sim->fail_and_condition(hr::fail); },
         "Failed to create AND condition: Unspecified error (0x80004005)"},
        {"the search", [](Dialog& d) { d.sim->root(d.window).fail_find_first(hr::element_not_available); },
         "FindFirst failed: (0x80040201)"},
        {"the window element", [](Dialog& d) { d.sim->fail_element_from_handle(hr::fail); },
         "Failed to get element from handle: Unspecified error (0x80004005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dialog dialog;
        c.spoil(dialog);
        // Created here and not through Dialog::find, because the object count below is taken while
        // the reader is still alive.
        auto reader = UiaTreeReader::create();
        auto found = find_first(*reader, dialog.window, all);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().display(), "UI Automation error: " + c.error);
        EXPECT_EQ(dialog.sim->live_uia_objects(), 2u);  // only the reader's own two are left
    }
}

TEST(UiaFindFirst, SearchesTheActivePopupInsteadOfItsOwnerAndLogsIt) {
    Dialog dialog;
    // The owner window also holds an OK button, with id 1, so the id popup-ok proves which of the
    // two trees was searched.
    const Hwnd popup = dialog.sim->add_window({.title = "Confirm", .owner = dialog.window});
    dialog.sim->root(popup).add("button", "OK").set_automation_id("popup-ok");

    // Installed after both windows are built, so that the single expected line can only come from
    // the lookup.
    testing::ScopedLogLines log;
    auto found = dialog.find({.name = "OK"});
    ASSERT_TRUE(found);
    EXPECT_EQ(automation_id_of(*found), "popup-ok");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "kelo_lib::uia::tree");
    EXPECT_EQ(lines[0].message, "UIA: FindFirst from active popup " + std::to_string(popup) +
                                    " instead of main window " + std::to_string(dialog.window));
}

TEST(UiaElementAtPoint, CoordinatesAreTruncatedAndSaturated) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main", .rect = {0, 0, 400, 300}});
    // The two buttons meet at x = 4. Cut toward zero, 3.9 becomes 3 and lands in Corner; rounded,
    // it would become 4 and land in Next.
    sim->root(w).add("button", "Corner").set_rect({0, 0, 4, 10});
    sim->root(w).add("button", "Next").set_rect({4, 0, 8, 10});

    struct Case {
        double x;
        double y;
        std::string name;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the last row x is clamped to the lowest 32-bit value, -2147483648, and y becomes 0. That
    // point is left of the window, which starts at x = 0, so the desktop's own element answers.
    const Case cases[] = {
        {3.9, 5, "Corner"},      // toward zero, not rounded
        {4.0, 5, "Next"},
        {nan, 5, "Corner"},      // not a number queries 0
        {200, 200, "Main"},      // no child there: the window element
        {1e12, 5, "Desktop 1"},  // 2147483647, beyond every window
        {-1e12, nan, "Desktop 1"},
    };
    auto reader = UiaTreeReader::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.x));
        auto found = element_at_point(*reader, c.x, c.y);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(name_of(*found), c.name);
    }
}

TEST(UiaElementAtPoint, AFailedQueryCarriesThePlatformText) {
    ScopedDesktop sim;
    // No window is needed, since the query fails before it matters what lies at the point.
    sim->fail_element_from_point(hr::access_denied);
    auto reader = UiaTreeReader::create();
    auto found = element_at_point(*reader, 10, 10);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), "UI Automation error: Failed to get element at point: Access is denied. (0x80070005)");
}

}  // namespace
}  // namespace kelo::uia::tree
