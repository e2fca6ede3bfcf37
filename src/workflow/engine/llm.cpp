// The LlmCall case: one model call per node, its usage counted for the run and reported as one
// cost event.

#include <fmt/format.h>

#include "cost/cost.hpp"
#include "llm/provider.hpp"
#include "log/log.hpp"
#include "support/json_reader.hpp"
#include "support/numeric.hpp"
#include "support/text.hpp"
#include "workflow/engine/cases.hpp"
#include "workflow/engine/llm.hpp"
#include "workflow/engine/log_target.hpp"

namespace kelo::workflow::engine {
namespace {

// Output limits that run_llm_call picks by image count: no image gives 32768, exactly one gives
// 8192, two or more give 32768 again.
constexpr std::uint32_t kTextOnlyTokens = 32768;
constexpr std::uint32_t kOneImageTokens = 8192;
constexpr std::uint32_t kImagesTokens = 32768;

// Adds one successful reply to the run's totals. The token and call counters stop at their maximum
// instead of wrapping round; the cost is a plain sum.
void count_usage(WorkflowUsage& usage, const llm::LlmResponse& reply) {
    usage.llm_input_tokens = support::saturating_add(usage.llm_input_tokens, reply.input_tokens);
    usage.llm_output_tokens = support::saturating_add(usage.llm_output_tokens, reply.output_tokens);
    usage.llm_cost_usd += reply.cost_usd;
    usage.llm_calls = support::saturating_add(usage.llm_calls, std::uint32_t{1});
}

// The three ids tie a cost event to the node and the run that caused it.
nlohmann::json cost_metadata(const WorkflowContext& ctx, const std::string& node_id) {
    return nlohmann::json{{"workflow_id", ctx.workflow_id}, {"execution_id", ctx.execution_id}, {"node_id", node_id}};
}

}  // namespace

nlohmann::json parse_llm_json_reply(std::string_view text, LlmOutputFormat output_format) {
    const std::string trimmed(support::trim_unicode_whitespace(text));
    // Other formats are never parsed: a reply of 42 is stored as the text "42", while under Json
    // it becomes the number 42.
    if (output_format != LlmOutputFormat::Json) return trimmed;
    // A reply that is one JSON value as a whole is taken as it is: cutting an object out of it
    // would break an array of objects ("[{...},{...}]" into "{...},{...}").
    if (auto whole = support::json_read::read_text(trimmed, support::json_read::any())) return std::move(whole).value();
    // Reached when the reply as a whole is not JSON, for example when prose surrounds the object.
    // If no block is found the full text is parsed again, and that failure supplies the error for
    // the log.
    const std::string_view candidate = llm::extract_json_block(text).value_or(text);
    auto parsed = support::json_read::read_text(candidate, support::json_read::any());
    if (parsed) return std::move(parsed).value();
    // The reply carries clinical content: in the log only while debugging the model calls.
    if (llm::llm_debug_enabled()) {
        log::error(kTarget, "[LLM] Failed to parse JSON: {}. Raw text: {}", parsed.error().text(), text);
    } else {
        log::error(kTarget, "[LLM] Failed to parse JSON: {}. Raw text ({} bytes, body omitted)", parsed.error().text(),
                   text.size());
    }
    // An unreadable reply is not an error: the node still succeeds and the result variable holds a
    // string, so later nodes cannot count on an object even under Json.
    return trimmed;
}

// Everything that can fail cheaply, the image lookup and the provider choice, comes before the
// model call. Usage and cost are recorded once the reply is in, and the result variable is set
// last, so a failed node leaves that variable as it was.
runtime::Task<NodeResult> run_llm_call(const LlmCallNode& node, WorkflowContext& ctx) {
    const std::string status = node.image_variables.empty() ? "Thinking with AI..." : "Analyzing screenshot(s) with AI...";
    ctx.emit_node_start(node.id, status);
    ctx.emit_thinking(node.description);

    std::string prompt_text = ctx.render_template(node.prompt);
    log::info(kTarget, "[LLM node={}] Resolved prompt ({} chars)", node.id, prompt_text.size());
    if (node.system_prompt) log::debug(kTarget, "[LLM node={}] System prompt ({} chars)", node.id, node.system_prompt->size());

    std::vector<std::string> images;
    std::uint32_t max_tokens = kTextOnlyTokens;
    if (node.image_variables.empty()) {
        log::info(kTarget, "[LLM node={}] Text-only call (format={})", node.id, llm_output_format_name(node.output_format));
    } else {
        // Images are sent in the order the node names them. The first one that cannot be read as a
        // string fails the node before a provider is even selected, so no call is made with part
        // of the images.
        for (const std::string& name : node.image_variables) {
            auto image = ctx.get_string(name);
            if (!image) {
                co_return support::err(WorkflowError::variable_error(fmt::format("Image variable '{}' not found in context", name)));
            }
            log::info(kTarget, "[LLM node={}] Image var '{}' ({} bytes b64)", node.id, name, image->size());
            images.push_back(std::move(*image));
        }
        ctx.emit_thinking(fmt::format("Sending {} screenshot(s) to AI for visual analysis...", images.size()));
        // For example, one screenshot gives a limit of 8192 and three give 32768.
        max_tokens = images.size() == 1 ? kOneImageTokens : kImagesTokens;
    }

    auto selected = llm::select_llm_provider();
    if (!selected) co_return support::err(WorkflowError::llm_failed(std::move(selected).error()));
    // Chosen anew for each node and owned by this coroutine frame, so the provider stays alive
    // while generate is suspended.
    const std::unique_ptr<llm::LlmProvider> provider = std::move(selected).value();
    const std::string provider_name(provider->provider_name());
    const std::string model_name(provider->model_name());

    // Only the chosen branch is evaluated, so prompt_text is moved once. Neither prompt_text nor
    // images may be relied on after this statement.
    llm::LlmRequest request = images.empty()
                                  ? llm::LlmRequest::create(node.system_prompt, std::move(prompt_text), max_tokens)
                                  : llm::LlmRequest::with_images(node.system_prompt, std::move(prompt_text), std::move(images),
                                                                 max_tokens);
    // The schema is sent whatever output_format says, as that format only governs how the reply is
    // read. A schema combined with PlainText therefore stores the JSON as a string.
    if (node.json_schema) {
        request.generation_config = nlohmann::json{{"responseMimeType", "application/json"}, {"responseJsonSchema", *node.json_schema}};
    }

    auto generated = co_await provider->generate(std::move(request));
    // A failed call returns before count_usage, so it adds nothing to the run's totals and records
    // no cost event.
    if (!generated) co_return support::err(WorkflowError::llm_failed(std::move(generated).error()));
    const llm::LlmResponse reply = std::move(generated).value();

    // Counted before the reply is parsed, because the call has been paid for even if its text
    // turns out not to be JSON.
    count_usage(ctx.usage, reply);
    // Any provider name other than "anthropic" is booked as Google, so a further provider needs
    // its own case here.
    cost::record_cost(ctx.app, cost::CostService::WorkflowLlm,
                      provider_name == "anthropic" ? cost::CostProvider::Anthropic : cost::CostProvider::Google, model_name,
                      ctx.appointment_id, cost::Usage{reply.cost_usd, reply.input_tokens, reply.output_tokens},
                      cost_metadata(ctx, node.id));

    log::info(kTarget, "[LLM node={}] Raw response ({} chars)", node.id, reply.text.size());
    // The reply carries clinical content: in the log only while debugging the model calls.
    if (llm::llm_debug_enabled()) {
        log::debug(kTarget, "[LLM node={}] Raw response: {}", node.id, reply.text);
    } else {
        log::debug(kTarget, "[LLM node={}] Raw response: <{} bytes>", node.id, reply.text.size());
    }
    nlohmann::json value = parse_llm_json_reply(reply.text, node.output_format);
    log::info(kTarget, "[LLM node={}] Parsed value (format={})", node.id, llm_output_format_name(node.output_format));

    ctx.set_variable(node.result_variable, std::move(value));
    ctx.emit_thinking(fmt::format("Analysis complete, stored as '{}'", node.result_variable));
    // Completes with the same status text the node started with, not with node.description.
    ctx.emit_node_complete(node.id, status);
    co_return NodeResult{};
}

}  // namespace kelo::workflow::engine
