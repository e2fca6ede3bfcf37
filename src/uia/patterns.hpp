// Acting on a live UI Automation element through its control patterns: expand it, invoke it (a
// button press without moving the mouse), select it, set its value, or give it the keyboard
// focus. Each operation is one cross-process call on the caller's thread; nothing is retried
// and nothing else is tried in its place (falling back to a click is the caller's choice).
//
//   auto patterns = uia::patterns::UiaPatterns::create();   // next to the UiaTreeReader
//   auto ok = uia::tree::find_first(*reader, hwnd, {.name = "OK"});
//   if (auto done = patterns->invoke(**ok); !done) return err(done.error());
#pragma once

#include <memory>
#include <string_view>

#include "error/agent_error.hpp"
#include "platform/uia.hpp"
#include "support/result.hpp"

namespace kelo::uia::patterns {

class UiaPatterns {
public:
    // Proves UI Automation is available on this thread before any element is touched.
    // Fails with "Failed to create UIAutomation: {}".
    static support::Result<UiaPatterns, error::AgentError> create();

    // ExpandCollapse's Expand, Invoke's Invoke, SelectionItem's Select, Value's SetValue.
    support::Result<void, error::AgentError> expand(platform::UiaElement& element) const;
    support::Result<void, error::AgentError> invoke(platform::UiaElement& element) const;
    support::Result<void, error::AgentError> select(platform::UiaElement& element) const;
    support::Result<void, error::AgentError> set_value(platform::UiaElement& element, std::string_view text) const;
    // The element's own SetFocus.
    support::Result<void, error::AgentError> set_focus(platform::UiaElement& element) const;

private:
    explicit UiaPatterns(std::shared_ptr<platform::UiAutomation> automation) : automation_(std::move(automation)) {}

    std::shared_ptr<platform::UiAutomation> automation_;
};

}  // namespace kelo::uia::patterns
