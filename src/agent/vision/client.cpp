/*
 * Sends the agent's three kinds of request to one language model provider and turns each reply
 * into a typed result. The calls share one path: build the request, await the provider, book the
 * usage, check the reply's size, then parse its text. A provider failure ends the path before
 * anything is booked, and failures come back as AgentError values. Attach the application handle
 * before the first call whose cost should be recorded.
 */
#include "agent/vision/client.hpp"

#include <utility>

#include <fmt/format.h>

#include "cost/cost.hpp"

namespace kelo::agent::vision {

using error::AgentError;
using support::err;

namespace {

// Counts bytes, not characters, and takes a reply of exactly the limit: 4 * 1024 * 1024 is 4194304
// bytes, so 4194305 is the first size refused.
support::Result<void, AgentError> within_limit(const llm::LlmResponse& reply) {
    if (reply.text.size() <= kMaxModelReplyBytes) return {};
    return err(AgentError::vlm_api(
        fmt::format("Model reply too large: {} bytes (at most {} bytes)", reply.text.size(), kMaxModelReplyBytes)));
}

}  // namespace

VisionResult<VisionClient> VisionClient::create() {
    auto provider = llm::select_llm_provider();
    if (!provider) {
        return err(AgentError::invalid_configuration(fmt::format("Failed to create LLM client: {}", provider.error())));
    }
    return VisionClient(std::shared_ptr<const llm::LlmProvider>(std::move(*provider)));
}

// Callable only on an rvalue: the provider pointer moves into the returned client, so the source
// must not make calls afterwards.
VisionClient VisionClient::with_app_handle(framework::App app) && {
    app_handle_ = std::move(app);
    return std::move(*this);
}

void VisionClient::record_usage(const llm::LlmResponse& reply, std::string_view label) const {
    if (!app_handle_) return;
    const std::string model(provider_->model_name());
    // Any provider name other than "anthropic" is booked as Google, so a further provider needs
    // its own case here.
    const auto provider =
        provider_->provider_name() == "anthropic" ? cost::CostProvider::Anthropic : cost::CostProvider::Google;
    nlohmann::json metadata = nlohmann::json::object();
    metadata["agent_phase"] = std::string(label);
    cost::record_cost(*app_handle_, cost::CostService::AgentVision, provider, model, std::nullopt,
                      cost::Usage{reply.cost_usd, reply.input_tokens, reply.output_tokens}, std::move(metadata));
}

// Texts are taken by value so that they live in the coroutine frame across the co_await. The
// client itself is not copied there, so it must outlive the task.
runtime::Task<VisionResult<TaskAnalysis>> VisionClient::analyze_task(std::string task,
                                                                      std::vector<std::string> window_titles) const {
    auto request = llm::LlmRequest::create(std::string(TASK_ANALYSIS_PROMPT),
                                           build_task_analysis_prompt(task, window_titles), kAnalysisMaxTokens);
    auto reply = co_await provider_->generate(std::move(request));
    if (!reply) co_return err(AgentError::vlm_api(fmt::format("Task analysis request failed: {}", reply.error())));
    // Booked before the size check and the parse, because a reply that is then refused has still
    // used tokens.
    record_usage(*reply, "analyze_task");
    KELO_CO_TRY_VOID(within_limit(*reply));
    co_return parse_task_analysis(reply->text);
}

runtime::Task<VisionResult<VLMResponse>> VisionClient::analyze_screen(std::string screenshot, std::string tree_text,
                                                                       std::string task,
                                                                       std::optional<std::string> current_step,
                                                                       std::vector<RecentAction> recent_actions) const {
    // The view points into current_step, which stays in the coroutine frame; an absent step stays
    // absent, so the prompt leaves its line out.
    const std::optional<std::string_view> step =
        current_step ? std::optional<std::string_view>(*current_step) : std::nullopt;
    std::string message = build_screen_message(tree_text, build_step_prompt(task, step, recent_actions));
    std::vector<std::string> images;
    images.push_back(std::move(screenshot));
    auto request = llm::LlmRequest::with_images(std::string(AGENT_SYSTEM_PROMPT), std::move(message),
                                                std::move(images), kStepMaxTokens);
    auto reply = co_await provider_->generate(std::move(request));
    if (!reply) co_return err(AgentError::vlm_api(fmt::format("VLM request failed: {}", reply.error())));
    record_usage(*reply, "analyze_screen");
    KELO_CO_TRY_VOID(within_limit(*reply));
    co_return parse_vlm_response(reply->text);
}

runtime::Task<VisionResult<ElementLocation>> VisionClient::identify_element(std::string screenshot,
                                                                             std::string description) const {
    std::vector<std::string> images;
    images.push_back(std::move(screenshot));
    auto request = llm::LlmRequest::with_images(std::string(ELEMENT_LOCATOR_PROMPT), build_locator_message(description),
                                                std::move(images), kLocatorMaxTokens);
    auto reply = co_await provider_->generate(std::move(request));
    if (!reply) {
        co_return err(AgentError::vlm_api(fmt::format("Element identification request failed: {}", reply.error())));
    }
    record_usage(*reply, "identify_element");
    KELO_CO_TRY_VOID(within_limit(*reply));
    co_return parse_element_location(reply->text);
}

}  // namespace kelo::agent::vision
