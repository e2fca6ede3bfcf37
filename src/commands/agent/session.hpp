// The desktop agent's one session per process: its record (status, target window, task,
// history) behind an asynchronous FIFO mutex, and the stop signal that "stop_agent" raises.
//
//   auto manager = AgentManager::create();             // once, at start-up
//   co_await manager->update([](AgentState& s) { s.status = AgentStatus::paused(); });
//   manager->raise_stop();                              // every receiver sees true, version + 1
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/action.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/watch.hpp"

namespace kelo::commands::agent {

class AgentStatus {
public:
    enum class Kind : std::uint8_t { Idle, Running, Paused, Completed, Failed };

    static AgentStatus idle() { return AgentStatus(Kind::Idle, {}); }
    static AgentStatus running() { return AgentStatus(Kind::Running, {}); }
    static AgentStatus paused() { return AgentStatus(Kind::Paused, {}); }
    static AgentStatus completed(std::string result) { return AgentStatus(Kind::Completed, std::move(result)); }
    static AgentStatus failed(std::string error) { return AgentStatus(Kind::Failed, std::move(error)); }

    Kind kind() const { return kind_; }
    // The result of a Completed status, the error of a Failed one; empty otherwise.
    const std::string& payload() const { return payload_; }

    // "Idle", "Running", "Paused", Completed("…"), Failed("…") with the payload debug-quoted.
    std::string text() const;

    friend bool operator==(const AgentStatus&, const AgentStatus&) = default;

private:
    AgentStatus(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

struct TargetWindow {
    std::int64_t hwnd = 0;
    std::string title;
    std::string app_name;
};

// One executed action and what came of it (the executor's text or its error).
struct ActionRecord {
    kelo::agent::AgentAction action;
    std::string text;
    bool success = false;
    std::string reasoning;  // why the model chose it
};

struct TaskRecord {
    std::string task;
};

struct AgentState {
    AgentStatus status = AgentStatus::idle();
    std::string session_id;
    std::vector<ActionRecord> history;
    std::optional<TargetWindow> target_window;
    std::optional<TaskRecord> current_task;
    runtime::SystemTime created_at;
    runtime::SystemTime last_activity;

    // Idle, a new random session id, both times one reading of the clock.
    static AgentState create();
};

// The reply of "get_agent_status".
struct AgentStatusInfo {
    std::string session_id;
    std::string status;
    std::optional<std::string> target_window;
    std::optional<std::string> current_task;
    std::uint64_t action_count = 0;

    // {"session_id", "status", "target_window", "current_task", "action_count"} in that order.
    nlohmann::ordered_json to_json() const;
};

class AgentManager {
public:
    // The record under its mutex and the stop signal holding false.
    static std::shared_ptr<AgentManager> create();

    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // Runs f on the record under the state mutex (granted in request order) and returns what f
    // returns. f must be a short update: it must not wait for anything.
    template <class F>
    runtime::Task<std::invoke_result_t<F, AgentState&>> update(F f) {
        auto guard = co_await state_lock_->write();
        if constexpr (std::is_void_v<std::invoke_result_t<F, AgentState&>>) {
            f(*state_);
            notify_status();
        } else {
            auto out = f(*state_);
            notify_status();
            co_return out;
        }
    }

    // Runs f on a const view of the record under the same mutex, without counting as a change.
    template <class F>
    runtime::Task<std::invoke_result_t<F, const AgentState&>> inspect(F f) {
        auto guard = co_await state_lock_->write();
        co_return f(std::as_const(*state_));
    }

    // Stores true on the stop signal and advances its version, and wakes input held by a pause.
    void raise_stop() const;

    // A copy of the manager's own receiver, whose seen mark is the signal's current version: it
    // reports only stops raised after this call. Read without waiting, so a command can take it
    // the moment it arrives.
    runtime::WatchReceiver<bool> stop_receiver() const;

    // Moves on with every update of the record, so a paused run can wait for resume or stop.
    runtime::WatchReceiver<std::uint64_t> status_changes() const { return status_tx_->subscribe(); }

    // For blocking threads (typing, key combinations): whether the status is Paused now, and a
    // wait until it is not, or until `stopped` holds (checked whenever a stop is raised).
    bool paused() const { return paused_.load(); }
    void wait_while_paused(const std::function<bool()>& stopped) const;

    // One task run at a time: true for the caller that may start one, whose stop receiver is
    // `stop` (it is stopping once a stop comes after that receiver's mark); end_run() lets the next.
    bool try_begin_run(const runtime::WatchReceiver<bool>& stop);
    void end_run();
    // Whether a run is under way that a stop has already ended, and is only winding down.
    bool run_stopping() const;
    // Returns once no task run is under way (at once when none is).
    runtime::Task<void> run_finished();
    // The same, waiting at most `bound`: false when a run is still under way then.
    runtime::Task<bool> run_finished_within(runtime::Duration bound);

private:
    AgentManager();
    // Under the state mutex.
    void notify_status();

    std::shared_ptr<runtime::AsyncRwLock> state_lock_;
    std::shared_ptr<AgentState> state_;
    std::shared_ptr<runtime::WatchSender<bool>> stop_tx_;
    // Never changed after construction: copies are taken without a lock.
    std::shared_ptr<const runtime::WatchReceiver<bool>> stop_rx_;
    std::shared_ptr<runtime::WatchSender<std::uint64_t>> status_tx_;
    std::uint64_t status_version_ = 0;  // guarded by state_lock_
    std::atomic<bool> run_active_{false};
    std::atomic<std::uint64_t> run_stop_mark_{0};  // the stop version the run under way started from
    // The status as Paused or not, for blocking threads, and their wait for it to change.
    std::atomic<bool> paused_{false};
    mutable std::mutex hold_mutex_;
    mutable std::condition_variable hold_changed_;
    // Moves on whenever a run ends, for run_finished().
    std::shared_ptr<runtime::WatchSender<std::uint64_t>> run_end_tx_;
    std::atomic<std::uint64_t> runs_ended_{0};
};

}  // namespace kelo::commands::agent
