#include "commands/agent/session.hpp"

#include "support/text.hpp"
#include "support/uuid.hpp"

namespace kelo::commands::agent {

std::string AgentStatus::text() const {
    switch (kind_) {
        case Kind::Idle: return "Idle";
        case Kind::Running: return "Running";
        case Kind::Paused: return "Paused";
        case Kind::Completed: return "Completed(" + support::debug_quote(payload_) + ")";
        case Kind::Failed: return "Failed(" + support::debug_quote(payload_) + ")";
    }
    return "Idle";
}

AgentState AgentState::create() {
    AgentState state;
    state.session_id = support::uuid_v4();
    state.created_at = runtime::clock().system_now();
    state.last_activity = state.created_at;
    return state;
}

nlohmann::ordered_json AgentStatusInfo::to_json() const {
    nlohmann::ordered_json out;
    out["session_id"] = session_id;
    out["status"] = status;
    out["target_window"] = target_window ? nlohmann::ordered_json(*target_window) : nlohmann::ordered_json(nullptr);
    out["current_task"] = current_task ? nlohmann::ordered_json(*current_task) : nlohmann::ordered_json(nullptr);
    out["action_count"] = action_count;
    return out;
}

AgentManager::AgentManager()
    : state_lock_(std::make_shared<runtime::AsyncRwLock>()),
      state_(std::make_shared<AgentState>(AgentState::create())),
      stop_rx_lock_(std::make_shared<runtime::AsyncRwLock>()) {
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx_ = std::make_shared<runtime::WatchSender<bool>>(std::move(tx));
    stop_rx_ = std::make_shared<runtime::WatchReceiver<bool>>(std::move(rx));
    auto [status_tx, status_rx] = runtime::watch_channel<std::uint64_t>(0);
    status_tx_ = std::make_shared<runtime::WatchSender<std::uint64_t>>(std::move(status_tx));
    auto [run_end_tx, run_end_rx] = runtime::watch_channel<std::uint64_t>(0);
    run_end_tx_ = std::make_shared<runtime::WatchSender<std::uint64_t>>(std::move(run_end_tx));
}

bool AgentManager::try_begin_run() { return !run_active_.exchange(true); }

void AgentManager::end_run() {
    run_active_.store(false);
    run_end_tx_->send(++runs_ended_);
}

runtime::Task<void> AgentManager::run_finished() {
    // Subscribed before the check, so an end between the two is not missed.
    auto ends = run_end_tx_->subscribe();
    while (run_active_.load()) co_await ends.changed();
}

std::shared_ptr<AgentManager> AgentManager::create() { return std::shared_ptr<AgentManager>(new AgentManager()); }

runtime::Task<runtime::WatchReceiver<bool>> AgentManager::stop_receiver() {
    auto guard = co_await stop_rx_lock_->write();
    runtime::WatchReceiver<bool> copy = *stop_rx_;
    (void)copy.borrow_and_update();
    co_return copy;
}

}  // namespace kelo::commands::agent
