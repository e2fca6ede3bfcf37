// Row routing on hand-built dialog trees: which pane becomes which row, and each refusal.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/desktop/scoped_desktop.hpp"
#include "uia/helpers.hpp"
#include "workflow/perio/route.hpp"

namespace kelo::workflow::perio {
namespace {

using uia::testing::element;
using uia::tree::UiaNode;

// Builds small dialog trees out of ten rectangles with ids, runs the routing on them, and compares
// the resulting rows or the refusal text. Most tests start from the combined view, change one pane
// by id, turn the list into a tree and route it, so a failure points at that one change. The pure
// routing tests share no state. The last group adds the same panes to a simulated desktop and
// starts from a window handle, which covers finding the dialog and reading its tree as well.
struct Pane {
    std::string id;
    PerioRect rect;
};

// Copies the rectangle field by field, so zero, negative or fractional values reach the routing
// exactly as a test set them.
UiaNode pane_node(const Pane& pane) {
    UiaNode node = uia::testing::with_id(element("pane"), pane.id);
    node.x = pane.rect.x;
    node.y = pane.rect.y;
    node.width = pane.rect.width;
    node.height = pane.rect.height;
    return node;
}

// The combined view: the upper jaw's rows on the left, the lower jaw's on the right, each pair
// stacked with the first id on top, 30 px apart, rows 20 px high.
std::vector<Pane> combined_view() {
    // Five steps of 30 from y 100 put the panes of a column at 100, 130, 160, 190 and 220. The
    // last id in each list, 32024 or 32025, is the mobility pane and has no partner.
    std::vector<Pane> panes;
    const auto column = [&](double x, std::vector<std::string> ids) {
        double y = 100;
        for (auto& id : ids) {
            // Moving the id out is harmless because ids is the lambda's own copy of the list.
            panes.push_back({std::move(id), {x, y, 400, 20}});
            y += 30;
        }
    };
    column(100, {"32010", "32011", "32014", "32015", "32024"});
    column(600, {"32012", "32013", "32016", "32017", "32025"});
    return panes;
}

// Returns a reference into the vector, so an edit through it changes the layout in place; adding
// or removing panes afterwards may leave it dangling. An unknown id throws, so that a mistyped one
// ends the test instead of quietly leaving the layout unchanged.
Pane& pane(std::vector<Pane>& panes, std::string_view id) {
    for (auto& p : panes) {
        if (p.id == id) return p;
    }
    throw std::logic_error("no pane " + std::string(id));
}

// The panes sit two levels down, under a single chart pane, in the same order as the vector. Tests
// that edit the finished tree depend on this: tree.children[0].children[0] is 32010 in the
// combined view.
UiaNode dialog(const std::vector<Pane>& panes) {
    std::vector<UiaNode> children;
    for (const auto& p : panes) children.push_back(pane_node(p));
    return element("window", "Add Perio Chart", {element("pane", "Chart", std::move(children))});
}

// Leaves out the rectangle, so tables of expected rows stay short. The id is a copy but the other
// three members are views, so a summary must not outlive the text they point at. The stream
// operator makes a failed comparison print as, for example, upper/poc/buccal=32010.
struct RowSummary {
    std::string id;
    std::string_view jaw, kind, location;
    friend bool operator==(const RowSummary&, const RowSummary&) = default;
    friend std::ostream& operator<<(std::ostream& os, const RowSummary& r) {
        return os << r.jaw << "/" << r.kind << "/" << r.location << "=" << r.id;
    }
};

// Keeps the order of the route, so comparing two summaries checks the sequence of rows as well as
// their labels.
std::vector<RowSummary> summary(const PerioRoute& route) {
    std::vector<RowSummary> rows;
    for (const auto& row : route.rows) rows.push_back({row.automation_id, row.jaw, row.kind, row.location});
    return rows;
}

// Pins the sizes, so an accidental edit to the wording shows up here even though the other tests
// compare against the same constants and would still pass.
TEST(PerioRoute, MessagesHaveTheirFixedLengths) {
    EXPECT_EQ(kPerioRowsMissingMessage.size(), 96u);
    EXPECT_EQ(kPerioJawsMisplacedMessage.size(), 151u);
    EXPECT_EQ(kPerioRowOrderUnclearMessage.size(), 138u);
}

TEST(PerioRoute, CombinedViewRoutesEightRowsAndTwoMobilityPanes) {
    const auto panes = combined_view();
    auto route = route_perio_rows(dialog(panes), UpperTopSide::Buccal, LowerTopSide::Buccal);
    // Has to be an ASSERT, since the lines below dereference the result and need it to hold a
    // route.
    ASSERT_TRUE(route) << route.error();
    ASSERT_EQ(route->rows.size(), 8u);
    EXPECT_EQ(route->rows[0], (PerioRowTarget{"32010", {100, 100, 400, 20}, "upper", "poc", "buccal"}));
    // The mobility panes come back in fields of their own and not among the eight rows. Their y of
    // 220 is the fifth place in the column: 100 + 4 * 30.
    EXPECT_EQ(route->upper_mobility, (PerioPaneTarget{"32024", {100, 220, 400, 20}}));
    EXPECT_EQ(route->lower_mobility, (PerioPaneTarget{"32025", {600, 220, 400, 20}}));
}

// The order of the rows stays the same in all three cases, and only the location label moves. With
// Palatal on top, 32010 at y 100 is palatal and 32011 at y 130 becomes buccal. The third case
// flips the upper jaw alone, which would catch one setting being applied to both jaws.
TEST(PerioRoute, LayoutDecidesWhichRowOfEachPairIsBuccal) {
    struct Case {
        const char* name;
        UpperTopSide upper;
        LowerTopSide lower;
        std::vector<RowSummary> rows;
    };
    const std::vector<Case> cases = {
        {"buccal on top in both jaws", UpperTopSide::Buccal, LowerTopSide::Buccal,
         {{"32010", "upper", "poc", "buccal"}, {"32011", "upper", "poc", "palatal"},
          {"32014", "upper", "rec", "buccal"}, {"32015", "upper", "rec", "palatal"},
          {"32012", "lower", "poc", "buccal"}, {"32013", "lower", "poc", "lingual"},
          {"32016", "lower", "rec", "buccal"}, {"32017", "lower", "rec", "lingual"}}},
        {"inner sides on top in both jaws", UpperTopSide::Palatal, LowerTopSide::Lingual,
         {{"32010", "upper", "poc", "palatal"}, {"32011", "upper", "poc", "buccal"},
          {"32014", "upper", "rec", "palatal"}, {"32015", "upper", "rec", "buccal"},
          {"32012", "lower", "poc", "lingual"}, {"32013", "lower", "poc", "buccal"},
          {"32016", "lower", "rec", "lingual"}, {"32017", "lower", "rec", "buccal"}}},
        {"palatal on top, buccal on top below", UpperTopSide::Palatal, LowerTopSide::Buccal,
         {{"32010", "upper", "poc", "palatal"}, {"32011", "upper", "poc", "buccal"},
          {"32014", "upper", "rec", "palatal"}, {"32015", "upper", "rec", "buccal"},
          {"32012", "lower", "poc", "buccal"}, {"32013", "lower", "poc", "lingual"},
          {"32016", "lower", "rec", "buccal"}, {"32017", "lower", "rec", "lingual"}}},
    };
    const auto tree = dialog(combined_view());
    for (const auto& c : cases) {
        auto route = route_perio_rows(tree, c.upper, c.lower);
        ASSERT_TRUE(route) << c.name << ": " << route.error();
        EXPECT_EQ(summary(*route), c.rows) << c.name;
    }
}

TEST(PerioRoute, TheUpperPaneOfAPairIsTheTopRowWhateverItsId) {
    auto panes = combined_view();
    // After the swap 32013 is at y 100 and 32012 at y 130, while their ids and x positions stay
    // put. Lingual is the top side here, so 32013 has to take that label.
    std::swap(pane(panes, "32012").rect.y, pane(panes, "32013").rect.y);
    auto route = route_perio_rows(dialog(panes), UpperTopSide::Buccal, LowerTopSide::Lingual);
    ASSERT_TRUE(route) << route.error();
    // Index 4 is the first lower row, after the four upper ones. The expected order shows that the
    // top pane of a pair is listed first, even when it has the higher id.
    EXPECT_EQ(summary(*route)[4], (RowSummary{"32013", "lower", "poc", "lingual"}));
    EXPECT_EQ(summary(*route)[5], (RowSummary{"32012", "lower", "poc", "buccal"}));
    EXPECT_EQ(route->rows[4].rect.y, 100);
}

TEST(PerioRoute, AMissingOrEmptyPaneIsTheMissingPaneMessage) {
    struct Case {
        const char* name;
        std::function<UiaNode()> tree;
    };
    const auto without = [](std::string_view id) {
        auto panes = combined_view();
        std::erase_if(panes, [&](const Pane& p) { return p.id == id; });
        return dialog(panes);
    };
    // Edits the finished tree instead of the pane list, because Pane has no enabled or off-screen
    // flag to set. The loop looks only at the children of the chart pane, which is where dialog()
    // puts the panes.
    const auto changed = [](std::string_view id, std::function<void(UiaNode&)> change) {
        UiaNode tree = dialog(combined_view());
        for (auto& node : tree.children[0].children) {
            if (node.automation_id == id) change(node);
        }
        return tree;
    };
    // A pane that is present but unusable must give the same refusal as one that is absent, for
    // mobility panes as well as for paired rows.
    const std::vector<Case> cases = {
        {"no panes at all", [] { return element("window", "Add Perio Chart"); }},
        {"one pair pane absent", [&] { return without("32015"); }},
        {"a mobility pane absent", [&] { return without("32025"); }},
        {"zero width", [&] { return changed("32011", [](UiaNode& n) { n.width = 0; }); }},
        {"negative height", [&] { return changed("32016", [](UiaNode& n) { n.height = -4; }); }},
        {"disabled", [&] { return changed("32013", [](UiaNode& n) { n.is_enabled = false; }); }},
        {"off screen", [&] { return changed("32024", [](UiaNode& n) { n.is_offscreen = true; }); }},
        {"id with a trailing blank", [&] {
             // Ids have to match in full: with one blank added, 32010 no longer counts as found.
             return changed("32010", [](UiaNode& n) { n.automation_id = "32010 "; });
         }},
    };
    for (const auto& c : cases) {
        auto route = route_perio_rows(c.tree(), UpperTopSide::Buccal, LowerTopSide::Buccal);
        ASSERT_FALSE(route) << c.name;
        EXPECT_EQ(route.error(), kPerioRowsMissingMessage) << c.name;
    }
}

TEST(PerioRoute, APaneBelowADisabledContainerStillCountsAndTheFirstUsableMatchWins) {
    auto panes = combined_view();
    UiaNode tree = dialog(panes);
    // A disabled copy of 32010 in front, holding the real one: the search passes over the copy
    // and finds its child.
    UiaNode real = tree.children[0].children[0];
    // The odd rectangle tells the two nodes with this id apart. If the copy were chosen, its
    // centre at x 905 would also lie right of the lower panes, whose centres are at 800, and the
    // routing would refuse.
    UiaNode decoy = pane_node({"32010", {900, 900, 10, 10}});
    decoy.is_enabled = false;
    // The real node was copied out beforehand, so it survives when the next line overwrites its
    // old place in the tree.
    decoy.children.push_back(real);
    tree.children[0].children[0] = decoy;
    auto route = route_perio_rows(tree, UpperTopSide::Buccal, LowerTopSide::Buccal);
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->rows[0].rect, (PerioRect{100, 100, 400, 20}));
}

// In the unchanged view the upper centres are at 100 + 400 / 2 = 300 and the lower ones at 600 +
// 200 = 800. Each case breaks the left-to-right order in a different way and must be refused for
// the jaws, although all ten panes are usable.
TEST(PerioRoute, UpperPanesMustLieStrictlyLeftOfEveryLowerPane) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Pane>&)> change;
    };
    const std::vector<Case> cases = {
        // Centres 300 and 300.
        {"one upper centre equals one lower centre", [](auto& p) { pane(p, "32012").rect.x = 100; }},
        {"an upper pane right of the lower ones", [](auto& p) { pane(p, "32024").rect.x = 900; }},
        {"jaws stacked one above the other",
         [](auto& p) {
             // The lower panes go to x 99, which puts their centres at 299, one pixel left of the
             // upper ones. Moving them 400 down as well shows that being clear of each other
             // vertically does not make up for the wrong horizontal order. The test on 600 is
             // exact because the value was stored as that same whole number.
             for (auto& pane : p) {
                 if (pane.rect.x == 600) {
                     pane.rect.x = 99;
                     pane.rect.y += 400;
                 }
             }
         }},
    };
    for (const auto& c : cases) {
        auto panes = combined_view();
        c.change(panes);
        auto route = route_perio_rows(dialog(panes), UpperTopSide::Buccal, LowerTopSide::Buccal);
        ASSERT_FALSE(route) << c.name;
        EXPECT_EQ(route.error(), kPerioJawsMisplacedMessage) << c.name;
    }
}

TEST(PerioRoute, APairMustBeAtLeastHalfTheSmallerHeightApart) {
    struct Case {
        const char* name;
        double second_y;
        double second_height;
        bool routes;
    };
    // The first pane of the lower rec pair is at y 160, 20 high.
    const std::vector<Case> cases = {
        {"exactly half the height apart", 170, 20, true},
        {"exactly half the smaller height, the other pane taller", 170, 60, true},
        {"just under half apart", 169.5, 20, false},
        {"on the same line", 160, 20, false},
        {"half of the smaller height above", 150, 40, true},
    };
    for (const auto& c : cases) {
        auto panes = combined_view();
        pane(panes, "32017").rect.y = c.second_y;
        pane(panes, "32017").rect.height = c.second_height;
        auto route = route_perio_rows(dialog(panes), UpperTopSide::Buccal, LowerTopSide::Buccal);
        EXPECT_EQ(static_cast<bool>(route), c.routes) << c.name;
        // The message is read only when a refusal was expected and did occur, because a successful
        // route has no error to look at. The EXPECT above does not stop the loop, so the remaining
        // cases still run.
        if (!c.routes && !route) {
            EXPECT_EQ(route.error(), kPerioRowOrderUnclearMessage) << c.name;
        }
    }
}

TEST(PerioRoute, ChecksRunInOrderPanesThenJawsThenPairs) {
    auto panes = combined_view();
    // Moves the centre of an upper mobility pane to 1100, beyond the lower panes at 800. Together
    // with the next change the layout now has two faults, and the jaw refusal has to win.
    pane(panes, "32024").rect.x = 900;                              // jaws wrong
    pane(panes, "32011").rect.y = pane(panes, "32010").rect.y;      // pair unclear
    EXPECT_EQ(route_perio_rows(dialog(panes), UpperTopSide::Buccal, LowerTopSide::Buccal).error(),
              kPerioJawsMisplacedMessage);
    // Adds a third fault on top of the other two. The refusal changes to the missing-pane message,
    // which shows that usable panes are checked before any positions are compared.
    pane(panes, "32025").rect.width = 0;                            // and a pane without area
    EXPECT_EQ(check_perio_rows(dialog(panes), {}).error(), kPerioRowsMissingMessage);

    auto pairs_only = combined_view();
    // Leaves one pixel between the tops at 100 and 101 where 10 are needed, with nothing else
    // wrong, so the pair check is reached and gives its own message.
    pane(pairs_only, "32011").rect.y = 101;
    EXPECT_EQ(check_perio_rows(dialog(pairs_only), {}).error(), kPerioRowOrderUnclearMessage);
    EXPECT_TRUE(check_perio_rows(dialog(combined_view()), {}));
}

TEST(PerioRoute, TheLogLineNamesTheLayoutAndEveryPaneWithRoundedCoordinates) {
    auto panes = combined_view();
    // The fractions tell rounding from truncation: 100.4 is logged as 100, 99.6 also as 100 and
    // not 99, and 220.7 as 221. They are too small to disturb the order of the jaws or of any
    // pair.
    pane(panes, "32010").rect.x = 100.4;
    pane(panes, "32011").rect.x = 99.6;
    pane(panes, "32025").rect.y = 220.7;
    const PerioJawLayout layout{UpperTopSide::Palatal, LowerTopSide::Buccal};
    auto route = route_perio_rows(dialog(panes), layout.upper_top, layout.lower_top);
    ASSERT_TRUE(route) << route.error();

    // Has to exist before the log call, or the line would be missed. Routing is already done by
    // then, so the count of one below concerns log_perio_route alone.
    uia::testing::ScopedLogLines logs;
    log_perio_route(*route, layout);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].target, "kelo_lib::workflow::perio");
    // The rows appear in route order with the two mobility panes last, each as labels, id and
    // rounded position. The layout comes first, so the choice of top side can be read next to its
    // effect: Palatal on top gives upper/poc/palatal=32010.
    EXPECT_EQ(lines[0].message,
              "[PERIO_ROUTE] upper_top=Palatal lower_top=Buccal upper/poc/palatal=32010@(100,100) "
              "upper/poc/buccal=32011@(100,130) upper/rec/palatal=32014@(100,160) upper/rec/buccal=32015@(100,190) "
              "lower/poc/buccal=32012@(600,100) lower/poc/lingual=32013@(600,130) "
              "lower/rec/buccal=32016@(600,160) lower/rec/lingual=32017@(600,190) "
              "upper/mob=32024@(100,220) lower/mob=32025@(600,221)");
}

// --- locating the rows in a live window ---------------------------------------------------------

class LocateRows : public ::testing::Test {
protected:
    // The main window has to be added first, because the dialog names its handle as owner. The
    // panes are placed under the dialog only; the main window gets none of them.
    void SetUp() override {
        exact_ = sim_->add_window({.title = "EXACT - [Smith, Jane - DOB 14/03/1975]", .rect = {0, 0, 1600, 1000}});
        dialog_ = sim_->add_window({.title = "Add Perio Chart", .rect = {50, 50, 1250, 650}, .owner = exact_});
        auto& chart = sim_->root(dialog_).add("pane", "Chart");
        for (const auto& p : combined_view()) {
            // The coordinates in the combined view are whole numbers, so the casts lose nothing.
            // The rectangle below is given by its edges and not by width and height: 32010 becomes
            // 100, 100, 500, 120.
            const auto left = static_cast<std::int32_t>(p.rect.x);
            const auto top = static_cast<std::int32_t>(p.rect.y);
            chart.add("pane").set_automation_id(p.id).set_rect(
                {left, top, left + static_cast<std::int32_t>(p.rect.width), top + static_cast<std::int32_t>(p.rect.height)});
        }
    }

    // The test framework builds a new fixture object for each test, so the windows, and a failure
    // switched on in one test, belong to that test's own member.
    sim::desktop::ScopedDesktop sim_;
    platform::Hwnd exact_ = platform::kNoWindow;
    platform::Hwnd dialog_ = platform::kNoWindow;
};

TEST_F(LocateRows, ReadsTheDialogInFrontOfExactsWindow) {
    // Passes the main window's handle and not the dialog's. Since the panes hang under the dialog,
    // a successful route shows that the lookup got from one window to the other.
    auto route = locate_perio_rows(exact_, {UpperTopSide::Buccal, LowerTopSide::Lingual});
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(summary(*route)[4], (RowSummary{"32012", "lower", "poc", "lingual"}));
    // The edges 600, 220, 1000 and 240 set up in the fixture have to come back as a position with
    // width 400 and height 20.
    EXPECT_EQ(route->lower_mobility, (PerioPaneTarget{"32025", {600, 220, 400, 20}}));
}

TEST_F(LocateRows, SaysWhatFailedWhenUiAutomationOrTheTreeIsUnavailable) {
    // This handle belongs to neither of the fixture's windows. The call comes before automation is
    // made to fail, so the refusal is about the window and not about automation start-up.
    auto gone = locate_perio_rows(987654, {});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("Failed to read element tree: UI Automation error: Failed to get element from "
                                         "handle: "))
        << gone.error();

    // From here creating UI Automation fails, while exact_ is still a valid window, which leaves
    // start-up as the only cause. As above, only the beginning of the message is compared, so the
    // detail after the last colon may vary.
    sim_->fail_create_ui_automation(platform::hr::class_not_registered);
    auto no_uia = locate_perio_rows(exact_, {});
    ASSERT_FALSE(no_uia);
    EXPECT_TRUE(no_uia.error().starts_with("UIA init failed: UI Automation error: Failed to create UIAutomation: "))
        << no_uia.error();
}

}  // namespace
}  // namespace kelo::workflow::perio
