// What the perio navigation makes of one snapshot of Exact, and what it does about it.
#include "workflow/perio_nav/screen.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "uia/helpers.hpp"

namespace kelo::workflow::perio_nav {
namespace {

using uia::testing::disabled;
using uia::testing::element;
using uia::tree::UiaNode;

// The title here names no dialog, so in the rows built with this helper the outcome rests on the
// children and the popup alone.
UiaNode exact_window(std::vector<UiaNode> children) {
    return element("window", "EXACT - [Smith, Jane - DOB 14/03/1975]", std::move(children));
}

// Each row pairs a tree with an optional popup title. A popup outranks the tree: the same perio
// page gives perio_tab without a popup, blocked_by_popup with "Recall due" in front, and
// dialog_open once the popup's title names the dialog.
TEST(PerioNavState, ClassifiesWhatExactShows) {
    struct Case {
        const char* name;
        UiaNode tree;
        // std::nullopt means that no popup is in front. An empty string means a popup without a
        // title, which still blocks, so the two must not be merged.
        std::optional<std::string> popup;
        PerioNavState expected;
    };
    // Shared by several rows on purpose: with the tree held fixed, a different result can only
    // come from the popup.
    const UiaNode perio_page = exact_window({element("tab item", "Perio"), element("radio button", "Combined Upper/Lower tabs"),
                                             element("button", "Perio Chart.Add")});
    // The rows without a popup also fix what counts as a match. The dialog may be named by the
    // window itself or by a dialog or window element at a deeper level. An enabled "Perio" tab
    // gives other_tab even behind "Details", while a disabled one counts as absent, and "Combined"
    // alone is too little for the perio page.
    const std::vector<Case> cases = {
        {"the dialog as popup", perio_page, "Add Perio Chart", PerioNavState::dialog_open()},
        {"a popup naming the dialog in another case", exact_window({}), "ADD perio Chart - Smith",
         PerioNavState::dialog_open()},
        {"an unrelated popup decides alone", perio_page, "Recall due", PerioNavState::blocked_by_popup("Recall due")},
        {"a popup without a title", perio_page, "", PerioNavState::blocked_by_popup("")},
        {"the window title names the dialog", element("window", "EXACT - add perio chart"), std::nullopt,
         PerioNavState::dialog_open()},
        {"a dialog element", exact_window({element("dialog", "Add Perio Chart")}), std::nullopt,
         PerioNavState::dialog_open()},
        {"a window element inside", exact_window({element("pane", "", {element("window", "Add Perio Chart")})}),
         std::nullopt, PerioNavState::dialog_open()},
        {"the perio page", perio_page, std::nullopt, PerioNavState::perio_tab()},
        {"another tab of the patient file", exact_window({element("tab item", "Details"), element("tab item", "Perio")}),
         std::nullopt, PerioNavState::other_tab()},
        {"a tab whose name holds Perio", exact_window({element("tab item", "Perio charting")}), std::nullopt,
         PerioNavState::other_tab()},
        {"a disabled Perio tab", exact_window({disabled(element("tab item", "Perio"))}), std::nullopt,
         PerioNavState::patient_file_not_open()},
        // The selector search takes "Per" (contained in "Perio") first, and only that first match is tested.
        {"a first match that is only part of the name",
         exact_window({element("tab item", "Per"), element("tab item", "Perio")}), std::nullopt,
         PerioNavState::patient_file_not_open()},
        {"a radio button named only Combined", exact_window({element("radio button", "Combined")}), std::nullopt,
         PerioNavState::patient_file_not_open()},
        {"no patient file", element("window", "EXACT"), std::nullopt, PerioNavState::patient_file_not_open()},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
    // tells which row broke.
    for (const auto& c : cases) EXPECT_EQ(classify_state(c.tree, c.popup), c.expected) << c.name;
}

TEST(PerioNavState, PlansAndOperatorMessages) {
    struct Case {
        PerioNavState state;
        // One column serves both outcomes, since a state leads either to an index into NAV_PLANS
        // or to a sentence for the operator.
        std::string expected;  // "plan N" or the message
    };
    // Titles are trimmed before they are quoted, and the trimming covers the ideographic space
    // U+3000 and the no-break space U+00A0 as well as ASCII blanks. A title with nothing left
    // after trimming gets the "open dialog" wording, so the operator never reads a pair of empty
    // quotes.
    const std::vector<Case> cases = {
        {PerioNavState::patient_file_not_open(),
         "Please open a patient file first, then try perio charting again."},
        {PerioNavState::other_tab(), "plan 0"},
        {PerioNavState::perio_tab(), "plan 1"},
        {PerioNavState::dialog_open(), "plan 2"},
        {PerioNavState::blocked_by_popup("Recall"),
         "Close \"Recall\" in EXACT, then try perio charting again."},
        {PerioNavState::blocked_by_popup("  Printer offline \t\n"),
         "Close \"Printer offline\" in EXACT, then try perio charting again."},
        {PerioNavState::blocked_by_popup("\u3000Notice\u00a0"),
         "Close \"Notice\" in EXACT, then try perio charting again."},
        {PerioNavState::blocked_by_popup(""),
         "Close the open dialog in EXACT, then try perio charting again."},
        {PerioNavState::blocked_by_popup(" \t "),
         "Close the open dialog in EXACT, then try perio charting again."},
    };
    for (const auto& c : cases) {
        const auto plan = plan_for_state(c.state);
        // The plan is dereferenced only when it holds an index; otherwise its error text is
        // compared as it is.
        EXPECT_EQ(plan ? "plan " + std::to_string(*plan) : plan.error(), c.expected) << c.state.debug_text();
    }
}

// Unlike the operator's sentence, the debug form keeps the title untrimmed and escapes quotes and
// newlines, so a title with a line break still fits on one log line.
TEST(PerioNavState, DebugFormsNameTheVariantAndQuoteThePopupTitle) {
    EXPECT_EQ(PerioNavState::patient_file_not_open().debug_text(), "PatientFileNotOpen");
    EXPECT_EQ(PerioNavState::other_tab().debug_text(), "OtherTab");
    EXPECT_EQ(PerioNavState::perio_tab().debug_text(), "PerioTab");
    EXPECT_EQ(PerioNavState::dialog_open().debug_text(), "DialogOpen");
    EXPECT_EQ(PerioNavState::blocked_by_popup("Say \"hi\"\n").debug_text(), R"(BlockedByPopup("Say \"hi\"\n"))");
    EXPECT_EQ(PerioNavState::blocked_by_popup("").debug_text(), R"(BlockedByPopup(""))");
}

// The positions matter as much as the contents, because plan_for_state hands out bare indexes: 0
// for other_tab, 1 for perio_tab, 2 for dialog_open. Within plan 1 the radio button has to come
// before the Add button, so that the view is chosen before the dialog opens.
TEST(PerioNavState, ThePlansClickTheNamedElementsInOrder) {
    const auto texts = [](NavPlan plan) {
        std::vector<std::string> out;
        for (const auto& t : plan) out.push_back(std::string(t.name) + " / " + std::string(t.control_type));
        return out;
    };
    EXPECT_EQ(texts(NAV_PLANS[0]), (std::vector<std::string>{"Perio / tab item"}));
    EXPECT_EQ(texts(NAV_PLANS[1]),
              (std::vector<std::string>{"Combined Upper/Lower tabs / radio button", "Perio Chart.Add / button"}));
    EXPECT_EQ(texts(NAV_PLANS[2]), (std::vector<std::string>{"Upper/Lower / tab item"}));
    // "Perio" 5, space 1, "Chart" 5, dot 1 and "Add" 3 make 15.
    EXPECT_EQ(NAV_PLANS[1][1].name.size(), 15u);
}

// The name may stand anywhere in the title and in any case, but its inner spacing has to match:
// two spaces after "Add" are not folded into one.
TEST(PerioNavState, TheDialogTitleMatchesInAnyCase) {
    EXPECT_TRUE(title_names_dialog("Add Perio Chart"));
    EXPECT_TRUE(title_names_dialog("EXACT - ADD PERIO CHART"));
    EXPECT_TRUE(title_names_dialog("add perio chart (Smith)"));
    EXPECT_FALSE(title_names_dialog("Add Perio"));
    EXPECT_FALSE(title_names_dialog("Add  Perio Chart"));
    EXPECT_FALSE(title_names_dialog(""));
}

}  // namespace
}  // namespace kelo::workflow::perio_nav
