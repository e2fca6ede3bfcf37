/*
 * Prepares COM on the calling thread before asking the platform for the UI Automation object, and
 * turns an error or an empty result into an AgentError.
 */
#include "uia/automation.hpp"

#include "platform/api.hpp"

namespace kelo::uia::detail {

using support::err;

support::Result<std::shared_ptr<platform::UiAutomation>, error::AgentError> create_automation() {
    auto& os = platform::api();
    (void)os.co_initialize_ex(platform::ComApartment::multithreaded);
    auto automation = os.create_ui_automation();
    if (!automation) return err(failure("Failed to create UIAutomation: {}", automation.error()));
    if (!*automation) return err(failure("Failed to create UIAutomation: {}", kNoObject));
    return std::move(*automation);
}

}  // namespace kelo::uia::detail
