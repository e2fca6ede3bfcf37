/*
 * Writes the audit events and formats their arguments. Callers turn each argument into text with
 * the helpers, join them with group and pass the result to record.
 */
#include "kelo_connect/audit.hpp"

#include "log/log.hpp"
#include "support/text.hpp"

namespace kelo::kelo_connect::audit {

void record(std::string_view op, std::string params) {
    // Spares a disabled target the building of the fields; params was already formatted by the
    // caller.
    if (!log::enabled(log::Level::Info, kTarget)) return;
    log::event(log::Level::Info, kTarget, "", {{"op", std::string(op)}, {"params", std::move(params)}});
}

std::string text(std::string_view value) { return support::debug_quote(value); }

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(" + text(*value) + ")" : "None";
}

std::string number(std::int64_t value) { return std::to_string(value); }

std::string optional_bool(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string optional_number(const std::optional<std::int64_t>& value) {
    return value ? "Some(" + number(*value) + ")" : "None";
}

// Values are joined as given, so texts must be quoted beforehand. No values give "()", and one
// gives "(a)" without a trailing comma.
std::string group(const std::vector<std::string>& values) {
    std::string out = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        out += values[i];
    }
    out += ")";
    return out;
}

}  // namespace kelo::kelo_connect::audit
