// The text dump of a snapshot: one line per enabled, on-screen element, indented by depth,
// down to depth 6.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "uia/tree.hpp"

namespace kelo::uia::tree {
namespace {

using testing::disabled;
using testing::element;
using testing::offscreen;
using testing::with_id;

// Level 0 makes the given node the unindented first line and leaves the whole depth limit for its
// descendants.
std::string dump(const UiaNode& root) {
    std::string text;
    root.write_text(0, text);
    return text;
}

// An empty name or id leaves out its quotes or brackets altogether, so an unnamed pane prints as
// its control type alone, and an edit with only an id as "edit [txt]".
TEST(UiaTextDump, LinesShowControlTypeQuotedNameAndBracketedAutomationId) {
    // The last child's control type holds a line break followed by text that looks like a dump
    // line. Unescaped, it would add a window to the output that is not in the tree.
    const UiaNode root = element("window", "Main",
                                 {with_id(element("button", "OK"), "1"), element("pane"), with_id(element("edit"), "txt"),
                                  element("text", "Say \"hi\""),
                                  with_id(element("button", "Line\nbreak\\"), "id\n\"x\""),
                                  element("button\n  window \"Forged\"", "Real")});
    // Control types, names and ids are escaped as the debug quoting does, so none spans lines or
    // closes its quote.
    EXPECT_EQ(dump(root),
              "window \"Main\"\n"
              "  button \"OK\" [1]\n"
              "  pane\n"
              "  edit [txt]\n"
              "  text \"Say \\\"hi\\\"\"\n"
              "  button \"Line\\nbreak\\\\\" [id\\n\\\"x\\\"]\n"
              "  button\\n  window \\\"Forged\\\" \"Real\"\n");
}

// The indentation follows the true depth, not the printed parents: Save keeps its two spaces
// although Main has no line, and Inner its four although Grey has none. "Never" is itself enabled
// and on-screen, and is missing only because its parent is off-screen.
TEST(UiaTextDump, DisabledNodesHideOnlyTheirLineAndOffScreenNodesTheirSubtree) {
    const UiaNode root =
        disabled(element("window", "Main",
                         {element("button", "Save"), disabled(element("pane", "Grey", {element("button", "Inner")})),
                          offscreen(element("pane", "Hidden", {element("button", "Never")})),
                          element("button", "Last")}));
    EXPECT_EQ(dump(root),
              "  button \"Save\"\n"
              "    button \"Inner\"\n"
              "  button \"Last\"\n");
}

TEST(UiaTextDump, StopsBelowDepthSixAndNeverPrintsPlaceholders) {
    // The chain is built from the inside out, each pass wrapping a copy of the previous node, so
    // the loop ends with Depth 1 on the outside.
    UiaNode deepest = element("text", "Depth 8");
    for (int depth = 7; depth >= 1; --depth) deepest = element("pane", "Depth " + std::to_string(depth), {deepest});
    // The placeholder sits at depth 1, well within the limit, so its absence from the dump is not
    // due to depth.
    UiaNode root = element("window", "Main", {deepest, UiaNode::placeholder()});
    EXPECT_EQ(dump(root),
              "window \"Main\"\n"
              "  pane \"Depth 1\"\n"
              "    pane \"Depth 2\"\n"
              "      pane \"Depth 3\"\n"
              "        pane \"Depth 4\"\n"
              "          pane \"Depth 5\"\n"
              "            pane \"Depth 6\"\n");

    // Started at a deeper level, the same limit counts from there.
    std::string text;
    // The level given sets the indentation as well, two spaces each, so level 6 gives twelve. The
    // child would be at level 7 and is dropped.
    element("button", "OK", {element("text", "Below")}).write_text(6, text);
    EXPECT_EQ(text, "            button \"OK\"\n");
}

// The hidden button is part of the snapshot, since reading keeps off-screen elements, and it is
// the dump that leaves it out.
TEST(UiaTextDump, AReadSnapshotDumpsAsTheAgentSeesIt) {
    sim::desktop::ScopedDesktop sim;
    const platform::Hwnd w = sim->add_window({.title = "Untitled - Notepad"});
    sim->root(w).add("edit", "Text Editor").set_automation_id("15");
    sim->root(w).add("menu bar", "Application").add("menu item", "File");
    sim->root(w).add("button", "Hidden").set_offscreen(true);
    auto reader = UiaTreeReader::create();
    auto tree = read_tree(*reader, w);
    ASSERT_TRUE(tree);
    EXPECT_EQ(dump(tree->root),
              "window \"Untitled - Notepad\"\n"
              "  edit \"Text Editor\" [15]\n"
              "  menu bar \"Application\"\n"
              "    menu item \"File\"\n");
}

}  // namespace
}  // namespace kelo::uia::tree
