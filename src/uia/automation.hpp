// What the tree reader and the pattern caller share: creating the UI Automation object on the
// calling thread, and the error texts of failed calls. Internal to uia.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>

#include "error/agent_error.hpp"
#include "platform/error_text.hpp"
#include "platform/uia.hpp"
#include "support/result.hpp"

namespace kelo::uia::detail {

// A call that reported success but gave no object fails with this code.
inline constexpr platform::Error kNoObject{platform::hr::ok};

// The UI Automation error whose message template ends in "{}", filled with the platform text.
inline error::AgentError failure(fmt::format_string<std::string> message, platform::Error error) {
    return error::AgentError::ui_automation(fmt::format(message, platform::error_text(error)));
}

// Initialises COM for the calling thread (multithreaded; a thread already initialised keeps
// its apartment, so the answer is ignored) and creates the UI Automation object.
support::Result<std::shared_ptr<platform::UiAutomation>, error::AgentError> create_automation();

}  // namespace kelo::uia::detail
