// The logging facade every module writes through. What happens to an event (filter, console,
// daily file) is decided by the logger that start-up installs (lib/logging); until one is
// installed, events are dropped.
//
//   log::info("kelo_lib", "Starting {}", name);
//   log::event(log::Level::Info, "audit.kelo_connect", "kelo_connect", {{"op", "getPatient"}});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelo::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string name;
    std::string value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
};

// Installs the process-wide logger (replacing any earlier one); nullptr removes it.
void set_logger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> logger();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level, target)) return;
    event(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) { emit(Level::Trace, target, f, std::forward<A>(args)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) { emit(Level::Debug, target, f, std::forward<A>(args)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) { emit(Level::Info, target, f, std::forward<A>(args)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) { emit(Level::Warn, target, f, std::forward<A>(args)...); }
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) { emit(Level::Error, target, f, std::forward<A>(args)...); }

}  // namespace kelo::log
