#include "commands/agent/session.hpp"

#include "runtime/abort_on_change.hpp"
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
      state_(std::make_shared<AgentState>(AgentState::create())) {
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx_ = std::make_shared<runtime::WatchSender<bool>>(std::move(tx));
    stop_rx_ = std::make_shared<const runtime::WatchReceiver<bool>>(std::move(rx));
    auto [status_tx, status_rx] = runtime::watch_channel<std::uint64_t>(0);
    status_tx_ = std::make_shared<runtime::WatchSender<std::uint64_t>>(std::move(status_tx));
    auto [run_end_tx, run_end_rx] = runtime::watch_channel<std::uint64_t>(0);
    run_end_tx_ = std::make_shared<runtime::WatchSender<std::uint64_t>>(std::move(run_end_tx));
}

void AgentManager::notify_status() {
    {
        std::lock_guard lock(hold_mutex_);
        paused_.store(state_->status.kind() == AgentStatus::Kind::Paused);
    }
    hold_changed_.notify_all();
    status_tx_->send(++status_version_);
}

void AgentManager::raise_stop() const {
    stop_tx_->send(true);
    // Taken between the send and the wake-up, so a waiter that has just found no stop is
    // already waiting when it is woken.
    { std::lock_guard lock(hold_mutex_); }
    hold_changed_.notify_all();
}

void AgentManager::wait_while_paused(const std::function<bool()>& stopped) const {
    std::unique_lock lock(hold_mutex_);
    hold_changed_.wait(lock, [&] { return !paused_.load() || stopped(); });
}

bool AgentManager::try_begin_run(const runtime::WatchReceiver<bool>& stop) {
    if (run_active_.exchange(true)) return false;
    run_stop_mark_.store(stop.seen());
    return true;
}

void AgentManager::end_run() {
    run_active_.store(false);
    run_end_tx_->send(++runs_ended_);
}

bool AgentManager::run_stopping() const { return run_active_.load() && stop_rx_->version() != run_stop_mark_.load(); }

runtime::Task<void> AgentManager::run_finished() {
    // Subscribed before the check, so an end between the two is not missed.
    auto ends = run_end_tx_->subscribe();
    while (run_active_.load()) co_await ends.changed();
}

runtime::Task<bool> AgentManager::run_finished_within(runtime::Duration bound) {
    auto ends = run_end_tx_->subscribe();
    const runtime::SteadyTime deadline = runtime::clock().now() + bound;
    while (run_active_.load()) {
        const runtime::Duration left = deadline - runtime::clock().now();
        if (left <= runtime::Duration::zero()) co_return false;
        auto sleep = [left]() -> runtime::Task<bool> {
            co_await runtime::clock().sleep(left);
            co_return true;
        };
        (void)co_await runtime::abort_on_change(std::move(sleep), ends);
        (void)ends.borrow_and_update();
    }
    co_return true;
}

std::shared_ptr<AgentManager> AgentManager::create() { return std::shared_ptr<AgentManager>(new AgentManager()); }

runtime::WatchReceiver<bool> AgentManager::stop_receiver() const {
    runtime::WatchReceiver<bool> copy = *stop_rx_;
    (void)copy.borrow_and_update();
    return copy;
}

}  // namespace kelo::commands::agent
