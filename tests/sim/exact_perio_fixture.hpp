// The simulated Exact on a fresh simulated desktop, driven the way the program drives it: tree
// snapshots through UI Automation, clicks that try Invoke and fall back to the mouse, keys
// through SendInput.
#pragma once

// g++ 12 reports the optional patient inside a braced ExactOptions as maybe uninitialized once
// the options are copied inline; every member has its initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/keyboard.hpp"
#include "input/mouse.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "sim/exact/perio.hpp"
#include "uia/element_selector.hpp"
#include "uia/patterns.hpp"
#include "uia/tree.hpp"

namespace kelo::sim::exact::testing {

// How a click reached its element.
enum class ClickPath { invoke, mouse, not_found };

class ExactPerioTest : public ::testing::Test {
protected:
    void open(ExactOptions options = {}) {
        if (!options.chart_file) options.chart_file = chart_file();
        exact_ = ExactApp::open(sim_.shared(), std::move(options));
    }

    std::filesystem::path chart_file() const {
        return std::filesystem::temp_directory_path() /
               ("kelo-sim-exact-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    }
    void TearDown() override { std::filesystem::remove(chart_file()); }

    uia::tree::UiaTree tree() const {
        auto reader = uia::tree::UiaTreeReader::create();
        EXPECT_TRUE(reader);
        auto tree = uia::tree::read_tree(*reader, exact_->main_window());
        EXPECT_TRUE(tree) << tree.error().display();
        return tree ? std::move(tree).value() : uia::tree::UiaTree{};
    }

    // As the step executor clicks: find in a snapshot (relaxed), Invoke the live element,
    // else a left click at the element's centre.
    ClickPath click(const std::string& name, const std::string& control_type) const {
        auto reader = uia::tree::UiaTreeReader::create();
        auto patterns = uia::patterns::UiaPatterns::create();
        auto snapshot = uia::tree::read_tree(*reader, exact_->main_window());
        if (!snapshot) return ClickPath::not_found;
        const uia::tree::UiaNode* node =
            snapshot->root.find_by_selector_relaxed({.name = name, .control_type = control_type});
        if (!node) return ClickPath::not_found;
        uia::ElementSelector raw;
        if (!node->name.empty()) raw.name = node->name;
        if (!node->automation_id.empty()) raw.automation_id = node->automation_id;
        if (!node->class_name.empty()) raw.class_name = node->class_name;
        if (auto live = uia::tree::find_first(*reader, exact_->main_window(), raw); live && *live) {
            if (patterns->invoke(**live)) return ClickPath::invoke;
        }
        const auto x = static_cast<std::int32_t>(node->x + node->width * 0.5);
        const auto y = static_cast<std::int32_t>(node->y + node->height * 0.5);
        EXPECT_TRUE(input::mouse_click(x, y, input::MouseButton::Left));
        return ClickPath::mouse;
    }

    // The pane's anchor click, as the row entry makes it.
    void click_row(const std::string& automation_id, std::int32_t inset) const {
        const auto snapshot = tree();
        const uia::tree::UiaNode* pane = snapshot.root.find_by_automation_id(automation_id);
        ASSERT_NE(pane, nullptr) << automation_id;
        const auto left = static_cast<std::int32_t>(pane->x);
        const auto top = static_cast<std::int32_t>(pane->y);
        const auto height = static_cast<std::int32_t>(pane->height);
        ASSERT_TRUE(input::mouse_click(left + inset, top + height / 2, input::MouseButton::Left));
    }

    static void type(const std::string& keys) {
        for (char c : keys) {
            if (c == '>') {
                ASSERT_TRUE(input::press_key(input::Key::Right));
            } else {
                ASSERT_TRUE(input::type_text(std::string(1, c)));
            }
        }
    }

    // From the patient file on another tab to the dialog's combined view.
    void navigate_to_rows() const {
        EXPECT_EQ(click("Perio", "tab item"), ClickPath::mouse);
        EXPECT_EQ(click("Combined Upper/Lower tabs", "radio button"), ClickPath::mouse);
        EXPECT_EQ(click("Perio Chart.Add", "button"), ClickPath::invoke);
        EXPECT_EQ(click("Upper/Lower", "tab item"), ClickPath::mouse);
    }

    sim::desktop::ScopedDesktop sim_;
    std::shared_ptr<ExactApp> exact_;
};

}  // namespace kelo::sim::exact::testing
