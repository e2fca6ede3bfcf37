// The simulated UI Automation: COM initialisation, objects bound to their thread, fallible
// properties, dying elements, the walker, FindFirst, hit testing, patterns and focus.
#include <thread>

#include <gtest/gtest.h>

#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::sim::desktop {
namespace {

// Reaches simulated windows and elements through UI Automation objects and compares what those
// report with the simulator's own elements. The path is the same in most tests: initialise COM on
// the thread, create the automation object, get an element from a window handle, then walk, search
// or ask for a pattern. Two kinds of element are in play, the objects a client holds and the
// simulator's Element behind them, and a change to the second shows at the next call on the first.
// Many calls can succeed and still give a null object, so the tests tell an error from an empty
// result.
std::shared_ptr<UiAutomation> automation() {
    api().co_initialize_ex(ComApartment::multithreaded);
    auto a = api().create_ui_automation();
    EXPECT_TRUE(a);
    return a ? *a : nullptr;
}

// The pointers lead to elements that belong to the desktop, so they are good for no longer than
// the ScopedDesktop they came from.
struct Notepad {
    Hwnd window;
    Element* edit;
    Element* save;
};

// Builds a small tree: the root holds an edit and a pane, and the pane holds the Save button,
// which is therefore a grandchild of the root. The edit's address is returned after the pane was
// added beside it, so adding a sibling must not move existing elements.
Notepad notepad(ScopedDesktop& sim) {
    sim->add_process(42, "C:\\Windows\\notepad.exe");
    const Hwnd w = sim->add_window({.title = "Untitled - Notepad", .class_name = "Notepad", .process_id = 42,
                                    .rect = {0, 0, 800, 600}});
    auto& root = sim->root(w);
    auto& edit = root.add("edit", "Text Editor").set_automation_id("15").set_class_name("Edit").set_rect({8, 31, 792, 500});
    edit.set_editable(true).support(PatternId::value);
    auto& bar = root.add("pane").set_rect({8, 500, 792, 592});
    auto& save = bar.add("button", "Save").set_automation_id("1").set_rect({20, 510, 100, 540});
    save.support(PatternId::invoke);
    return {w, &edit, &save};
}

TEST(SimUia, CoInitializeAndCreationFollowComRules) {
    ScopedDesktop sim;
    // COM is initialised per thread, so a new thread is the sure way to start from the
    // uninitialised state whatever ran on this one before.
    std::thread([&] {
        EXPECT_EQ(api().create_ui_automation().error().hresult, hr::not_initialized);
        EXPECT_EQ(api().co_initialize_ex(ComApartment::apartment_threaded), hr::ok);
        // Repeating the same apartment succeeds with s_false; asking for a different one is an
        // error and leaves the first in place.
        EXPECT_EQ(api().co_initialize_ex(ComApartment::apartment_threaded), hr::s_false);
        EXPECT_EQ(api().co_initialize_ex(ComApartment::multithreaded), hr::changed_mode);
        EXPECT_TRUE(api().create_ui_automation());  // the apartment it already has is fine
        sim->fail_create_ui_automation(hr::class_not_registered);
        EXPECT_EQ(api().create_ui_automation().error().hresult, hr::class_not_registered);
    }).join();
}

TEST(SimUia, ObjectsRefuseUseFromAnotherThreadAndAreCountedUntilReleased) {
    ScopedDesktop sim;
    const auto n = notepad(sim);
    {
        auto a = automation();
        auto root = *a->element_from_handle(n.window);
        // The automation object and the root element make two.
        EXPECT_EQ(sim->live_uia_objects(), 2u);
        // Both objects were made on the outer thread, so the two calls in here must be refused,
        // and the counter below must show exactly those two.
        std::thread([&] {
            EXPECT_EQ(root->current_name().error().hresult, hr::wrong_thread);
            EXPECT_EQ(a->control_view_walker().error().hresult, hr::wrong_thread);
        }).join();
        EXPECT_EQ(sim->wrong_thread_calls(), 2u);
        EXPECT_EQ(*root->current_name(), u"Untitled - Notepad");  // the root is named by the title
    }
    // Leaving the block releases both objects, which brings the count back to zero.
    EXPECT_EQ(sim->live_uia_objects(), 0u);
}

TEST(SimUia, PropertiesFailOnRequestAndDeadElementsFailAll) {
    ScopedDesktop sim;
    const auto n = notepad(sim);
    auto a = automation();
    auto walker = *a->control_view_walker();
    auto root = *a->element_from_handle(n.window);
    auto edit = *walker->get_first_child_element(root);
    ASSERT_TRUE(edit);
    EXPECT_EQ(*edit->current_automation_id(), u"15");
    EXPECT_EQ(*edit->current_localized_control_type(), u"edit");
    EXPECT_EQ(*edit->current_bounding_rectangle(), (Rect{8, 31, 792, 500}));
    EXPECT_EQ(*edit->current_process_id(), 42);

    // The failure is tied to one property of one element; the class name read below still works.
    n.edit->fail_property(PropertyId::name, hr::fail);
    EXPECT_EQ(edit->current_name().error().hresult, hr::fail);
    EXPECT_EQ(*edit->current_class_name(), u"Edit");

    // Fetched before the kill, because the walk to the pane starts from the edit.
    auto pane = *walker->get_next_sibling_element(edit);
    n.edit->kill();
    EXPECT_EQ(edit->current_process_id().error().hresult, hr::element_not_available);
    EXPECT_TRUE(*walker->get_first_child_element(pane));  // the rest lives on
    // The pane is the last child, so the walk ends with success and a null element and not with an
    // error.
    EXPECT_EQ(*walker->get_next_sibling_element(pane), nullptr);

    EXPECT_EQ(a->element_from_handle(0x4242).error().hresult, hr::invalid_arg);
    sim->destroy_window(n.window);
    // Destroying the window takes its elements along, so an object still held by the client
    // answers as a dead one.
    EXPECT_EQ(root->current_name().error().hresult, hr::element_not_available);
}

TEST(SimUia, ARemovedElementLeavesTheWalk) {
    ScopedDesktop sim;
    const Hwnd w = sim->add_window({.title = "List"});
    auto& root = sim->root(w);
    root.add("list item", "one");
    root.add("list item", "two");
    root.add("list item", "three");
    // Children are counted from zero, so this takes out "two", and the walk must lead from "one"
    // straight to "three".
    root.child(1).remove();
    auto a = automation();
    auto walker = *a->control_view_walker();
    auto first = *walker->get_first_child_element(*a->element_from_handle(w));
    auto next = *walker->get_next_sibling_element(first);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next->current_name(), u"three");
    EXPECT_EQ(*walker->get_next_sibling_element(next), nullptr);
}

TEST(SimUia, OffscreenFollowsTheWindowsState) {
    ScopedDesktop sim;
    const auto n = notepad(sim);
    auto a = automation();
    auto root = *a->element_from_handle(n.window);
    EXPECT_FALSE(*root->current_is_offscreen());
    api().show_window(n.window, ShowCommand::minimize);
    // The element object was obtained before the window was minimised: the state is read at the
    // call and not remembered.
    EXPECT_TRUE(*root->current_is_offscreen());
}

TEST(SimUia, FindFirstMatchesPropertiesExactlyInPreOrder) {
    ScopedDesktop sim;
    const auto n = notepad(sim);
    auto a = automation();
    auto root = *a->element_from_handle(n.window);
    auto by_id = *a->create_property_condition(PropertyId::automation_id, u"1");
    auto by_name = *a->create_property_condition(PropertyId::name, u"Save");
    // Both conditions have to hold. The edit comes earlier in the tree but has a different id and
    // name, so the search has to go on into the pane.
    auto both = *a->create_and_condition(by_id, by_name);
    auto found = *root->find_first(TreeScope::subtree, both);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->current_name(), u"Save");

    // Property values are compared with regard to case, unlike the program and credential names
    // elsewhere in the simulator.
    auto lower = *a->create_property_condition(PropertyId::name, u"save");
    EXPECT_EQ(*root->find_first(TreeScope::subtree, lower), nullptr);  // success, no element
    // The children scope stops one level down, and the button sits two levels below the root.
    EXPECT_EQ(*root->find_first(TreeScope::children, by_name), nullptr);

    sim->fail_create_condition(PropertyId::class_name, hr::out_of_memory);
    EXPECT_EQ(a->create_property_condition(PropertyId::class_name, u"Edit").error().hresult, hr::out_of_memory);
    // Set on the simulator's root element, the one the search starts from; the condition itself is
    // valid.
    sim->root(n.window).fail_find_first(hr::fail);
    EXPECT_EQ(root->find_first(TreeScope::subtree, by_id).error().hresult, hr::fail);
}

TEST(SimUia, ElementFromPointHitsTheFrontWindowsDeepestElement) {
    ScopedDesktop sim;
    notepad(sim);
    auto a = automation();
    // The point lies in the window, the pane and the button, whose rectangle is {20, 510, 100,
    // 540}, and the deepest one is returned. At x = 300 the button is left behind and the pane is
    // the deepest.
    EXPECT_EQ(*(*a->element_from_point({50, 520}))->current_name(), u"Save");
    EXPECT_EQ(*(*a->element_from_point({300, 520}))->current_localized_control_type(), u"pane");

    // Covers the same point from in front without becoming the active window, so the hit depends
    // on the stacking and not on activation.
    const Hwnd overlay = sim->add_window({.title = "Overlay", .rect = {0, 500, 400, 600}, .topmost = true, .activate = false});
    EXPECT_EQ(*(*a->element_from_point({50, 520}))->current_name(), u"Overlay");
    sim->destroy_window(overlay);
    // Outside the 800 by 600 window there is still an answer, the desktop's own element.
    EXPECT_EQ(*(*a->element_from_point({1500, 900}))->current_name(), u"Desktop 1");
}

TEST(SimUia, PatternsRunTheirThreeStepsAndHandlers) {
    ScopedDesktop sim;
    const auto n = notepad(sim);
    auto a = automation();
    auto root = *a->element_from_handle(n.window);
    auto save = *root->find_first(TreeScope::subtree, *a->create_property_condition(PropertyId::name, u"Save"));
    auto edit = *root->find_first(TreeScope::subtree, *a->create_property_condition(PropertyId::automation_id, u"15"));

    int saved = 0;
    // Support was already declared in notepad(); calling it again adds a handler that runs on
    // invoke and reports the call as handled.
    n.save->support(PatternId::invoke, [&](Element&, const PatternCall&) {
        ++saved;
        return handled();
    });
    // The three steps are fetching the pattern object, asking it for its interface and making the
    // call. A failure can be planted at any of them, as below.
    auto invoke = *(*save->get_current_pattern(PatternId::invoke))->query_invoke_pattern();
    EXPECT_TRUE(invoke->invoke());
    EXPECT_EQ(saved, 1);

    // No pattern: success without an object. Another interface: no interface.
    EXPECT_EQ(*save->get_current_pattern(PatternId::value), nullptr);
    EXPECT_EQ((*save->get_current_pattern(PatternId::invoke))->query_value_pattern().error().hresult, hr::no_interface);

    auto value = *(*edit->get_current_pattern(PatternId::value))->query_value_pattern();
    // No handler was given for this pattern, so the new text goes straight into the element's
    // value.
    EXPECT_TRUE(value->set_value(u"hello"));
    EXPECT_EQ(n.edit->value(), "hello");

    n.save->fail_pattern(PatternId::invoke, PatternStep::get_pattern, hr::fail);
    EXPECT_EQ(save->get_current_pattern(PatternId::invoke).error().hresult, hr::fail);
    // Passing nullopt clears the planted failure, which is needed before the next step can be
    // reached.
    n.save->fail_pattern(PatternId::invoke, PatternStep::get_pattern, std::nullopt);
    // Planting ok as the result makes the query succeed without an interface, so the caller gets
    // null and no error.
    n.save->fail_pattern(PatternId::invoke, PatternStep::query_interface, hr::ok);
    EXPECT_EQ(*(*save->get_current_pattern(PatternId::invoke))->query_invoke_pattern(), nullptr);
    n.save->fail_pattern(PatternId::invoke, PatternStep::query_interface, std::nullopt);
    n.save->fail_pattern(PatternId::invoke, PatternStep::call, hr::element_not_enabled);
    // The interface fetched at the start is used again: the failure is looked up at the call and
    // reaches objects that were handed out earlier.
    EXPECT_EQ(invoke->invoke().error().hresult, hr::element_not_enabled);
    // The successful call and the failed one count; the attempts that stopped at an earlier step
    // do not.
    EXPECT_EQ(n.save->pattern_calls(PatternId::invoke), 2u);
}

TEST(SimUia, SetFocusFocusesAndActivatesUnlessTheElementCannotTakeIt) {
    ScopedDesktop sim;
    const auto n = notepad(sim);
    // Added after the notepad, so the foreground check below is not met merely because there is a
    // single window.
    sim->add_window({.title = "Other"});
    auto a = automation();
    auto root = *a->element_from_handle(n.window);
    auto edit = *root->find_first(TreeScope::subtree, *a->create_property_condition(PropertyId::automation_id, u"15"));
    ASSERT_TRUE(edit->set_focus());
    EXPECT_TRUE(n.edit->has_focus());
    EXPECT_EQ(api().get_foreground_window(), n.window);

    n.edit->set_focusable(false);
    EXPECT_EQ(edit->set_focus().error().hresult, hr::fail);
    // Focus is allowed again first, so the access_denied that follows can come only from the
    // planted error.
    n.edit->set_focusable(true).fail_set_focus(hr::access_denied);
    EXPECT_EQ(edit->set_focus().error().hresult, hr::access_denied);
}

}  // namespace
}  // namespace kelo::sim::desktop
