#include "framework/invocation.hpp"

#include <atomic>
#include <utility>

namespace kelo::framework {

// Only the thread that wins the exchange touches the sink, so it needs no lock; it is released
// right after the answer so that whatever it keeps alive (the connection's pending-reply ticket)
// goes with it.
struct Reply::State {
    std::atomic<bool> answered{false};
    Sink sink;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(nlohmann::ordered_json value) const {
    if (!state_ || state_->answered.exchange(true)) return;
    auto sink = std::move(state_->sink);
    if (sink) sink(ReplyValue{true, std::move(value)});
}

void Reply::reject(std::string text) const {
    if (!state_ || state_->answered.exchange(true)) return;
    auto sink = std::move(state_->sink);
    if (sink) sink(ReplyValue{false, nlohmann::ordered_json(std::move(text))});
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

}  // namespace kelo::framework
