// An in-process model provider for the agent's task run: it records every request, plays its
// script of replies and errors in order (the last one repeats), and can hold a reply until the
// test releases it, so a test can stop the run while a model call is under way.
//
//   auto provider = std::make_shared<ScriptedProvider>();
//   provider->script({ScriptedProvider::text(analysis_json), ScriptedProvider::text(done_json)});
//   provider->hold_from(1);                          // the second call waits for release()
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/provider.hpp"
#include "runtime/queue.hpp"

namespace kelo::agent::testing {

class ScriptedProvider : public llm::LlmProvider {
public:
    explicit ScriptedProvider(std::string provider_name = "google", std::string model_name = "gemini-2.5-pro")
        : provider_name_(std::move(provider_name)), model_name_(std::move(model_name)) {}

    static llm::GenerateResult text(std::string text, std::uint32_t input_tokens = 100, std::uint32_t output_tokens = 20,
                                    double cost_usd = 0.001) {
        return llm::LlmResponse{std::move(text), cost_usd, input_tokens, output_tokens};
    }
    static llm::GenerateResult failure(std::string message) { return support::err(std::move(message)); }

    // Replies for the calls from now on.
    void script(std::vector<llm::GenerateResult> replies) {
        std::lock_guard lock(mutex_);
        script_ = std::move(replies);
        script_start_ = requests_.size();
    }
    // The call with this index (from 0) and every later one wait for release() before replying.
    void hold_from(std::size_t call) {
        std::lock_guard lock(mutex_);
        hold_from_ = call;
    }
    // Lets one held call (or the next one to be held) reply.
    void release() { (void)releases_->try_push(1); }

    std::vector<llm::LlmRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    // Calls whose caller gave up on them (the call's task was aborted) before they replied.
    std::size_t abandoned() const { return *abandoned_; }

    runtime::Task<llm::GenerateResult> generate(llm::LlmRequest request) const override {
        bool hold = false;
        llm::GenerateResult reply = failure("no reply scripted");
        {
            std::lock_guard lock(mutex_);
            const std::size_t index = requests_.size();
            requests_.push_back(std::move(request));
            if (!script_.empty()) reply = script_[std::min(index - script_start_, script_.size() - 1)];
            hold = hold_from_ && index >= *hold_from_;
        }
        if (hold) {
            // Counts the call as abandoned when its frame goes before the reply was given.
            struct Abandoned {
                std::shared_ptr<std::atomic<std::size_t>> count;
                bool replied = false;
                ~Abandoned() {
                    if (!replied) ++*count;
                }
            } abandoned{abandoned_};
            auto releases = releases_;
            (void)co_await releases->pop();
            abandoned.replied = true;
        }
        co_return reply;
    }

    std::string_view provider_name() const override { return provider_name_; }
    std::string_view model_name() const override { return model_name_; }

private:
    std::string provider_name_;
    std::string model_name_;
    mutable std::mutex mutex_;
    std::vector<llm::GenerateResult> script_;
    std::size_t script_start_ = 0;
    mutable std::vector<llm::LlmRequest> requests_;
    std::optional<std::size_t> hold_from_;
    std::shared_ptr<std::atomic<std::size_t>> abandoned_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<runtime::Queue<int>> releases_ = std::make_shared<runtime::Queue<int>>(64);
};

}  // namespace kelo::agent::testing
