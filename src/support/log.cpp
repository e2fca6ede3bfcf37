/*
 * Keeps one process-wide logger in an atomic shared pointer, so it can be replaced while other
 * threads log; without one, events are dropped.
 */
#include "support/log.hpp"

#include <atomic>

namespace kelo::log {
namespace {
std::atomic<std::shared_ptr<Logger>>& slot() {
    static std::atomic<std::shared_ptr<Logger>> s;
    return s;
}
}  // namespace

void set_logger(std::shared_ptr<Logger> l) { slot().store(std::move(l)); }
std::shared_ptr<Logger> logger() { return slot().load(); }

bool enabled(Level level, std::string_view target) {
    auto l = logger();
    return l && l->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    // This copy keeps the logger alive through the write, even if set_logger replaces it
    // meanwhile.
    auto l = logger();
    if (!l || !l->enabled(level, target)) return;
    l->write(Event{level, target, message, fields});
}

}  // namespace kelo::log
