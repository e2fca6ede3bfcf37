/*
 * Builds the display text of an AgentError by joining the fixed prefix of its kind and the carried
 * message. An IoError is turned into text when it is converted, so its error code is not kept.
 */
#include "error/agent_error.hpp"

#include <array>
#include <cstring>

namespace kelo::error {

std::string IoError::text() const {
    // The operating system's own wording for the error, as the web interface shows it.
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::string_view AgentError::prefix(Kind kind) {
    // Indexed by the numeric value of Kind, so both lists must keep the same order: Kind::Io is 16
    // and finds "IO error: ". An entry missing at the end would compile and give an empty prefix.
    static constexpr std::array<std::string_view, 20> prefixes = {
        "Window not found: ",
        "Screen capture failed: ",
        "UI Automation error: ",
        "Element not found: ",
        "Input simulation failed: ",
        "VLM API error: ",
        "Agent error: ",
        "Task planning failed: ",
        "Verification failed: ",
        "Max retries exceeded: ",
        "Invalid configuration: ",
        "System error: ",
        "Exact PMS not found: ",
        "Window error: ",
        "Workflow error: ",
        "Execution error: ",
        "IO error: ",
        "JSON error: ",
        "HTTP error: ",
        "Image error: ",
    };
    return prefixes[static_cast<std::size_t>(kind)];
}

std::string AgentError::display() const {
    std::string text(prefix(kind_));
    text += message_;
    return text;
}

}  // namespace kelo::error
