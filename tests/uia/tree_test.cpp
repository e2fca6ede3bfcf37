// Reading a window's element tree on the simulated desktop: the root and its popup, the walk's
// limits, paths and parent fields, unreadable properties, vanished children, and the reader; and
// a snapshot node's centre.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "helpers.hpp"
#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "uia/tree.hpp"

namespace kelo::uia::tree {
namespace {

using platform::Hwnd;
using platform::PropertyId;
using platform::Rect;
using sim::desktop::Element;
using sim::desktop::ScopedDesktop;
namespace hr = platform::hr;

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. The reader is gone when the tree is handed back, so the tests work on a snapshot
// that needs neither the reader nor the live elements.
UiaTree read(Hwnd window) {
    auto reader = UiaTreeReader::create();
    EXPECT_TRUE(reader) << reader.error().display();
    auto tree = read_tree(*reader, window);
    EXPECT_TRUE(tree) << tree.error().display();
    return std::move(*tree);
}

// Should the read succeed against expectation, the result is an empty text. The caller's
// comparison then fails as well, and error() is not called on a result that holds a tree.
std::string read_error(Hwnd window) {
    auto reader = UiaTreeReader::create();
    auto tree = read_tree(*reader, window);
    EXPECT_FALSE(tree);
    return tree ? std::string() : tree.error().display();
}

// Tells real nodes by their having a path at all. An empty path still counts, as a window without
// a title has one, while a placeholder has none.
std::size_t count_real(const UiaNode& node) {
    std::size_t n = node.path ? 1 : 0;
    for (const UiaNode& child : node.children) n += count_real(child);
    return n;
}

// Compares whole nodes, so a cut-off entry that had picked up a name or a path would not be
// counted here.
std::size_t count_placeholders(const UiaNode& node) {
    std::size_t n = node == UiaNode::placeholder() ? 1 : 0;
    for (const UiaNode& child : node.children) n += count_placeholders(child);
    return n;
}

TEST(UiaTreeRead, ReadsTheEightPropertiesOfEveryElement) {
    ScopedDesktop sim;
    // The rectangle is given as left, top, right, bottom, while a node stores position and size:
    // the width is 900 - 100 = 800 and the height 650 - 50 = 600.
    const Hwnd w = sim->add_window({.title = "Main", .class_name = "Frame", .rect = {100, 50, 900, 650}});
    sim->root(w).set_class_name("Frame");
    sim->root(w).add("button", "Save").set_automation_id("btnSave").set_class_name("Button").set_rect({110, 90, 190, 120});
    sim->root(w).add("edit").set_enabled(false).set_offscreen(true);

    const UiaTree tree = read(w);
    // The count takes in the root, the button and the edit. Being disabled and off-screen does not
    // keep the edit out, as the reading filters nothing by state.
    EXPECT_EQ(tree.element_count, 3u);
    const UiaNode& root = tree.root;
    EXPECT_EQ(root.name, "Main");  // the window element is named by the title
    EXPECT_EQ(root.control_type, "window");
    EXPECT_EQ(root.path, "Main");
    EXPECT_EQ(root.x, 100);
    EXPECT_EQ(root.y, 50);
    EXPECT_EQ(root.width, 800);
    EXPECT_EQ(root.height, 600);
    EXPECT_TRUE(root.is_enabled);
    EXPECT_FALSE(root.is_offscreen);
    // The root has no parent, so the field is absent rather than empty.
    EXPECT_EQ(root.parent_name, std::nullopt);

    ASSERT_EQ(root.children.size(), 2u);
    const UiaNode& save = root.children[0];
    EXPECT_EQ(save.name, "Save");
    EXPECT_EQ(save.automation_id, "btnSave");
    EXPECT_EQ(save.class_name, "Button");
    EXPECT_EQ(save.control_type, "button");
    EXPECT_EQ((std::array{save.x, save.y, save.width, save.height}), (std::array{110.0, 90.0, 80.0, 30.0}));
    EXPECT_EQ(save.parent_name, "Main");
    EXPECT_EQ(save.parent_class_name, "Frame");
    EXPECT_EQ(save.parent_automation_id, std::nullopt);  // the root's is empty

    const UiaNode& edit = root.children[1];
    EXPECT_FALSE(edit.is_enabled);
    EXPECT_TRUE(edit.is_offscreen);
    // An unnamed element appears in the path under its control type.
    EXPECT_EQ(edit.path, "Main > edit");
}

TEST(UiaTreeRead, PathsJoinNamesOrControlTypesBelowANamedRoot) {
    struct Case {
        const char* what;
        std::string title;
        std::vector<std::string> paths;  // root, named child, unnamed pane, the pane's child
    };
    const Case cases[] = {
        {"named root", "Main", {"Main", "Main > Save", "Main > pane", "Main > pane > Open"}},
        // Below an empty root path every child starts afresh with its own name, even an empty one.
        {"unnamed root", "", {"", "Save", "", "Open"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh desktop for each row, so that no window from the row before remains.
        ScopedDesktop sim;
        const Hwnd w = sim->add_window({.title = c.title});
        sim->root(w).add("button", "Save");
        sim->root(w).add("pane").add("menu item", "Open");
        const UiaNode root = read(w).root;
        // The sizes are asserted first because the comparison below indexes into both child lists.
        ASSERT_EQ(root.children.size(), 2u);
        ASSERT_EQ(root.children[1].children.size(), 1u);
        EXPECT_EQ((std::vector<std::string>{*root.path, *root.children[0].path, *root.children[1].path,
                                            *root.children[1].children[0].path}),
                  c.paths);
    }
}

// The pane has a class and an id but no name, so each parent field is decided on its own. Unlike a
// path, parent_name does not fall back to the control type.
TEST(UiaTreeRead, ParentFieldsArePresentOnlyForNonEmptyTexts) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    Element& pane = sim->root(w).add("pane").set_automation_id("42").set_class_name("Panel");
    pane.add("button", "OK");
    const UiaTree tree = read(w);
    const UiaNode& ok = tree.root.children[0].children[0];
    EXPECT_EQ(ok.parent_name, std::nullopt);
    EXPECT_EQ(ok.parent_class_name, "Panel");
    EXPECT_EQ(ok.parent_automation_id, "42");
}

// One unreadable property does not cost the element its place in the tree. The defaults lean to
// caution: the node counts as disabled and off-screen, so the selector searches pass it over and
// the dump does not print it.
TEST(UiaTreeRead, UnreadablePropertiesTakeTheirDefaults) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    // Real values are set first, so the defaults checked below can only come from the failing
    // reads and not from an element that was never filled in.
    Element& e = sim->root(w).add("button", "Save").set_automation_id("1").set_class_name("Button").set_rect({1, 2, 3, 4});
    for (PropertyId p : {PropertyId::name, PropertyId::automation_id, PropertyId::class_name,
                         PropertyId::localized_control_type, PropertyId::is_enabled, PropertyId::is_offscreen,
                         PropertyId::bounding_rectangle}) {
        e.fail_property(p, hr::fail);
    }
    const UiaTree tree = read(w);
    ASSERT_EQ(tree.root.children.size(), 1u);
    const UiaNode& node = tree.root.children[0];
    EXPECT_EQ(node.name, "");
    EXPECT_EQ(node.automation_id, "");
    EXPECT_EQ(node.class_name, "");
    EXPECT_EQ(node.control_type, "Unknown");
    EXPECT_FALSE(node.is_enabled);
    EXPECT_TRUE(node.is_offscreen);
    EXPECT_EQ((std::array{node.x, node.y, node.width, node.height}), (std::array{0.0, 0.0, 0.0, 0.0}));
    // With the name unreadable the path falls back to the control type, which is itself the
    // default "Unknown" here.
    EXPECT_EQ(node.path, "Main > Unknown");
}

TEST(UiaTreeRead, InvalidUtf16BecomesTheReplacementCharacter) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    // 0xD800 is the first half of a surrogate pair and is followed by "b" instead of a second
    // half. It is appended as a number because a string literal may not name a surrogate as a
    // character.
    sim->root(w).add("text").set_name_units(std::u16string(u"a") + char16_t(0xD800) + u"b");
    // The three bytes are U+FFFD in UTF-8. The literal is split before "b" because that letter is
    // a hex digit and would otherwise be read as part of the last escape.
    EXPECT_EQ(read(w).root.children[0].name, "a\xEF\xBF\xBD" "b");
}

// Siblings are reached one from the other, so the list cannot resume after a break: with B dead, C
// is lost too although nothing is wrong with it. What was read before the break is kept, and when
// the first child already fails the list is empty.
TEST(UiaTreeRead, AChildThatVanishedOrAFailingWalkerStepEndsTheChildList) {
    struct Case {
        const char* what;
        // Applied after the three buttons exist and before the read, so the fault is met in the
        // middle of the walk and not while the tree is being set up.
        std::function<void(Element& first, Element& second)> spoil;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"second child dead", [](Element&, Element& second) { second.kill(); }, {"A"}},
        {"next sibling fails", [](Element& first, Element&) { first.fail_next_sibling(hr::fail); }, {"A"}},
        {"first child fails",
         [](Element& first, Element&) { first.parent()->fail_first_child(hr::fail); },
         {}},
        {"nothing wrong", [](Element&, Element&) {}, {"A", "B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedDesktop sim;
        const Hwnd w = sim->add_window({.title = "Main"});
        // The buttons hang below a pane and not the root, which shows that a broken list ends only
        // at its own level: the pane itself is still there as the root's first child.
        Element& pane = sim->root(w).add("pane");
        Element& a = pane.add("button", "A");
        Element& b = pane.add("button", "B");
        pane.add("button", "C");
        c.spoil(a, b);
        const UiaTree tree = read(w);  // the read itself never fails
        std::vector<std::string> names;
        for (const UiaNode& child : tree.root.children[0].children) names.push_back(child.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST(UiaTreeWalk, PastTheElementLimitAChildListEndsWithOnePlaceholder) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    // With the root this makes 1501 elements, far enough past the limit to show that the walk
    // stops and does not add a placeholder for each item left.
    for (int i = 0; i < 1500; ++i) sim->root(w).add("list item", "Item " + std::to_string(i));

    const UiaTree tree = read(w);
    EXPECT_EQ(count_real(tree.root), 1000u);
    // The root and 999 items are read; the 1000th item is the placeholder, and the 500 items
    // after it are neither visited nor counted.
    ASSERT_EQ(tree.root.children.size(), 1000u);
    // Index 998 holds the 999th item, which together with the root makes 1000 real nodes. The next
    // index is the placeholder.
    EXPECT_EQ(tree.root.children[998].name, "Item 998");
    EXPECT_EQ(tree.root.children.back(), UiaNode::placeholder());
    EXPECT_EQ(tree.root.children.back().control_type, "...");
    // The count includes the placeholder: 1000 real nodes and one cut-off entry.
    EXPECT_EQ(tree.element_count, 1001u);
}

// The limit is shared by the whole walk, not given to each list. When it is reached inside pane 1,
// two lists are still open, that pane's and the root's, and each closes with its own placeholder.
TEST(UiaTreeWalk, EveryOpenChildListAtTheLimitGetsItsOwnPlaceholder) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    for (int pane = 0; pane < 3; ++pane) {
        Element& p = sim->root(w).add("pane", "Pane " + std::to_string(pane));
        for (int i = 0; i < 500; ++i) p.add("text", std::to_string(i));
    }

    const UiaTree tree = read(w);
    // Root, pane 0 and its 500 texts, pane 1 and 497 of its texts: 1000 real nodes. Pane 1's
    // list ends with a placeholder, and the root's list with another in place of pane 2.
    EXPECT_EQ(count_real(tree.root), 1000u);
    ASSERT_EQ(tree.root.children.size(), 3u);
    EXPECT_EQ(tree.root.children[0].children.size(), 500u);
    const UiaNode& pane1 = tree.root.children[1];
    // 497 texts and the placeholder. The texts are named from 0, so the last one read is "496", at
    // the index of the same number.
    ASSERT_EQ(pane1.children.size(), 498u);
    EXPECT_EQ(pane1.children[496].name, "496");
    EXPECT_EQ(pane1.children.back(), UiaNode::placeholder());
    EXPECT_EQ(tree.root.children[2], UiaNode::placeholder());
    // 1000 real nodes and two placeholders.
    EXPECT_EQ(tree.element_count, 1002u);
}

TEST(UiaTreeWalk, ExactlyAThousandElementsAreReadWithoutPlaceholder) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    // The 999 texts and the root exactly fill the limit. A comparison off by one would lose the
    // last text or add a placeholder with nothing left to stand for.
    for (int i = 0; i < 999; ++i) sim->root(w).add("text", std::to_string(i));
    const UiaTree tree = read(w);
    EXPECT_EQ(tree.element_count, 1000u);
    EXPECT_EQ(count_real(tree.root), 1000u);
    EXPECT_EQ(count_placeholders(tree.root), 0u);
}

TEST(UiaTreeWalk, ElementsAtDepthElevenArePlaceholdersWhoseChildrenAreNeverRead) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    Element* deepest = &sim->root(w);
    // add returns the new element, so each pass goes one level down. The root is at depth 0 and
    // "Level 10" at depth 10, the last depth that is read.
    for (int depth = 1; depth <= 10; ++depth) deepest = &deepest->add("pane", "Level " + std::to_string(depth));
    for (int i = 0; i < 3; ++i) deepest->add("text", "Too deep").add("text", "Deeper still");

    const UiaTree tree = read(w);
    const UiaNode* node = &tree.root;
    // Checks at each level that there is exactly one child before stepping to it, so a chain that
    // is cut short ends the test instead of being indexed past its end.
    for (int depth = 1; depth <= 10; ++depth) {
        ASSERT_EQ(node->children.size(), 1u);
        node = &node->children[0];
    }
    EXPECT_EQ(node->name, "Level 10");
    EXPECT_EQ(node->path, "Main > Level 1 > Level 2 > Level 3 > Level 4 > Level 5 > Level 6 > Level 7 > Level 8 > "
                          "Level 9 > Level 10");
    // The depth limit does not end a list: each of the three is visited as a placeholder.
    ASSERT_EQ(node->children.size(), 3u);
    for (const UiaNode& cut : node->children) EXPECT_EQ(cut, UiaNode::placeholder());
    // The root, ten levels and three placeholders make 14. The "Deeper still" texts would bring it
    // to 17 if the walk went on below a placeholder.
    EXPECT_EQ(tree.element_count, 14u);
}

// A dialog usually blocks its owner, so the tree is read from the popup when there is one. The
// caller still passes the main window, and the log line is what tells that another window was
// read.
TEST(UiaTreeRoot, AnActivePopupIsReadInsteadOfItsOwnerAndLogged) {
    ScopedDesktop sim;
    const Hwnd main = sim->add_window({.title = "Main"});
    sim->root(main).add("button", "Behind the dialog");

    {
        // Captured in a block of its own, so the quiet read before the dialog exists is kept apart
        // from the single line expected later.
        testing::ScopedLogLines log;
        EXPECT_EQ(read(main).root.name, "Main");  // its last active popup is the window itself
        EXPECT_TRUE(log.lines().empty());
    }

    // Naming main as the owner is what makes this dialog its last active popup.
    const Hwnd dialog = sim->add_window({.title = "Add Perio Chart", .owner = main});
    sim->root(dialog).add("button", "OK");
    testing::ScopedLogLines log;
    const UiaTree tree = read(main);
    EXPECT_EQ(tree.root.name, "Add Perio Chart");
    EXPECT_EQ(tree.root.children[0].name, "OK");
    const auto lines = log.lines();
    // Asserted before the line is indexed, and it also shows that the switch is logged once for
    // the read and not for each element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "kelo_lib::uia::tree");
    EXPECT_EQ(lines[0].message, "UIA: Reading tree from active popup " + std::to_string(dialog) +
                                    " instead of main window " + std::to_string(main));
}

TEST(UiaTreeRoot, NoWindowAsTheLastActivePopupMeansTheWindowItself) {
    ScopedDesktop sim;
    const Hwnd main = sim->add_window({.title = "Main"});
    sim->add_window({.title = "Dialog", .owner = main});
    // Without the override the dialog added above would be read in place of main. The empty log
    // below confirms that no switch to a popup took place.
    sim->override_last_active_popup(main, platform::kNoWindow);
    testing::ScopedLogLines log;
    EXPECT_EQ(read(main).root.name, "Main");
    EXPECT_TRUE(log.lines().empty());
}

// The text is built from a fixed part, the system's message where the code has one, and the code
// in hex. For a code without a message that middle part is left out.
TEST(UiaTreeRoot, AHandleThatIsNotAWindowFailsWithThePlatformText) {
    ScopedDesktop sim;
    EXPECT_EQ(read_error(0x7777),
              "UI Automation error: Failed to get element from handle: The parameter is incorrect. (0x80070057)");
    // The fault is set on the call itself, so the second read fails although its window does
    // exist.
    sim->fail_element_from_handle(hr::element_not_available);  // a code without a system message
    const Hwnd w = sim->add_window({.title = "Main"});
    EXPECT_EQ(read_error(w), "UI Automation error: Failed to get element from handle: (0x80040201)");
}

TEST(UiaTreeReaderCreate, FailuresCarryThePlatformTextAndReleaseWhatWasMade) {
    ScopedDesktop sim;
    sim->fail_create_ui_automation(hr::class_not_registered);
    auto reader = UiaTreeReader::create();
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().display(),
              "UI Automation error: Failed to create UIAutomation: Class not registered (0x80040154)");

    // Clears the first fault. Otherwise creation would stop there again and the walker's failure
    // would not be reached.
    sim->fail_create_ui_automation(std::nullopt);
    sim->fail_control_view_walker(hr::fail);
    reader = UiaTreeReader::create();
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().display(), "UI Automation error: Failed to get tree walker: Unspecified error (0x80004005)");
    // By the time the walker fails the automation object has been made, so zero live objects means
    // that the failed creation gave it back.
    EXPECT_EQ(sim->live_uia_objects(), 0u);
}

TEST(UiaTreeReaderCreate, EveryObjectOfAReadIsReleasedWithTheReader) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    sim->root(w).add("pane").add("button", "OK");
    {
        auto reader = UiaTreeReader::create();
        ASSERT_TRUE(read_tree(*reader, w));
        // The tree is a temporary that is gone by now, and the elements met during the walk are
        // released as well. Only what the reader itself holds is left, and the end of this block
        // releases it.
        EXPECT_EQ(sim->live_uia_objects(), 2u);  // the automation object and its walker
    }
    EXPECT_EQ(sim->live_uia_objects(), 0u);
}

TEST(UiaTreeReaderCreate, AReaderServesOnlyTheThreadThatCreatedIt) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "Main"});
    // Declared outside the thread and empty at first, because a reader has to be created on the
    // other thread and then moved out to be used on this one.
    std::optional<UiaTreeReader> reader;
    // Joined at once, so the two threads do not run against each other. The test is about which
    // thread calls, not about calls at the same time.
    std::thread([&] {
        // A thread already in the single-threaded apartment keeps it; the reader still works.
        (void)platform::api().co_initialize_ex(platform::ComApartment::apartment_threaded);
        auto created = UiaTreeReader::create();
        ASSERT_TRUE(created);
        EXPECT_TRUE(read_tree(*created, w));
        reader.emplace(std::move(*created));
    }).join();

    // Same reader and same window as the read that succeeded, so the calling thread is the only
    // difference.
    auto tree = read_tree(*reader, w);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().display(),
              "UI Automation error: Failed to get element from handle: The application called an interface that was "
              "marshalled for a different thread. (0x8001010E)");
    // A count of one shows that the read gave up at the first refused call and did not try to go
    // on to the walk.
    EXPECT_EQ(sim->wrong_thread_calls(), 1u);
}

// The pixel is the left or top edge plus half the size, cut toward zero: 10 + 15/2 = 17.5 gives
// 17, and -15 + 5/2 = -12.5 gives -12, where rounding down would give -13.
TEST(UiaNodeCentre, IsHalfwayAcrossAndItsPixelIsTruncatedAndSaturated) {
    struct Case {
        const char* what;
        double x, y, width, height;
        platform::Point point;
    };
    // Converting a double outside the range of the target integer is undefined in C++, so the
    // limits have to be applied before the conversion. 3e9 is beyond the largest 32-bit value and
    // ends at kMax, -3e9 at kMin.
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    // In the last row NaN is the x in one axis and the height in the other, so y = 4 + NaN/2 is
    // NaN too, and both coordinates become 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"halves are dropped", 10, 20, 15, 5, {17, 22}},
        {"toward zero left of the origin", -15, -7, 5, 3, {-12, -5}},
        {"a zero-size element is its corner", 7, 9, 0, 0, {7, 9}},
        {"far off every screen", 3e9, -3e9, 10, 10, {kMax, kMin}},
        {"not a number", nan, 4, 2, nan, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UiaNode node;
        node.x = c.x;
        node.y = c.y;
        node.width = c.width;
        node.height = c.height;
        EXPECT_EQ(node.centre_point(), c.point);
    }

    // centre() keeps the fraction that centre_point() drops: -15 + 2.5 = -12.5 and 20 + 2.5 =
    // 22.5.
    UiaNode node;
    node.x = -15;
    node.y = 20;
    node.width = 5;
    node.height = 5;
    EXPECT_EQ(node.centre().x, -12.5);
    EXPECT_EQ(node.centre().y, 22.5);
}

}  // namespace
}  // namespace kelo::uia::tree
