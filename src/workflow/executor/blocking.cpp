/*
 * Wraps single pieces of UI work so that each can run as one job on a blocking thread. Operations
 * that need UI Automation create its objects themselves, and failures become plain text for the
 * engine, except in the whole-workflow call, which passes its AgentError through. Nothing is kept
 * between calls, so jobs share no state here.
 */
#include "workflow/executor/blocking.hpp"

#include <utility>

#include <fmt/format.h>

#include "capture/screenshot.hpp"
#include "uia/patterns.hpp"
#include "uia/tree.hpp"

namespace kelo::workflow::executor {
namespace {

using support::err;

BlockingResult<uia::tree::UiaTreeReader> create_reader() {
    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return err(fmt::format("UIA init failed: {}", reader.error().display()));
    return std::move(*reader);
}

// The snapshot is used after the reader that made it is gone, so it must not depend on the reader.
BlockingResult<uia::tree::UiaTree> read_window_tree(platform::Hwnd hwnd) {
    auto reader = create_reader();
    if (!reader) return err(std::move(reader).error());
    auto tree = uia::tree::read_tree(*reader, hwnd);
    if (!tree) return err(tree.error().display());
    return std::move(*tree);
}

}  // namespace

BlockingResult<void> perform_action_blocking(WorkflowStep step, platform::Hwnd hwnd) {
    auto reader = create_reader();
    if (!reader) return err(std::move(reader).error());
    // Created after the reader, so when both would fail, the reader's error is the one reported.
    auto patterns = uia::patterns::UiaPatterns::create();
    if (!patterns) return err(fmt::format("UIA patterns init failed: {}", patterns.error().display()));
    auto done = perform_action(step, hwnd, *reader, *patterns);
    if (!done) return err(done.error().display());
    return {};
}

BlockingResult<std::string> capture_window_base64_blocking(platform::Hwnd hwnd) {
    auto shot = capture::screenshot::capture_window_region(hwnd);
    if (!shot) return err(shot.error().display());
    auto encoded = capture::screenshot::encode_png_base64(shot->image);
    // The encoder fails with a different error type; wrapping it in AgentError lets its text be
    // produced the same way as the capture error's.
    if (!encoded) return err(error::AgentError(std::move(encoded).error()).display());
    return std::move(*encoded);
}

BlockingResult<std::string> read_uia_tree_text_checked_blocking(platform::Hwnd hwnd) {
    auto tree = read_window_tree(hwnd);
    if (!tree) return err(std::move(tree).error());
    std::string text;
    tree->root.write_text(0, text);
    return text;
}

BlockingResult<std::string> read_element_blocking(uia::ElementSelector selector, platform::Hwnd hwnd) {
    auto tree = read_window_tree(hwnd);
    if (!tree) return err(std::move(tree).error());
    const uia::tree::UiaNode* found = tree->root.find_by_selector(selector);
    if (found == nullptr) return err(fmt::format("Element not found: {}", describe_selector(selector)));
    // found points into the local tree, so the name is copied out before the tree goes.
    return found->name;
}

support::Result<WorkflowRunResult, error::AgentError> execute_workflow_blocking(WorkflowDefinition definition,
                                                                                TextVariables variables,
                                                                                platform::Hwnd hwnd) {
    return execute_workflow(definition, std::move(variables), hwnd);
}

}  // namespace kelo::workflow::executor
