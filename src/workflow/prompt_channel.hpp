// The channel that carries the operator's answers to a run's prompts: one slot (capacity 1),
// filled without waiting by the prompt-answer command and emptied by the run's Prompt node.
//
//   auto [sender, receiver] = make_prompt_channel();
//   sender.try_send("yes");                      // the registry keeps the sender
//   auto answer = co_await receiver.receive();   // the run's context keeps the receiver
//
// When the receiver is gone, sending fails with Closed; when every sender is gone, receive()
// hands out what is still waiting and then gives nullopt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::workflow {

enum class PromptSendError {
    Full,    // an earlier answer is still waiting
    Closed,  // the run's receiving side is gone
};

// "no available capacity", "channel closed".
std::string_view describe(PromptSendError error);

namespace detail {
struct PromptChannelState;
}

class PromptSender;
class PromptReceiver;
std::pair<PromptSender, PromptReceiver> make_prompt_channel();

// Copyable; the channel ends for the receiver when the last copy is gone.
class PromptSender {
public:
    support::Result<void, PromptSendError> try_send(std::string answer) const;

private:
    friend std::pair<PromptSender, PromptReceiver> make_prompt_channel();
    struct Token;
    explicit PromptSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;
};

// Move-only; dropping it closes the channel for every sender.
class PromptReceiver {
public:
    PromptReceiver(PromptReceiver&&) noexcept = default;
    PromptReceiver& operator=(PromptReceiver&& other) noexcept;
    PromptReceiver(const PromptReceiver&) = delete;
    PromptReceiver& operator=(const PromptReceiver&) = delete;
    ~PromptReceiver();

    // The next answer; nullopt once every sender is gone and nothing is waiting. Honours the
    // abort of the awaiting run (operation_aborted), taking nothing.
    runtime::Task<std::optional<std::string>> receive();
    // The waiting answer, if any, without waiting.
    std::optional<std::string> try_receive();

private:
    friend std::pair<PromptSender, PromptReceiver> make_prompt_channel();
    explicit PromptReceiver(std::shared_ptr<detail::PromptChannelState> state) : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::PromptChannelState> state_;
};

}  // namespace kelo::workflow
