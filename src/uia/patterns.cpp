/*
 * Drives a UI Automation element through its control patterns and reports a failure as an
 * AgentError whose message tells which step went wrong. The pattern operations differ only in the
 * identifier, the messages and the two lambdas they hand to run_pattern, which fetches the pattern
 * object, queries its typed interface and calls the method, stopping at the first step that fails.
 * Setting the focus needs no pattern and goes straight to the element.
 */
#include "uia/patterns.hpp"

#include <string>
#include <utility>

#include "support/utf.hpp"
#include "uia/automation.hpp"

namespace kelo::uia::patterns {

using detail::failure;
using detail::kNoObject;
using error::AgentError;
using platform::PatternId;
using support::err;

namespace {

// The three messages of a pattern operation, one per step.
struct StepMessages {
    // Each template has one placeholder, which failure() fills with the platform's error text.
    fmt::format_string<std::string> unsupported;
    fmt::format_string<std::string> cast;
    fmt::format_string<std::string> call;
};

// The pattern object by its identifier, the pattern interface from it, then the method. Each
// object is released as soon as the next step holds what it needs.
template <class Query, class Call>
support::Result<void, AgentError> run_pattern(platform::UiaElement& element, PatternId pattern,
                                              const StepMessages& messages, Query query, Call call) {
    auto object = element.get_current_pattern(pattern);
    if (!object) return err(failure(messages.unsupported, object.error()));
    // UI Automation can answer success with no object when the element lacks the pattern, so this
    // counts as unsupported too.
    if (!*object) return err(failure(messages.unsupported, kNoObject));

    auto typed = query(**object);
    // The query is done with the pattern object, so it is dropped here rather than held across the
    // method call.
    object->reset();
    if (!typed) return err(failure(messages.cast, typed.error()));
    // An empty interface is reported with the pointer error code, not with kNoObject as an empty
    // pattern object is.
    if (!*typed) return err(failure(messages.cast, platform::Error{platform::hr::pointer}));

    auto done = call(**typed);
    if (!done) return err(failure(messages.call, done.error()));
    return {};
}

}  // namespace

support::Result<UiaPatterns, AgentError> UiaPatterns::create() {
    // create_automation() never succeeds with a null object, so create() builds a UiaPatterns only
    // around a real one.
    KELO_TRY(automation, detail::create_automation());
    return UiaPatterns(std::move(automation));
}

support::Result<void, AgentError> UiaPatterns::expand(platform::UiaElement& element) const {
    return run_pattern(
        element, PatternId::expand_collapse,
        {"Element doesn't support ExpandCollapse pattern: {}", "Failed to cast to ExpandCollapsePattern: {}",
         "Expand failed: {}"},
        [](platform::UiaPatternObject& o) { return o.query_expand_collapse_pattern(); },
        [](platform::ExpandCollapsePattern& p) { return p.expand(); });
}

support::Result<void, AgentError> UiaPatterns::invoke(platform::UiaElement& element) const {
    return run_pattern(
        element, PatternId::invoke,
        {"Element doesn't support Invoke pattern: {}", "Failed to cast to InvokePattern: {}", "Invoke failed: {}"},
        [](platform::UiaPatternObject& o) { return o.query_invoke_pattern(); },
        [](platform::InvokePattern& p) { return p.invoke(); });
}

support::Result<void, AgentError> UiaPatterns::select(platform::UiaElement& element) const {
    return run_pattern(
        element, PatternId::selection_item,
        {"Element doesn't support SelectionItem pattern: {}", "Failed to cast to SelectionItemPattern: {}",
         "Select failed: {}"},
        [](platform::UiaPatternObject& o) { return o.query_selection_item_pattern(); },
        [](platform::SelectionItemPattern& p) { return p.select(); });
}

support::Result<void, AgentError> UiaPatterns::set_value(platform::UiaElement& element, std::string_view text) const {
    // The system string lives for the call and is freed after it, whatever the outcome.
    const std::u16string value = support::utf8_to_utf16(text);
    // The last lambda captures `value` by reference, which holds because run_pattern calls it
    // before returning.
    return run_pattern(
        element, PatternId::value,
        {"Element doesn't support Value pattern: {}", "Failed to cast to ValuePattern: {}", "Failed to set value: {}"},
        [](platform::UiaPatternObject& o) { return o.query_value_pattern(); },
        [&](platform::ValuePattern& p) { return p.set_value(value); });
}

support::Result<void, AgentError> UiaPatterns::set_focus(platform::UiaElement& element) const {
    // With no pattern to fetch or query, one message covers the failure.
    auto done = element.set_focus();
    if (!done) return err(failure("SetFocus failed: {}", done.error()));
    return {};
}

}  // namespace kelo::uia::patterns
