// The program's main error: what desktop automation, the step executor, the perio actions
// and the desktop agent fail with. The web interface tells the kinds apart by the leading
// words of the display text, so every prefix is part of that contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kelo::error {

// The underlying errors that the last four kinds wrap; each converts into its kind.
struct IoError {
    std::error_code code;
    std::string text() const;
};
struct JsonError {
    std::string message;
};
struct HttpError {
    std::string message;
};
struct ImageError {
    std::string message;
};

class AgentError {
public:
    enum class Kind : std::uint8_t {
        WindowNotFound,
        ScreenCapture,
        UiAutomation,
        ElementNotFound,
        InputSimulation,
        VlmApi,
        Agent,
        TaskPlanning,
        Verification,
        MaxRetriesExceeded,
        InvalidConfiguration,
        System,
        ExactPmsNotFound,
        Window,
        Workflow,
        Execution,
        Io,
        Json,
        Http,
        Image,
    };

    static AgentError window_not_found(std::string message) { return {Kind::WindowNotFound, std::move(message)}; }
    static AgentError screen_capture(std::string message) { return {Kind::ScreenCapture, std::move(message)}; }
    static AgentError ui_automation(std::string message) { return {Kind::UiAutomation, std::move(message)}; }
    static AgentError element_not_found(std::string message) { return {Kind::ElementNotFound, std::move(message)}; }
    static AgentError input_simulation(std::string message) { return {Kind::InputSimulation, std::move(message)}; }
    static AgentError vlm_api(std::string message) { return {Kind::VlmApi, std::move(message)}; }
    static AgentError agent(std::string message) { return {Kind::Agent, std::move(message)}; }
    static AgentError task_planning(std::string message) { return {Kind::TaskPlanning, std::move(message)}; }
    static AgentError verification(std::string message) { return {Kind::Verification, std::move(message)}; }
    static AgentError max_retries_exceeded(std::string message) { return {Kind::MaxRetriesExceeded, std::move(message)}; }
    static AgentError invalid_configuration(std::string message) { return {Kind::InvalidConfiguration, std::move(message)}; }
    static AgentError system(std::string message) { return {Kind::System, std::move(message)}; }
    static AgentError exact_pms_not_found(std::string message) { return {Kind::ExactPmsNotFound, std::move(message)}; }
    static AgentError window(std::string message) { return {Kind::Window, std::move(message)}; }
    static AgentError workflow(std::string message) { return {Kind::Workflow, std::move(message)}; }
    static AgentError execution(std::string message) { return {Kind::Execution, std::move(message)}; }

    AgentError(IoError e) : kind_(Kind::Io), message_(e.text()) {}
    AgentError(JsonError e) : kind_(Kind::Json), message_(std::move(e.message)) {}
    AgentError(HttpError e) : kind_(Kind::Http), message_(std::move(e.message)) {}
    AgentError(ImageError e) : kind_(Kind::Image), message_(std::move(e.message)) {}

    Kind kind() const { return kind_; }
    // The carried text (for the wrapping kinds: the underlying error's own display text).
    const std::string& message() const { return message_; }

    // The prefix and the message, nothing else.
    std::string display() const;
    std::string into_text() && { return display(); }

    static std::string_view prefix(Kind kind);

    bool operator==(const AgentError&) const = default;

private:
    AgentError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace kelo::error
