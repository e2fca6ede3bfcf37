// The searches over a snapshot: selector matching, the strict search with its index, the
// relaxed search's reduced selectors, and the plain searches of the desktop agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "uia/element_selector.hpp"
#include "uia/tree.hpp"

namespace kelo::uia::tree {
namespace {

using testing::disabled;
using testing::element;
using testing::offscreen;
using testing::with_class;
using testing::with_id;

// Copies the names out in the order of the pointers, so a comparison with an expected list checks
// both which nodes were found and their order. Each pointer is dereferenced without a null test,
// so only results of a collecting search belong here.
std::vector<std::string> names(const std::vector<const UiaNode*>& nodes) {
    std::vector<std::string> out;
    for (const UiaNode* node : nodes) out.push_back(node->name);
    return out;
}

// Each row sets a selector against one node built by hand, so no tree walk is involved. The rows
// pin down that the fields compare differently: a name matches when either text contains the
// other, class and control type only when the node's text contains the selector's, and an
// automation id only as a whole. Letter case is ignored in all four.
TEST(UiaSelectorMatch, EachFieldFollowsItsOwnComparison) {
    struct Case {
        const char* what;
        UiaNode node;
        ElementSelector selector;
        bool matches;
    };
    // The same shortened text shows the difference between the fields: the node name "Sa" matches
    // the selector "save", but the node class "Ed" does not match "Edit". A designated initializer
    // leaves the fields it does not name unset, which is distinct from setting them to an empty
    // text, although both put no condition on the node here.
    const Case cases[] = {
        {"a disabled node never matches", disabled(element("button", "Save")), {.name = "Save"}, false},
        {"off-screen does not matter", offscreen(element("button", "Save")), {.name = "Save"}, true},
        {"name: equal but for case", element("button", "Save"), {.name = "save"}, true},
        {"name: the node's contains the selector's", element("button", "Save As"), {.name = "save"}, true},
        {"name: the selector's contains the node's", element("button", "Sa"), {.name = "save"}, true},
        {"name: an empty node name", element("button", ""), {.name = "save"}, false},
        {"name: unrelated", element("button", "Open"), {.name = "save"}, false},
        {"name: full Unicode lower-casing", element("button", "ÄRGER ΣΟΦΊΑ"), {.name = "ärger σοφία"}, true},
        {"class: equal", with_class(element("edit"), "Edit"), {.class_name = "Edit"}, true},
        {"class: contained, any case", with_class(element("edit"), "RichEdit20W"), {.class_name = "edit"}, true},
        {"class: the node's is only part of it", with_class(element("edit"), "Ed"), {.class_name = "Edit"}, false},
        {"class: an empty node class", element("edit"), {.class_name = "Edit"}, false},
        {"automation id: equal but for case", with_id(element("button"), "BtnOK"), {.automation_id = "btnok"}, true},
        {"automation id: whole text only", with_id(element("button"), "BtnOK2"), {.automation_id = "btnok"}, false},
        {"automation id: an empty node id", element("button"), {.automation_id = "btnok"}, false},
        {"control type: contained", element("split button"), {.control_type = "Button"}, true},
        {"control type: an empty node control type", element(""), {.control_type = "button"}, false},
        {"control type: not contained", element("button"), {.control_type = "split button"}, false},
        {"no field set matches any enabled node", element("pane"), {}, true},
        {"empty texts set no condition", element("pane"), {.name = "", .class_name = "", .automation_id = ""}, true},
        {"parent and index are not compared", element("button", "OK"), {.name = "OK", .parent = "Toolbar", .index = 7},
         true},
        {"every set field must hold", with_id(element("button", "OK"), "1"), {.name = "OK", .automation_id = "2"},
         false},
        {"a placeholder", UiaNode::placeholder(), {.control_type = "..."}, false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's text is streamed so that
    // the failing one can be told from the output.
    for (const Case& c : cases) {
        EXPECT_EQ(c.node.matches_selector(c.selector), c.matches) << c.what;
    }
}

// Five nodes named "Row n" at different depths, in traversal order Row 1 to Row 5.
UiaNode grid() {
    // Depth-first, the nodes come as Chart, Upper, Row 1, Inner, Row 2, Row 3, Row 9, Lower, Row
    // 4, Row 5. Row 9 is disabled and stands before Row 4 on purpose: if it were counted, index 4
    // would give Row 4 instead of Row 5.
    return element("window", "Chart",
                   {element("pane", "Upper", {element("text", "Row 1"), element("pane", "Inner", {element("text", "Row 2")})}),
                    element("text", "Row 3"), disabled(element("text", "Row 9")),
                    element("pane", "Lower", {element("text", "Row 4"), element("text", "Row 5")})});
}

// The index counts matches from zero over the whole tree, not among siblings, and a missing index
// acts like 0. An index beyond the last match gives null here, where the relaxed search would fall
// back to a first match.
TEST(UiaStrictSearch, TakesTheFirstMatchOrTheIndexthInTraversalOrder) {
    const UiaNode root = grid();
    struct Case {
        ElementSelector selector;
        const char* found;  // nullptr: none
    };
    // The pane row tells the traversal apart: depth-first the panes are Upper, Inner, Lower, so
    // index 1 is Inner, while a search level by level would give Lower. "Row 6" finds nothing
    // because neither it nor any of the row names contains the other.
    const Case cases[] = {
        {{.name = "row"}, "Row 1"},
        {{.name = "row", .index = 0}, "Row 1"},
        {{.name = "row", .index = 2}, "Row 3"},
        {{.name = "row", .index = 4}, "Row 5"},  // the disabled row is not counted
        {{.name = "row", .index = 5}, nullptr},
        {{}, "Chart"},  // no field set: the root when it is enabled
        {{.control_type = "pane", .index = 1}, "Inner"},
        {{.name = "Row 6"}, nullptr},
    };
    for (const Case& c : cases) {
        const UiaNode* found = root.find_by_selector(c.selector);
        if (!c.found) {
            EXPECT_EQ(found, nullptr);
        } else {
            // ASSERT stops the test before the next line would read through a null pointer.
            ASSERT_NE(found, nullptr) << c.found;
            EXPECT_EQ(found->name, c.found);
        }
    }
    // Disabling the root takes only the root out of the search. Its children are still visited, so
    // the empty selector falls to the first enabled node below it. The temporary tree lives until
    // the end of the statement, which is long enough to read the name through the returned
    // pointer.
    EXPECT_EQ(disabled(grid()).find_by_selector({})->name, "Upper");
}

// The relaxed search begins with the full selector and moves on to a reduced one only when the
// step before found nothing. Each row is built to fail the earlier steps and succeed at a known
// one, so a change in the order of the steps or in the fields they keep shows up as a different
// node.
TEST(UiaRelaxedSearch, RetriesWithReducedSelectorsInTurn) {
    // Two nodes are named OK, the text before the button. A search by name alone therefore gives
    // the text, and only a step that keeps the control type can reach the button.
    const UiaNode root = element(
        "window", "Main",
        {with_id(element("button", "Apply"), "42"), element("text", "OK"), element("button", "OK"),
         with_class(with_id(element("button", "Close"), "7"), "Button")});
    struct Case {
        const char* what;
        ElementSelector selector;
        const char* found;
    };
    // For index 5 there are just two OK nodes, so the strict search comes back empty and the
    // fallback has to ignore the index. With id "99" no node fits, so that row passes through the
    // automation id step and ends at the name step, which still honours the control type "button".
    const Case cases[] = {
        {"strict first", {.name = "close", .class_name = "Button"}, "Close"},
        {"index past the matches: the first match", {.name = "OK", .index = 5}, "OK"},
        {"then the automation id alone", {.name = "OK", .automation_id = "42"}, "Apply"},
        {"then the name with the control type", {.name = "OK", .automation_id = "99", .control_type = "button"}, "OK"},
        {"the name step drops the class name", {.name = "OK", .class_name = "Missing"}, "OK"},
        {"nothing fits any step", {.name = "Print", .automation_id = "99"}, nullptr},
        // Present but empty: the automation id step matches every enabled node, the root first.
        {"an empty automation id is still present", {.name = "Print", .automation_id = ""}, "Main"},
        {"an empty name keeps only the control type", {.name = "", .class_name = "Missing", .control_type = "text"},
         "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UiaNode* found = root.find_by_selector_relaxed(c.selector);
        if (!c.found) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name, c.found);
        // The name cannot tell the two OK nodes apart, so the control type is checked as well.
        // This find is case-sensitive, so the table has to write its control types in the same
        // case as the tree.
        if (c.selector.control_type) {
            EXPECT_NE(found->control_type.find(*c.selector.control_type), std::string::npos);
        }
    }
}

// In the first tree OK comes before Apply in traversal order, yet Apply is returned, because the
// id step searches the whole tree before the name step starts. In the second tree no node has id
// "42", so the id step is empty and the name decides.
TEST(UiaRelaxedSearch, AutomationIdFirstThenNameWhenNoNodeHasBoth) {
    const UiaNode with_both_apart =
        element("window", "Main", {element("button", "OK"), with_id(element("button", "Apply"), "42")});
    EXPECT_EQ(with_both_apart.find_by_selector_relaxed({.name = "OK", .automation_id = "42"})->name, "Apply");
    const UiaNode without_id = element("window", "Main", {element("button", "Cancel"), element("button", "OK")});
    EXPECT_EQ(without_id.find_by_selector_relaxed({.name = "OK", .automation_id = "42"})->name, "OK");
}

TEST(UiaSearch, PlaceholdersAreNeverFound) {
    // The root has an empty name and id, so it would itself answer the empty queries below.
    // Disabling it leaves the placeholder as the only candidate, and a null result then really
    // says something about placeholders.
    const UiaNode root = disabled(element("window", "", {UiaNode::placeholder()}));
    EXPECT_EQ(root.find_by_selector({.control_type = "..."}), nullptr);
    // The empty name and id are present but set no condition, so the control type is the only text
    // that could select a node in the strict step, and the placeholder carries exactly that text.
    EXPECT_EQ(root.find_by_selector_relaxed({.name = "", .automation_id = "", .control_type = "..."}), nullptr);
    EXPECT_EQ(root.find_by_name(""), nullptr);
    EXPECT_EQ(root.find_by_automation_id(""), nullptr);
    EXPECT_TRUE(root.find_by_control_type("...").empty());
}

// Enabled and on-screen nodes qualify for the plain searches; the others are passed over but
// their children are searched.
UiaNode agent_tree() {
    // The two nodes named exactly "Save" differ in state: the first is off-screen, the second is
    // enabled inside a disabled pane. Getting "SaveBtn" thus proves both that the first was passed
    // over and that the pane's children were searched. The order matters too, since a later test
    // takes the "Save As" button as child 3.
    return element(
        "window", "Main",
        {offscreen(with_id(element("button", "Save"), "save")),
         disabled(element("pane", "Tools", {with_id(element("button", "Save"), "SaveBtn"), element("button", "")})),
         disabled(element("button", "Disabled")), with_id(element("Button", "Save As"), "saveAs"),
         element("edit", "Straße")});
}

TEST(UiaPlainSearch, ExactCaseInsensitiveAndContainedLookups) {
    const UiaNode root = agent_tree();
    struct Case {
        const char* what;
        // Filled while the table is being built, and points into the tree above it, so that tree
        // has to outlive the table.
        const UiaNode* found;
        const char* automation_id;  // nullptr: none
    };
    // The lookups ending in _ci and the contained one lower-case the node's text but use the query
    // as given, so callers must lower-case it first: "save as" equals the lowered "Save As", while
    // the query "Save As" can never equal it. An expected empty id means that a node without an id
    // was found, which is not the same as nullptr.
    const Case cases[] = {
        {"name, exact", root.find_by_name("Save"), "SaveBtn"},
        {"name, exact is case-sensitive", root.find_by_name("save"), nullptr},
        {"name, empty: the first qualifying node without a name", root.find_by_name(""), ""},
        {"name, lower-cased", root.find_by_name_ci("save as"), "saveAs"},
        {"name, lower-cased query is not lower-cased again", root.find_by_name_ci("Save As"), nullptr},
        {"name contains", root.find_by_name_contains("ave"), "SaveBtn"},
        {"name contains, empty: the first qualifying node with a name", root.find_by_name_contains(""), ""},
        {"name contains, Unicode", root.find_by_name_contains("straße"), ""},
        {"automation id, exact", root.find_by_automation_id("saveAs"), "saveAs"},
        {"automation id, off-screen is passed over", root.find_by_automation_id("save"), nullptr},
        {"automation id, lower-cased", root.find_by_automation_id_ci("savebtn"), "SaveBtn"},
        {"disabled nodes are passed over", root.find_by_name("Disabled"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.automation_id) {
            EXPECT_EQ(c.found, nullptr);
            continue;
        }
        ASSERT_NE(c.found, nullptr);
        EXPECT_EQ(c.found->automation_id, c.automation_id);
    }
    // Several nodes have no automation id, the root among them, so the table's empty id does not
    // say which one was found. These three checks settle it by another property. An empty text is
    // contained in any name, which is why the contained lookup stops at the root.
    EXPECT_EQ(root.find_by_name("")->control_type, "button");
    EXPECT_EQ(root.find_by_name_contains("")->name, "Main");
    EXPECT_EQ(root.find_by_name_contains("straße")->name, "Straße");
}

// Two entry points are compared. find_by_control_type ignores the case of the query, so "BUTTON"
// finds both "button" and "Button". collect_by_control_type lowers only the node's side and needs
// a query that is already lower-case.
TEST(UiaPlainSearch, ControlTypeCollectsEveryQualifyingNodeInDocumentOrder) {
    const UiaNode root = agent_tree();
    // Buttons below the disabled pane are included; the disabled and off-screen ones are not.
    EXPECT_EQ(names(root.find_by_control_type("BUTTON")), (std::vector<std::string>{"Save", "", "Save As"}));
    EXPECT_TRUE(root.find_by_control_type("list item").empty());

    // Starting with an entry in the list shows that collecting appends and does not clear what the
    // caller already has.
    std::vector<const UiaNode*> collected{&root};
    root.children[3].collect_by_control_type("button", collected);  // appends, counting the node itself
    EXPECT_EQ(names(collected), (std::vector<std::string>{"Main", "Save As"}));
    collected.clear();
    // "Save As" has the control type "Button", spelled just like this query, and is still not
    // collected, because its type is lowered to "button" before the comparison.
    root.collect_by_control_type("Button", collected);  // the query is taken as given
    EXPECT_TRUE(collected.empty());
}

TEST(UiaSearch, ASnapshotReadFromTheDesktopIsSearchedLikeAHandBuiltOne) {
    // Declared first so that it is destroyed last, after the reader that works on this simulated
    // desktop.
    sim::desktop::ScopedDesktop sim;
    const platform::Hwnd w = sim->add_window({.title = "Exact"});
    auto& toolbar = sim->root(w).add("tool bar", "Toolbar");
    // The disabled button comes first and its name equals the query but for case. It would win if
    // the enabled state were not read from the desktop or not respected by the search.
    toolbar.add("button", "Perio").set_automation_id("tbPerio").set_enabled(false);
    toolbar.add("button", "Perio Chart").set_automation_id("tbPerioChart");
    auto reader = UiaTreeReader::create();
    auto tree = read_tree(*reader, w);
    ASSERT_TRUE(tree);
    // "perio" is contained in "Perio Chart", so the strict step already succeeds on the second
    // button, and no reduced selector is needed.
    const UiaNode* found = tree->root.find_by_selector_relaxed({.name = "perio", .control_type = "button"});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->automation_id, "tbPerioChart");
    EXPECT_EQ(found->path, "Exact > Toolbar > Perio Chart");
    EXPECT_EQ(found->parent_name, "Toolbar");
}

}  // namespace
}  // namespace kelo::uia::tree
