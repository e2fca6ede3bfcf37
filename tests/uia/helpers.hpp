// What the UI Automation tests share: hand-built snapshot nodes and a recorder of log lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "uia/tree.hpp"

namespace kelo::uia::testing {

using tree::UiaNode;

// An enabled, on-screen node.
inline UiaNode element(std::string control_type, std::string name = {}, std::vector<UiaNode> children = {}) {
    // Fields not set here keep their UiaNode defaults; with_id and with_class fill in two of them.
    UiaNode node;
    node.control_type = std::move(control_type);
    node.name = std::move(name);
    node.children = std::move(children);
    node.is_enabled = true;
    node.is_offscreen = false;
    return node;
}

// Takes the node by value and returns the changed one, as the next three helpers do, so calls can
// be nested: with_id(disabled(element("button", "OK")), "1") builds a node in one expression.
inline UiaNode with_id(UiaNode node, std::string automation_id) {
    node.automation_id = std::move(automation_id);
    return node;
}
inline UiaNode with_class(UiaNode node, std::string class_name) {
    node.class_name = std::move(class_name);
    return node;
}
inline UiaNode disabled(UiaNode node) {
    node.is_enabled = false;
    return node;
}
inline UiaNode offscreen(UiaNode node) {
    node.is_offscreen = true;
    return node;
}

// Records every log line while it lives.
class LogLines : public log::Logger {
public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
        friend bool operator==(const Line&, const Line&) = default;
    };

    // Replaces the logger of the whole process. The caller shares ownership, so the recorded lines
    // stay readable after another logger is set.
    static std::shared_ptr<LogLines> install() {
        auto lines = std::make_shared<LogLines>();
        log::set_logger(lines);
        return lines;
    }
    ~LogLines() override = default;

    // Accepts every level, so that debug lines are recorded too.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& event) override {
        std::lock_guard lock(mutex_);
        // Target and message are copied into strings of their own, because a recorded line
        // outlives the event.
        lines_.push_back({event.level, std::string(event.target), std::string(event.message)});
    }
    // Returns a copy made under the lock, so a test can walk through it while other threads still
    // log.
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Installs a LogLines for the scope and removes it afterwards.
class ScopedLogLines {
public:
    ScopedLogLines() : lines_(LogLines::install()) {}
    // Sets no logger instead of the earlier one, so these scopes must not be nested: the end of an
    // inner one would also stop the outer recording.
    ~ScopedLogLines() { log::set_logger(nullptr); }
    // A copy's destructor would remove the logger while the original is still recording.
    ScopedLogLines(const ScopedLogLines&) = delete;
    ScopedLogLines& operator=(const ScopedLogLines&) = delete;

    std::vector<LogLines::Line> lines() const { return lines_->lines(); }

private:
    std::shared_ptr<LogLines> lines_;
};

}  // namespace kelo::uia::testing
