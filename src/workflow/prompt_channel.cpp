/*
 * Both ends share one state that holds a one-slot queue, and closing that queue is how either end
 * tells the other it is gone. Senders reach the state through a shared token whose destructor
 * closes the queue; the receiver closes it when destroyed or assigned over. Answers enter through
 * try_send and leave through receive or try_receive.
 */
#include "workflow/prompt_channel.hpp"

#include "runtime/queue.hpp"

namespace kelo::workflow {

namespace detail {
struct PromptChannelState {
    runtime::Queue<std::string> queue{1};
};
}  // namespace detail

// Shared by every copy of a sender; its end is the end of the sending side.
struct PromptSender::Token {
    std::shared_ptr<detail::PromptChannelState> state;
    ~Token() {
        if (state) state->queue.close();
    }
};

std::string_view describe(PromptSendError error) {
    switch (error) {
        case PromptSendError::Full: return "no available capacity";
        case PromptSendError::Closed: return "channel closed";
    }
    return {};
}

support::Result<void, PromptSendError> PromptSender::try_send(std::string answer) const {
    auto pushed = token_->state->queue.try_push(std::move(answer));
    if (pushed) return {};
    // Any queue error other than Full is reported as Closed.
    return support::err(pushed.error() == runtime::QueueError::Full ? PromptSendError::Full : PromptSendError::Closed);
}

PromptReceiver& PromptReceiver::operator=(PromptReceiver&& other) noexcept {
    if (this != &other) {
        // The old channel is closed before its state is replaced, so its senders get Closed
        // instead of filling a slot this receiver no longer reads.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

PromptReceiver::~PromptReceiver() { close(); }

void PromptReceiver::close() {
    // A moved-from receiver holds a null state_, so destroying it leaves the channel open for the
    // new owner.
    if (state_) state_->queue.close();
}

runtime::Task<std::optional<std::string>> PromptReceiver::receive() {
    if (!state_) co_return std::nullopt;
    auto state = state_;  // the channel outlives a receiver moved away during the wait
    co_return co_await state->queue.pop();
}

std::optional<std::string> PromptReceiver::try_receive() {
    if (!state_) return std::nullopt;
    return state_->queue.try_pop();
}

std::pair<PromptSender, PromptReceiver> make_prompt_channel() {
    auto state = std::make_shared<detail::PromptChannelState>();
    auto token = std::make_shared<PromptSender::Token>();
    token->state = state;
    return {PromptSender(std::move(token)), PromptReceiver(std::move(state))};
}

}  // namespace kelo::workflow
