// Pattern calls on live elements: each of the three steps failing with its own message and
// the platform text, the calls that succeed, focus, and creating the caller on any thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/api.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "uia/patterns.hpp"
#include "uia/tree.hpp"

namespace kelo::uia::patterns {
namespace {

using platform::Hwnd;
using platform::HResult;
using platform::PatternId;
using sim::desktop::Element;
using sim::desktop::PatternStep;
using sim::desktop::ScopedDesktop;
using tree::LiveElement;
using tree::UiaTreeReader;
namespace hr = platform::hr;

// A window with one element, found live through UI Automation.
struct Target {
    ScopedDesktop sim;
    Hwnd window = sim->add_window({.title = "Main"});
    // The desktop's side of the element, used to set up behaviour and read back effects, while
    // live() gives the side that the calls under test work on. It refers into sim, so it must not
    // be used after the Target is gone.
    Element& element = sim->root(window).add("combo box", "Provider").set_automation_id("target");

    // The reader is gone when this returns, so of the objects made here only the element still
    // counts in live_uia_objects. EXPECT_TRUE is used because gtest's ASSERT macros cannot stand
    // in a function that returns a value.
    LiveElement live() {
        auto reader = UiaTreeReader::create();
        auto found = tree::find_first(*reader, window, {.automation_id = "target"});
        EXPECT_TRUE(found) << found.error().display();
        return std::move(*found);
    }
};

struct Operation {
    const char* name;
    PatternId pattern;
    std::function<support::Result<void, error::AgentError>(const UiaPatterns&, platform::UiaElement&)> run;
    // Indexed by the numeric value of PatternStep, so the order must stay: getting the pattern,
    // getting its interface, calling the method.
    const char* messages[3];
};

// The lambdas give calls with different parameters one signature; set value brings its own fixed
// text. Each message ends in a colon and a space because the platform text is appended directly.
const Operation kOperations[] = {
    {"expand", PatternId::expand_collapse, [](const UiaPatterns& p, platform::UiaElement& e) { return p.expand(e); },
     {"Element doesn't support ExpandCollapse pattern: ", "Failed to cast to ExpandCollapsePattern: ",
      "Expand failed: "}},
    {"invoke", PatternId::invoke, [](const UiaPatterns& p, platform::UiaElement& e) { return p.invoke(e); },
     {"Element doesn't support Invoke pattern: ", "Failed to cast to InvokePattern: ", "Invoke failed: "}},
    {"select", PatternId::selection_item, [](const UiaPatterns& p, platform::UiaElement& e) { return p.select(e); },
     {"Element doesn't support SelectionItem pattern: ", "Failed to cast to SelectionItemPattern: ",
      "Select failed: "}},
    {"set value", PatternId::value,
     [](const UiaPatterns& p, platform::UiaElement& e) { return p.set_value(e, "Dr Rilo"); },
     {"Element doesn't support Value pattern: ", "Failed to cast to ValuePattern: ", "Failed to set value: "}},
};

TEST(UiaPatternCalls, EachFailingStepReportsItsMessageWithThePlatformText) {
    struct Failure {
        const char* what;
        PatternStep step;
        HResult code;
        std::string text;
    };
    // The two rows with the code ok stand for a step that reports success but hands back no
    // object. That must still count as a failure, or the next step would work on a null pointer.
    const Failure failures[] = {
        {"pattern refused", PatternStep::get_pattern, hr::not_supported, "(0x80040204)"},
        {"pattern object missing", PatternStep::get_pattern, hr::ok, "The operation completed successfully. (0x00000000)"},
        {"interface refused", PatternStep::query_interface, hr::no_interface, "No such interface supported (0x80004002)"},
        // A null interface counts as an invalid pointer.
        {"interface missing", PatternStep::query_interface, hr::ok, "Invalid pointer (0x80004003)"},
        {"method fails", PatternStep::call, hr::element_not_enabled, "(0x80040200)"},
    };
    // Four operations with five failures give 20 combinations, each on a Target of its own, so a
    // failure set for one cannot reach the next.
    for (const Operation& op : kOperations) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(std::string(op.name) + ": " + f.what);
            Target target;
            // The pattern has to be offered first. Without it the call would end at the first
            // step, whichever step is meant to fail.
            target.element.support(op.pattern).fail_pattern(op.pattern, f.step, f.code);
            const LiveElement element = target.live();
            auto patterns = UiaPatterns::create();
            ASSERT_TRUE(patterns);
            auto done = op.run(*patterns, *element);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind(), error::AgentError::Kind::UiAutomation);
            // For expand with a failing method, the step is call and the index 2, so the text is
            // "UI Automation error: Expand failed: (0x80040200)".
            EXPECT_EQ(done.error().display(),
                      "UI Automation error: " + std::string(op.messages[static_cast<int>(f.step)]) + f.text);
            // Only the caller's automation object and its element are left.
            EXPECT_EQ(target.sim->live_uia_objects(), 2u);
        }
    }
}

TEST(UiaPatternCalls, AnElementWithoutThePatternFailsAtTheFirstStep) {
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        Target target;  // a combo box that offers nothing
        const LiveElement element = target.live();
        // The temporary caller lives until the end of this statement, which is long enough for the
        // call; the result holds its own error.
        auto done = op.run(*UiaPatterns::create(), *element);
        ASSERT_FALSE(done);
        // An unsupported pattern arrives as success without an object, not as an error code, which
        // is why the text speaks of a completed operation.
        EXPECT_EQ(done.error().display(), "UI Automation error: " + std::string(op.messages[0]) +
                                              "The operation completed successfully. (0x00000000)");
    }
}

TEST(UiaPatternCalls, SuccessfulCallsReachTheElement) {
    Target target;
    for (PatternId p : {PatternId::invoke, PatternId::value, PatternId::expand_collapse, PatternId::selection_item}) {
        target.element.support(p);
    }
    const LiveElement element = target.live();
    auto patterns = UiaPatterns::create();
    ASSERT_TRUE(patterns);

    EXPECT_TRUE(patterns->invoke(*element));
    EXPECT_EQ(target.element.pattern_calls(PatternId::invoke), 1u);
    EXPECT_TRUE(patterns->expand(*element));
    EXPECT_TRUE(target.element.expanded());
    EXPECT_TRUE(patterns->select(*element));
    EXPECT_TRUE(target.element.selected());
    // Letters outside ASCII show that the text survives the conversions on its way to the element
    // and back.
    EXPECT_TRUE(patterns->set_value(*element, "Ärztin Müller"));
    EXPECT_EQ(target.element.value(), "Ärztin Müller");
    // Starts again from a known text, so the empty value below can only come from the call.
    target.element.set_value("old");
    EXPECT_TRUE(patterns->set_value(*element, ""));  // an empty text is sent as it is
    EXPECT_EQ(target.element.value(), "");
}

TEST(UiaPatternCalls, AnInvokeTheApplicationIgnoresIsStillSuccess) {
    Target target;
    // Success means only that the platform accepted the call. A caller that needs the effect has
    // to check for it separately.
    target.element.support(PatternId::invoke).set_enabled(false);
    const LiveElement element = target.live();
    EXPECT_TRUE(UiaPatterns::create()->invoke(*element));
}

TEST(UiaPatternFocus, SetFocusMovesTheFocusOrReportsThePlatformText) {
    Target target;
    const LiveElement element = target.live();
    auto patterns = UiaPatterns::create();
    ASSERT_TRUE(patterns->set_focus(*element));
    EXPECT_TRUE(target.element.has_focus());

    // The three stages share one element and build on each other: focus granted, focus refused,
    // then the element gone. Killing it has to come last, because nothing can be focused
    // afterwards.
    target.element.set_focusable(false);
    auto refused = patterns->set_focus(*element);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "UI Automation error: SetFocus failed: Unspecified error (0x80004005)");

    // The live pointer is still held, but what it stood for no longer exists, so the call returns
    // an error and the pointer itself stays valid to use.
    target.element.kill();
    refused = patterns->set_focus(*element);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "UI Automation error: SetFocus failed: (0x80040201)");
}

TEST(UiaPatternCreate, WorksOnAThreadAlreadyInTheSingleThreadedApartment) {
    ScopedDesktop sim;
    bool created = false;
    // A COM apartment belongs to a thread, so a separate thread is used and the test's own thread
    // keeps its state. The join comes before created is read, so the flag needs no lock.
    std::thread([&] {
        EXPECT_EQ(platform::api().co_initialize_ex(platform::ComApartment::apartment_threaded), hr::ok);
        // Only the flag leaves the thread; the caller object is destroyed on the thread that made
        // it.
        created = UiaPatterns::create().ok();
    }).join();
    EXPECT_TRUE(created);
}

TEST(UiaPatternCreate, AFailedCreationCarriesThePlatformText) {
    ScopedDesktop sim;
    // Set before create(), because the automation object is requested there and not at the first
    // pattern call.
    sim->fail_create_ui_automation(hr::class_not_registered);
    auto patterns = UiaPatterns::create();
    ASSERT_FALSE(patterns);
    EXPECT_EQ(patterns.error().display(),
              "UI Automation error: Failed to create UIAutomation: Class not registered (0x80040154)");
}

}  // namespace
}  // namespace kelo::uia::patterns
