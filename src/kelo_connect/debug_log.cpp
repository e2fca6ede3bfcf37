/*
 * Turns a reply that failed to parse into one structured warning, testing the level first so that
 * no field strings are built when warnings are off.
 */
#include "kelo_connect/debug_log.hpp"

#include <string>

#include "log/log.hpp"

namespace kelo::kelo_connect::debug_log {

void log_parse_failure(std::string_view file, std::string_view body, std::string_view parse_error) {
    if (!log::enabled(log::Level::Warn, kTarget)) return;
    log::event(log::Level::Warn, kTarget, "kelo-connect parse failure (body omitted)",
               {{"file", std::string(file)},
                {"parse_error", std::string(parse_error)},
                {"body_len", std::to_string(body.size())}});
}

}  // namespace kelo::kelo_connect::debug_log
