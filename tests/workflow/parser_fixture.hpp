// Helpers of the matcher tests: running a task to its end, the built-in summaries, log lookups.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/summary.hpp"

namespace kelo::workflow::testing {

inline constexpr std::string_view kParserTarget = "kelo_lib::workflow::parser";
inline constexpr std::string_view kCommandsTarget = "kelo_lib::commands::workflow";

// Runs the task on the process runtime and hands back its value.

template <class T>
T await_task(runtime::Task<T> task) {
    // A future needs a default-constructible value.
    auto done = runtime::testing::block_on(runtime::global(), [t = std::move(task)]() mutable -> runtime::Task<std::optional<T>> {
        T value = co_await std::move(t);
        co_return std::optional<T>(std::move(value));
    });
    return std::move(*done);
}

inline std::vector<WorkflowSummary> builtin_summaries() {
    std::vector<WorkflowSummary> out;
    for (const WorkflowDefinition& d : registry::builtin_workflows()) out.push_back(WorkflowSummary::from_definition(d));
    return out;
}

// The lines at info level or above that contain `part`.
inline std::size_t loud_lines_containing(const std::vector<runtime::testing::RecordingLogger::Line>& lines,
                                         std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : lines) {
        if (line.level >= log::Level::Info && line.message.find(part) != std::string::npos) ++n;
    }
    return n;
}

// Whether a line with exactly this level, target and message was logged.
inline bool logged(const std::vector<runtime::testing::RecordingLogger::Line>& lines, log::Level level,
                   std::string_view target, std::string_view message) {
    for (const auto& line : lines) {
        if (line.level == level && line.target == target && line.message == message) return true;
    }
    return false;
}

}  // namespace kelo::workflow::testing
