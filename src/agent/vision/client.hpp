// The desktop agent's model client: the provider LLM_PROVIDER chooses, and the agent's three
// kinds of model call (task analysis, one step, element location). Every call that gets a reply
// is recorded as a usage event of the service agent_vision, with the phase as metadata.
//
//   auto client = agent::vision::VisionClient::create();   // "Invalid configuration: Failed to create LLM client: ..."
//   if (!client) return err(client.error().display());
//   auto ready = std::move(*client).with_app_handle(app);
//   auto step = co_await ready.analyze_screen(png_base64, tree_text, task, std::nullopt, {});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/vision/prompts.hpp"
#include "agent/vision/replies.hpp"
#include "error/agent_error.hpp"
#include "framework/app.hpp"
#include "llm/provider.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::agent::vision {

template <class T>
using VisionResult = support::Result<T, error::AgentError>;

// Output-token limits of the three calls.
inline constexpr std::uint32_t kAnalysisMaxTokens = 1024;
inline constexpr std::uint32_t kStepMaxTokens = 1024;
inline constexpr std::uint32_t kLocatorMaxTokens = 256;

// The longest reply text any of the three calls takes, in bytes: a step reply is a small JSON
// object, and a longer one is refused ("Model reply too large: ...") before it is read.
inline constexpr std::size_t kMaxModelReplyBytes = 4 * 1024 * 1024;

// Cheap to copy: copies share the provider.
class VisionClient {
public:
    // A client on the provider select_llm_provider() chooses, without an application handle.
    static VisionResult<VisionClient> create();
    explicit VisionClient(std::shared_ptr<const llm::LlmProvider> provider) : provider_(std::move(provider)) {}

    // The same client, recording usage through `app` from now on.
    VisionClient with_app_handle(framework::App app) &&;

    runtime::Task<VisionResult<TaskAnalysis>> analyze_task(std::string task, std::vector<std::string> window_titles) const;
    // The screenshot is the Base64 text of a PNG of the whole primary screen.
    runtime::Task<VisionResult<VLMResponse>> analyze_screen(std::string screenshot, std::string tree_text,
                                                            std::string task, std::optional<std::string> current_step,
                                                            std::vector<RecentAction> recent_actions) const;
    runtime::Task<VisionResult<ElementLocation>> identify_element(std::string screenshot, std::string description) const;

    // One "cost:event" for the reply, with metadata {"agent_phase": label}; nothing without an
    // application handle.
    void record_usage(const llm::LlmResponse& reply, std::string_view label) const;

    const llm::LlmProvider& provider() const { return *provider_; }

private:
    std::optional<framework::App> app_handle_;
    std::shared_ptr<const llm::LlmProvider> provider_;
};

}  // namespace kelo::agent::vision
