// The simulated Exact's perio screens as the navigation and the row routing see them: states,
// click paths, the dialog's panes and their geometry, the snapshot's limits.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exact_perio_fixture.hpp"
#include "support/text.hpp"

namespace kelo::sim::exact::testing {
namespace {

using uia::tree::UiaNode;

// Drives the simulated Exact from outside, by UIA snapshots, clicks and typed keys, and compares
// what they show with the state ExactApp reports. Tests of a single click path share the fixture's
// desktop through open(), click() and tree(), while tests that loop over states, layouts or screen
// sizes build a desktop, an ExactApp and a reader per pass, so nothing carries over. A snapshot is
// a picture of one moment: after a step that changes the page or moves a window, the tests read a
// new one. Nodes are found as pointers into a snapshot, so the snapshot has to outlive them.
constexpr const char* kUpperIds[] = {"32010", "32011", "32014", "32015", "32024"};
// In both lists the first four ids form two stacked pairs, here 32012 with 32013 and 32016 with
// 32017. The last id is the jaw's mobility pane, which has no partner.
constexpr const char* kLowerIds[] = {"32012", "32013", "32016", "32017", "32025"};

// Walks the tree parent first and children in order, handing f the depth of each node; callers
// start the root at 0.
void visit(const UiaNode& node, std::size_t depth, const std::function<void(const UiaNode&, std::size_t)>& f) {
    f(node, depth);
    for (const UiaNode& child : node.children) visit(child, depth + 1, f);
}

// Every enabled node that a {name, control type} search of the program could return.
std::vector<std::string> matches(const UiaNode& root, const std::string& name, const std::string& control_type) {
    // The names are collected in tree order rather than just counted, so a failing expectation
    // shows which nodes matched.
    std::vector<std::string> found;
    visit(root, 0, [&](const UiaNode& node, std::size_t) {
        // The selector's own rule decides, not equality of names, so a node whose name differs
        // from the one asked for can be in the result.
        if (node.matches_selector({.name = name, .control_type = control_type})) found.push_back(node.name);
    });
    return found;
}

TEST_F(ExactPerioTest, TheNavigationPathEndsOnTheCombinedRows) {
    open();
    EXPECT_EQ(exact_->screen(), Screen::other_tab);
    EXPECT_EQ(sim_->get_window_text(exact_->main_window(), 512), u"EXACT - [Smith, Jane - DOB 14/03/1975]");

    // Tab items and radio buttons take no Invoke: the click falls back to the mouse.
    EXPECT_EQ(click("Perio", "tab item"), ClickPath::mouse);
    EXPECT_EQ(exact_->screen(), Screen::perio_page);
    // The two radio button clicks below can only change chart_tabs() while this step is not
    // suppressed, so it is allowed explicitly.
    exact_->suppress(Transition::chart_tabs, false);
    // Going to separate tabs first makes the return to combined a change the test can see,
    // whatever the setting was at the start.
    EXPECT_EQ(click("Separate Upper/Lower tabs", "radio button"), ClickPath::mouse);
    EXPECT_EQ(exact_->chart_tabs(), ChartTabs::separate);
    EXPECT_EQ(click("Combined Upper/Lower tabs", "radio button"), ClickPath::mouse);
    EXPECT_EQ(exact_->chart_tabs(), ChartTabs::combined);

    // Buttons answer Invoke.
    const auto clicks_before = sim_->input_journal().size();
    EXPECT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
    // An invoked button leaves no trace in the input journal; an unchanged size shows that the
    // click did not also go through the mouse.
    EXPECT_EQ(sim_->input_journal().size(), clicks_before);
    ASSERT_EQ(exact_->screen(), Screen::dialog);
    // Kept in a variable because exact_->dialog() turns to kNoWindow on Cancel, and is_window()
    // further down has to ask about the old handle.
    const auto dialog = exact_->dialog();
    EXPECT_EQ(sim_->get_owner(dialog), exact_->main_window());
    EXPECT_EQ(sim_->get_last_active_popup(exact_->main_window()), dialog);
    EXPECT_EQ(sim_->get_window_text(dialog, 512), u"Add Perio Chart");
    EXPECT_EQ(sim_->get_foreground_window(), dialog);

    // The snapshot now starts at the dialog.
    const auto snapshot = tree();
    EXPECT_EQ(snapshot.root.name, "Add Perio Chart");
    // With combined tabs the selector must give exactly one tab. With separate tabs the same
    // search gives two, which a later test pins down.
    EXPECT_EQ(matches(snapshot.root, "Upper/Lower", "tab item"), std::vector<std::string>{"Upper/Lower"});
    EXPECT_EQ(matches(snapshot.root, "OK", "button"), std::vector<std::string>{"OK"});
    EXPECT_EQ(click("Upper/Lower", "tab item"), ClickPath::mouse);
    EXPECT_EQ(exact_->dialog_tab(), DialogTab::upper_lower);
    for (const char* id : kUpperIds) EXPECT_NE(tree().root.find_by_automation_id(id), nullptr) << id;
    for (const char* id : kLowerIds) EXPECT_NE(tree().root.find_by_automation_id(id), nullptr) << id;

    EXPECT_EQ(click("Cancel", "button"), ClickPath::invoke);
    EXPECT_EQ(exact_->dialog(), platform::kNoWindow);
    EXPECT_FALSE(sim_->is_window(dialog));
    // With the dialog gone the main window is its own last active popup, which is how a caller can
    // tell that nothing is open over it.
    EXPECT_EQ(sim_->get_last_active_popup(exact_->main_window()), exact_->main_window());
    EXPECT_EQ(exact_->screen(), Screen::perio_page);
    // Cancel must leave no chart behind; only the screen goes back to the perio page.
    EXPECT_TRUE(exact_->saved_charts().empty());
}

TEST_F(ExactPerioTest, TheContentFollowsTheMainWindowWhenItIsMaximised) {
    ExactOptions options;
    options.window.maximized = false;
    open(options);
    // The x is copied out within this statement, since the temporary snapshot and its nodes are
    // gone at the end of it.
    const auto before = tree().root.find_by_selector({.name = "Perio", .control_type = "tab item"})->x;
    sim_->show_window(exact_->main_window(), platform::ShowCommand::maximize);
    runtime::clock().sleep_blocking(std::chrono::milliseconds(200));
    // This snapshot gets a name because perio points into it and is used on the lines that follow.
    const auto snapshot = tree();
    const auto* perio = snapshot.root.find_by_selector({.name = "Perio", .control_type = "tab item"});
    ASSERT_NE(perio, nullptr);
    EXPECT_EQ(perio->x, before - 48);  // the window's left edge moved from 40 to -8
    // The moved tab must also answer at its new place: a tree that moved while the click areas
    // stayed behind would fail here.
    EXPECT_EQ(click("Perio", "tab item"), ClickPath::mouse);
    EXPECT_EQ(exact_->screen(), Screen::perio_page);
}

// As on Windows, the dialog's controls move with it: a run whose focus step maximises the open
// dialog clicks the rows where the maximised dialog shows them, and nothing typed is lost.
TEST_F(ExactPerioTest, TheDialogsContentFollowsTheDialogWhenItIsMaximised) {
    ExactOptions options;
    options.start = Screen::dialog;
    // Without tooth 17 the cursor has a gap to jump, so the keys typed after the dialog is
    // maximised also show that the order of the teeth was kept.
    options.missing_teeth = {17};
    open(options);
    const auto dialog = exact_->dialog();
    ASSERT_FALSE(sim_->is_zoomed(dialog));
    // Read anew on every call, because the window rectangle changes when the dialog is maximised.
    // The frame's default insets turn the window's corner into the client area's corner.
    const auto client_origin = [&] {
        const sim::desktop::Insets frame{};
        const auto rect = sim_->get_window_rect(dialog);
        return std::pair{rect->left + frame.left, rect->top + frame.top};
    };
    // Where each pane and OK lie relative to the dialog's client area.
    const auto offsets = [&] {
        const auto [left, top] = client_origin();
        const auto snapshot = tree();
        std::map<std::string, std::pair<double, double>> found;
        for (const PaneInfo& info : kPanes) {
            const UiaNode* pane = snapshot.root.find_by_automation_id(std::string(info.automation_id));
            // A pane that is not found is simply left out of the map, so the caller has to check
            // the size before it trusts a comparison.
            if (pane) found[std::string(info.automation_id)] = {pane->x - left, pane->y - top};
        }
        return found;
    };
    const auto before = offsets();
    // Without this, two maps lacking the same panes would compare equal later and hide the loss.
    ASSERT_EQ(before.size(), kPanes.size());

    // Into the upper buccal pocket row, up to 18's last site, marked bleeding.
    click_row("32010", 5);
    // The keys fill 18 site by site: 3 goes to the first, -2 to the second, and b marks the third
    // before it has a value. The entry is left half done on purpose, so that maximising the dialog
    // interrupts it.
    type("3-2b");
    const auto origin_before = client_origin();
    sim_->show_window(dialog, platform::ShowCommand::maximize);
    runtime::clock().sleep_blocking(std::chrono::milliseconds(200));
    ASSERT_TRUE(sim_->is_zoomed(dialog));
    // If the dialog had not moved, equal offsets would prove nothing.
    EXPECT_NE(client_origin(), origin_before);

    // Every pane moved with the client area and lies inside it; OK sits in its corner.
    EXPECT_EQ(offsets(), before);
    // Equal offsets alone do not show that the panes fit, so their edges are also held against the
    // client area's new size.
    const auto client = sim_->get_client_rect(dialog);
    ASSERT_TRUE(client);
    const auto [left, top] = client_origin();
    const auto snapshot = tree();
    for (const PaneInfo& info : kPanes) {
        const UiaNode* pane = snapshot.root.find_by_automation_id(std::string(info.automation_id));
        ASSERT_NE(pane, nullptr) << info.automation_id;
        EXPECT_GE(pane->x, left) << info.automation_id;
        EXPECT_GE(pane->y, top) << info.automation_id;
        EXPECT_LE(pane->x + pane->width, left + client->width()) << info.automation_id;
        EXPECT_LE(pane->y + pane->height, top + client->height()) << info.automation_id;
    }
    const UiaNode* ok = snapshot.root.find_by_selector({.name = "OK", .control_type = "button"});
    ASSERT_NE(ok, nullptr);
    // OK is measured from the right and bottom edges, unlike the panes, which keep their distance
    // from the left and top. A button that stayed put while the client area grew would fail here.
    EXPECT_EQ(ok->x + ok->width, left + client->width() - 112);
    EXPECT_EQ(ok->y + ok->height, top + client->height() - 12);

    // The tab, the entries and the cursor stay: the next key lands on 18's last site, then
    // (17 missing) on 16; the mobility row takes a click where it now lies.
    EXPECT_EQ(exact_->dialog_tab(), DialogTab::upper_lower);
    // No click comes first, so the keys depend on the focus and cursor left from before. The 4
    // fills 18's third site, which keeps its bleeding mark, and the 5 goes to the first site of
    // 16.
    type("45");
    click_row("32024", 10);
    type("2");
    const auto chart = exact_->dialog_chart();
    ASSERT_TRUE(chart);
    const auto& pocket = chart->row(Jaw::upper, Side::buccal, RowKind::pocket).teeth;
    // Two teeth, 18 and 16: an entry for the missing 17, or a stray one from a misplaced click,
    // would raise the count.
    ASSERT_EQ(pocket.size(), 2u);
    EXPECT_EQ(pocket.at(18)[0].value, 3);
    EXPECT_EQ(pocket.at(18)[1].value, -2);
    EXPECT_EQ(pocket.at(18)[2].value, 4);
    EXPECT_TRUE(pocket.at(18)[2].bleeding);
    EXPECT_EQ(pocket.at(16)[0].value, 5);
    EXPECT_EQ(chart->upper_mobility, (std::map<std::uint8_t, std::string>{{18, "2"}}));
}

TEST_F(ExactPerioTest, EachStateShowsOnlyItsOwnSigns) {
    // One row of the table: how Exact is started, and which signs its snapshot must and must not
    // show. A null popup means that none is raised.
    struct Case {
        const char* label;
        Screen start;
        const char* popup;
        std::string root_name;
        bool perio_tab, combined_radio, add_button, dialog_tab;
    };
    const std::string title = "EXACT - [Smith, Jane - DOB 14/03/1975]";
    // The dialog and popup rows expect no Perio tab although the main window is still there,
    // because the snapshot then starts at the window in front. The popup's title keeps its outer
    // spaces, and the root's name must repeat them exactly.
    const std::vector<Case> cases{
        {"no patient", Screen::no_patient, nullptr, "EXACT", false, false, false, false},
        {"other tab", Screen::other_tab, nullptr, title, true, false, false, false},
        {"perio page", Screen::perio_page, nullptr, title, true, true, true, false},
        {"dialog", Screen::dialog, nullptr, "Add Perio Chart", false, false, false, true},
        {"popup", Screen::perio_page, "  Medical Alert ", "  Medical Alert ", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A desktop per case, so that a dialog or popup from one row cannot be found by the next.
        sim::desktop::ScopedDesktop fresh;
        ExactOptions options;
        options.start = c.start;
        if (c.popup) options.popup = c.popup;
        auto exact = ExactApp::open(fresh.shared(), options);
        auto reader = uia::tree::UiaTreeReader::create();
        auto snapshot = uia::tree::read_tree(*reader, exact->main_window());
        ASSERT_TRUE(snapshot);
        const UiaNode& root = snapshot->root;
        EXPECT_EQ(root.name, c.root_name);
        EXPECT_EQ(matches(root, "Perio", "tab item").size(), c.perio_tab ? 1u : 0u);
        EXPECT_EQ(matches(root, "Combined Upper/Lower tabs", "radio button").size(), c.combined_radio ? 1u : 0u);
        EXPECT_EQ(matches(root, "Perio Chart.Add", "button").size(), c.add_button ? 1u : 0u);
        EXPECT_EQ(matches(root, "Upper/Lower", "tab item").size(), c.dialog_tab ? 1u : 0u);
        EXPECT_EQ(matches(root, "OK", "button").size(), c.dialog_tab ? 1u : 0u);
        // Both window types are searched, so a main window that matched the dialog's name would be
        // noticed. The type is turned into a std::string for the comparison, since comparing two
        // char pointers would compare addresses.
        for (const char* type : {"window", "dialog"}) {
            // Only the dialog itself may carry its name.
            EXPECT_EQ(matches(root, "Add Perio Chart", type).size(), c.dialog_tab && std::string(type) == "dialog" ? 1u : 0u);
        }
        const bool popup = c.popup != nullptr;
        // The last active popup differs from the main window exactly when something is open over
        // it, be it the dialog or a popup.
        EXPECT_EQ(fresh->get_last_active_popup(exact->main_window()) != exact->main_window(), popup || c.dialog_tab);
    }
}

TEST_F(ExactPerioTest, SeparateTabsShowOneJawAtATime) {
    open({.start = Screen::dialog, .chart_tabs = ChartTabs::separate});
    // With separate tabs the dialog starts on the upper jaw, without a click.
    EXPECT_EQ(exact_->dialog_tab(), DialogTab::upper);
    auto snapshot = tree();
    // "Upper/Lower" finds the "Upper" tab (its name is contained in the selector's).
    EXPECT_EQ(matches(snapshot.root, "Upper/Lower", "tab item"), (std::vector<std::string>{"Upper", "Lower"}));
    for (const char* id : kUpperIds) EXPECT_NE(snapshot.root.find_by_automation_id(id), nullptr) << id;
    for (const char* id : kLowerIds) EXPECT_EQ(snapshot.root.find_by_automation_id(id), nullptr) << id;
    EXPECT_EQ(click("Lower", "tab item"), ClickPath::mouse);
    // The old snapshot still holds the upper panes, so the page change only shows in a new one.
    snapshot = tree();
    for (const char* id : kUpperIds) EXPECT_EQ(snapshot.root.find_by_automation_id(id), nullptr) << id;
    for (const char* id : kLowerIds) EXPECT_NE(snapshot.root.find_by_automation_id(id), nullptr) << id;
    EXPECT_EQ(click("Notes", "tab item"), ClickPath::mouse);
    // This pane was present on the Lower page a moment ago; on Notes it must be gone.
    EXPECT_EQ(tree().root.find_by_automation_id("32025"), nullptr);
}

TEST_F(ExactPerioTest, ThePanesLieWhereTheRoutingLooksForThem) {
    struct Layout {
        Side upper_top, lower_top;
    };
    // The four layouts are all the combinations of the upper jaw's top side, buccal or palatal,
    // with the lower jaw's, buccal or lingual.
    for (const Layout layout : {Layout{Side::buccal, Side::buccal}, Layout{Side::palatal, Side::lingual},
                                Layout{Side::buccal, Side::lingual}, Layout{Side::palatal, Side::buccal}}) {
        SCOPED_TRACE(std::string(side_word(layout.upper_top)) + "/" + std::string(side_word(layout.lower_top)));
        sim::desktop::ScopedDesktop fresh;
        auto exact = ExactApp::open(fresh.shared(), {.start = Screen::dialog,
                                                     .upper_top = layout.upper_top,
                                                     .lower_top = layout.lower_top});
        auto reader = uia::tree::UiaTreeReader::create();
        auto snapshot = uia::tree::read_tree(*reader, exact->main_window());
        ASSERT_TRUE(snapshot);
        // The pointers lead into this pass's snapshot and are used only within the pass.
        std::map<std::string, const UiaNode*> panes;
        for (const PaneInfo& info : kPanes) {
            const UiaNode* pane = snapshot->root.find_by_automation_id(std::string(info.automation_id));
            ASSERT_NE(pane, nullptr) << info.automation_id;
            EXPECT_TRUE(pane->is_enabled);
            EXPECT_FALSE(pane->is_offscreen);
            EXPECT_GT(pane->width, 0);
            EXPECT_GT(pane->height, 0);
            panes[std::string(info.automation_id)] = pane;
        }
        const auto centre = [&](const char* id) { return panes[id]->x + panes[id]->width * 0.5; };
        // The start values lie far outside any screen, so the first centre replaces them.
        double upper_max = -1e9;
        double lower_min = 1e9;
        for (const char* id : kUpperIds) upper_max = std::max(upper_max, centre(id));
        for (const char* id : kLowerIds) lower_min = std::min(lower_min, centre(id));
        // The jaws lie side by side: even the rightmost upper centre is left of the leftmost lower
        // one, so a pane's centre alone tells its jaw.
        EXPECT_LT(upper_max, lower_min);

        // Each pair is stacked far enough apart, its buccal pane on top when Exact says so.
        for (const auto& [first, second, jaw] : {std::tuple{"32010", "32011", Jaw::upper}, {"32014", "32015", Jaw::upper},
                                                 {"32012", "32013", Jaw::lower}, {"32016", "32017", Jaw::lower}}) {
            const UiaNode& a = *panes[first];
            const UiaNode& b = *panes[second];
            // The tops must differ by at least half the smaller height: panes 40 and 30 high would
            // need 15. As the heights are above zero, this also rules out equal tops, which the
            // next comparison could not tell from a reversed pair.
            EXPECT_LE(std::min(a.height, b.height) * 0.5, std::abs(a.y - b.y)) << first;
            const Side top = jaw == Jaw::upper ? layout.upper_top : layout.lower_top;
            // The first of each pair is the buccal pane. Comparing the two truths checks both
            // directions: buccal on top needs a above b, any other side needs a below b.
            EXPECT_EQ(a.y < b.y, top == Side::buccal) << first;
        }
    }
}

TEST_F(ExactPerioTest, TheAnchorClickLandsOnTheFirstCellOfEveryPane) {
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1366, 768}, std::pair{2560, 1440}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        sim::desktop::ScopedDesktop fresh(sim::desktop::Desktop::Options{.screen_width = width, .screen_height = height});
        auto exact = ExactApp::open(fresh.shared(), {.start = Screen::dialog});
        auto reader = uia::tree::UiaTreeReader::create();
        auto snapshot = uia::tree::read_tree(*reader, exact->main_window());
        ASSERT_TRUE(snapshot);
        for (const PaneInfo& info : kPanes) {
            const UiaNode* pane = snapshot->root.find_by_automation_id(std::string(info.automation_id));
            ASSERT_NE(pane, nullptr);
            // Panes with a row kind are clicked 5 pixels in from the left edge, the mobility
            // panes, which have none, 10.
            const std::int32_t inset = info.kind ? 5 : 10;
            const auto left = static_cast<std::int32_t>(pane->x);
            // Both parts are cut to whole pixels before they are added: a top of 100.6 and a
            // height of 31 give 100 + 15 = 115.
            const auto y = static_cast<std::int32_t>(pane->y) + static_cast<std::int32_t>(pane->height) / 2;
            ASSERT_TRUE(input::mouse_click(left + inset, y, input::MouseButton::Left));
            // The typed 7 marks the cell the click selected, so the chart can tell later where
            // each click landed.
            ASSERT_TRUE(input::type_text("7"));
        }
        const auto chart = exact->dialog_chart();
        ASSERT_TRUE(chart);
        for (const MeasurementRow& row : chart->rows) {
            const std::uint8_t anchor = teeth_of(row.jaw)[0];
            // Exactly one tooth per row: a click that missed leaves the row empty, and a 7 meant
            // for another pane would add to it or overwrite nothing.
            ASSERT_EQ(row.teeth.size(), 1u) << row.automation_id;
            EXPECT_EQ(row.teeth.at(anchor)[0].value, 7) << row.automation_id;
        }
        // Comparing whole maps also rules out entries on other teeth.
        EXPECT_EQ(chart->upper_mobility, (std::map<std::uint8_t, std::string>{{18, "7"}}));
        EXPECT_EQ(chart->lower_mobility, (std::map<std::uint8_t, std::string>{{48, "7"}}));
    }
}

TEST_F(ExactPerioTest, EverySnapshotStaysWithinTheReadersLimits) {
    for (const Screen start : {Screen::no_patient, Screen::other_tab, Screen::perio_page, Screen::dialog}) {
        sim::desktop::ScopedDesktop fresh;
        auto exact = ExactApp::open(fresh.shared(), {.start = start, .popup = std::nullopt});
        auto reader = uia::tree::UiaTreeReader::create();
        auto snapshot = uia::tree::read_tree(*reader, exact->main_window());
        ASSERT_TRUE(snapshot);
        EXPECT_LE(snapshot->element_count, 1000u);
        std::size_t deepest = 0;
        bool cut = false;
        visit(snapshot->root, 0, [&](const UiaNode& node, std::size_t depth) {
            deepest = std::max(deepest, depth);
            // A node of control type "..." stands where the reader cut the tree short. Once one is
            // seen, cut stays true for the rest of the walk.
            cut = cut || node.control_type == "...";
        });
        // The root counts as depth 0, so a limit of 10 allows eleven levels.
        EXPECT_LE(deepest, 10u);
        EXPECT_FALSE(cut);
    }
}

}  // namespace
}  // namespace kelo::sim::exact::testing
