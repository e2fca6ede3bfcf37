/*
 * Keeps the agent's session record and decides which task may run, guarding both with one mutex. A
 * task takes a numbered ticket on arrival, waits in await_turn until the earlier live tasks have
 * ended, enters through begin_run, and leaves the list when its ticket is destroyed. Stops travel
 * over a watch channel whose version tells a new stop from an old one, while a pause is a flag
 * that running work waits on. Every control ends in controls_changed_locked, which wakes blocked
 * threads and suspended coroutines alike.
 */
#include "commands/agent/session.hpp"

#include <algorithm>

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
    // Reached only if kind_ holds none of the named values.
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
    // An absent window or task is written as null, so the key is present in every reply.
    out["target_window"] = target_window ? nlohmann::ordered_json(*target_window) : nlohmann::ordered_json(nullptr);
    out["current_task"] = current_task ? nlohmann::ordered_json(*current_task) : nlohmann::ordered_json(nullptr);
    out["action_count"] = action_count;
    return out;
}

// Moving manager_ leaves the source's pointer null, so only the final owner reports the task's
// end.
TaskTicket::TaskTicket(TaskTicket&& other) noexcept
    : manager_(std::move(other.manager_)), arrival_(other.arrival_), stop_(other.stop_) {}

// A refused or moved-from ticket has no manager and reports nothing. task_ended locks mutex_, so a
// live ticket must not be destroyed by code that already holds it.
TaskTicket::~TaskTicket() {
    if (manager_) manager_->task_ended(arrival_);
}

AgentManager::AgentManager() : state_(AgentState::create()) {
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx_ = std::make_shared<runtime::WatchSender<bool>>(std::move(tx));
    stop_rx_ = std::make_shared<const runtime::WatchReceiver<bool>>(std::move(rx));
    auto [changes_tx, changes_rx] = runtime::watch_channel<std::uint64_t>(0);
    changes_tx_ = std::make_shared<runtime::WatchSender<std::uint64_t>>(std::move(changes_tx));
}

// The manager must be owned by a shared_ptr, because task_arrives calls shared_from_this.
std::shared_ptr<AgentManager> AgentManager::create() { return std::shared_ptr<AgentManager>(new AgentManager()); }

// The caller holds mutex_ and has already made its change. The condition variable wakes threads in
// wait_while_held; the counter wakes coroutines subscribed to the channel.
void AgentManager::controls_changed_locked() {
    hold_changed_.notify_all();
    changes_tx_->send(++changes_);
}

void AgentManager::set_held_locked(bool held) { held_.store(held); }

void AgentManager::raise_stop_locked() {
    // The stop goes out before the hold is lifted, so work released from a pause can already see
    // that it was stopped.
    stop_tx_->send(true);
    set_held_locked(false);
}

// Versions are compared because the value stays true after the first stop and could not show a
// second one.
bool AgentManager::stopped_locked(std::uint64_t stop_mark) const { return stop_rx_->version() != stop_mark; }

TaskTicket AgentManager::task_arrives() {
    std::lock_guard lock(mutex_);
    const std::uint64_t arrival = ++arrivals_;
    runtime::WatchReceiver<bool> stop = *stop_rx_;
    (void)stop.borrow_and_update();
    // Only the last task can be one that no stop has ended: every one before it was let in
    // only once a stop had ended the one before that.
    if (!tasks_.empty() && !stopped_locked(tasks_.back().stop_mark)) return TaskTicket(nullptr, arrival, std::move(stop));
    // The mark is the stop version seen on arrival: earlier stops do not count against this task,
    // and any later one does.
    tasks_.push_back(LiveTask{arrival, stop.seen()});
    set_held_locked(false);
    controls_changed_locked();
    return TaskTicket(shared_from_this(), arrival, std::move(stop));
}

void AgentManager::stop() {
    std::lock_guard lock(mutex_);
    raise_stop_locked();
    state_.status = AgentStatus::idle();
    controls_changed_locked();
}

void AgentManager::pause() {
    std::lock_guard lock(mutex_);
    // A second pause must not save Paused as the status to return to, or resume would never leave
    // it.
    if (state_.status.kind() != AgentStatus::Kind::Paused) replaced_by_pause_ = state_.status;
    state_.status = AgentStatus::paused();
    state_.last_activity = runtime::clock().system_now();
    set_held_locked(true);
    controls_changed_locked();
}

void AgentManager::resume() {
    std::lock_guard lock(mutex_);
    set_held_locked(false);
    if (state_.status.kind() == AgentStatus::Kind::Paused) {
        // The saved status can be out of date. If a pause replaces Idle and a task that arrived
        // earlier then begins, begin_run leaves Paused in place; resume must show Running, not the
        // saved Idle.
        const bool run_under_way =
            !tasks_.empty() && tasks_.back().begun && !stopped_locked(tasks_.back().stop_mark);
        state_.status = run_under_way ? AgentStatus::running() : replaced_by_pause_;
    }
    state_.last_activity = runtime::clock().system_now();
    controls_changed_locked();
}

std::uint64_t AgentManager::new_session() {
    std::lock_guard lock(mutex_);
    raise_stop_locked();
    state_ = AgentState::create();
    controls_changed_locked();
    // Read under the same lock as the reset, so a task that arrives later has a number above the
    // mark.
    return arrivals_;
}

bool AgentManager::any_task_until(std::uint64_t arrival) const {
    std::lock_guard lock(mutex_);
    // Tasks are appended in order of arrival and erasing keeps that order, so the front is the
    // oldest. With tasks 3 and 5 live, the answer is false for 2 and true for 3.
    return !tasks_.empty() && tasks_.front().arrival <= arrival;
}

runtime::Task<void> AgentManager::tasks_ended(std::uint64_t mark) {
    // Subscribed before the check, so an end between the two is not missed.
    auto changes = changes_tx_->subscribe();
    while (any_task_until(mark)) co_await changes.changed();
}

void AgentManager::task_ended(std::uint64_t arrival) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [arrival](const LiveTask& task) { return task.arrival == arrival; });
    controls_changed_locked();
}

runtime::Task<AgentManager::Turn> AgentManager::await_turn(const TaskTicket& ticket, runtime::Duration bound) {
    if (ticket.refused()) co_return Turn::Refused;
    auto changes = changes_tx_->subscribe();
    // Fixed once, so that wake-ups do not extend the wait: with a bound of 5 s and a change after
    // 2 s, 3 s are left.
    const runtime::SteadyTime deadline = runtime::clock().now() + bound;
    for (;;) {
        // Checked before the turn, so a task that was stopped while waiting does not go ahead when
        // its predecessor ends.
        if (stop_seen(ticket.stop())) co_return Turn::Stopped;
        if (!any_task_until(ticket.arrival_ - 1)) co_return Turn::Go;
        const runtime::Duration left = deadline - runtime::clock().now();
        if (left <= runtime::Duration::zero()) co_return Turn::Refused;
        // A task's end and a stop both move the controls on, and either ends this wait.
        auto sleep = [left]() -> runtime::Task<bool> {
            co_await runtime::clock().sleep(left);
            co_return true;
        };
        (void)co_await runtime::abort_on_change(std::move(sleep), changes);
        (void)changes.borrow_and_update();
    }
}

std::optional<RunScope> AgentManager::begin_run(const TaskTicket& ticket, const std::string& task) {
    std::lock_guard lock(mutex_);
    // stop() sends under this same mutex. It therefore either comes first and prevents the run, or
    // comes later and sets the status back to Idle after the run was recorded.
    if (stop_seen(ticket.stop())) return std::nullopt;
    const auto live = std::find_if(tasks_.begin(), tasks_.end(),
                                   [&ticket](const LiveTask& other) { return other.arrival == ticket.arrival_; });
    if (live != tasks_.end()) live->begun = true;
    // A pause that came after the task holds it from the start: the status stays Paused.
    if (!held_.load()) state_.status = AgentStatus::running();
    state_.current_task = TaskRecord{task};
    state_.history.clear();
    return RunScope{state_.session_id, ticket.stop()};
}

runtime::Task<bool> AgentManager::carry_on_unless_held(const RunScope& run) {
    auto changes = changes_tx_->subscribe();
    for (;;) {
        if (stop_seen(run.stop)) co_return false;
        {
            std::lock_guard lock(mutex_);
            // A new session replaces the id, so a run from the old one ends here.
            if (state_.session_id != run.session_id) co_return false;
            if (!held_.load()) co_return true;
        }
        // The lock is released before suspending, since the controls need it. The subscription
        // predates the checks, so a change made in between still wakes this wait.
        co_await changes.changed();
    }
}

void AgentManager::wait_while_held(const std::function<bool()>& stopped) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so stopped must not call anything that locks it. It is
    // evaluated again when a control notifies.
    hold_changed_.wait(lock, [&] { return !held_.load() || stopped(); });
}

runtime::WatchReceiver<bool> AgentManager::stop_receiver() const {
    // Marking the current version as seen in the copy makes it report only stops raised after this
    // call.
    runtime::WatchReceiver<bool> copy = *stop_rx_;
    (void)copy.borrow_and_update();
    return copy;
}

}  // namespace kelo::commands::agent
