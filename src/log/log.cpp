#include "log/log.hpp"

#include <mutex>
#include <utility>

namespace kelo::log {
namespace {
// A plain mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 guards that one with a
// lock bit ThreadSanitizer cannot see, so every swap of the logger looked like a data race.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<Logger> logger;
};
Slot& slot() {
    static Slot s;
    return s;
}
}  // namespace

void set_logger(std::shared_ptr<Logger> l) {
    auto& s = slot();
    std::shared_ptr<Logger> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.logger, std::move(l));
    }
    // The old logger is released outside the lock: its destructor may flush and log.
}
std::shared_ptr<Logger> logger() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.logger;
}

bool enabled(Level level, std::string_view target) {
    auto l = logger();
    return l && l->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    auto l = logger();
    if (!l || !l->enabled(level, target)) return;
    l->write(Event{level, target, message, fields});
}

}  // namespace kelo::log
