// The desktop agent's one session per process: its record (status, target window, task,
// history) and the controls that steer it, "execute_task", "stop_agent", "pause_agent",
// "resume_agent" and "initialize_agent", each taken the moment its request is dispatched.
//
//   auto manager = AgentManager::create();              // once, at start-up
//   TaskTicket ticket = manager->task_arrives();        // "execute_task" arrives
//   manager->pause();                                   // "pause_agent" after it: that task holds
//   manager->update([](AgentState& s) { s.history.clear(); });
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

// What a run is bound to: the session it started in (it writes into no other) and the stop
// signal, whose seen mark is its task's arrival (only stops sent after it end the run).
struct RunScope {
    std::string session_id;
    runtime::WatchReceiver<bool> stop;
};

// A stop raised after the receiver's seen mark.
inline bool stop_seen(const runtime::WatchReceiver<bool>& stop) { return stop.has_changed() && stop.borrow(); }

class AgentManager;

// An "execute_task"'s place among the agent's controls, taken the moment the request is
// dispatched: the stops sent after it end its task (its stop receiver's mark is the arrival),
// a pause sent after it holds the task, and the tasks that arrived before it go first. Dropping
// it says the task has ended, which lets the task behind it go on.
class TaskTicket {
public:
    TaskTicket(TaskTicket&& other) noexcept;
    TaskTicket& operator=(TaskTicket&&) = delete;
    TaskTicket(const TaskTicket&) = delete;
    TaskTicket& operator=(const TaskTicket&) = delete;
    ~TaskTicket();

    // Refused at arrival: a task that no stop has ended was under way.
    bool refused() const { return manager_ == nullptr; }
    const runtime::WatchReceiver<bool>& stop() const { return stop_; }

private:
    friend class AgentManager;
    TaskTicket(std::shared_ptr<AgentManager> manager, std::uint64_t arrival, runtime::WatchReceiver<bool> stop)
        : manager_(std::move(manager)), arrival_(arrival), stop_(std::move(stop)) {}

    std::shared_ptr<AgentManager> manager_;  // null when refused (or moved from)
    std::uint64_t arrival_;
    runtime::WatchReceiver<bool> stop_;
};

// The session record and the controls in one place. The record sits behind one mutex, held only
// for short updates; each control takes effect when its request is dispatched (the IPC host
// dispatches a connection's requests in the order they came), so the order of the controls is
// the order of the requests, whatever order the runtime then runs their tasks in. The task run
// asks the manager whether it may go on, and reads nothing of the controls itself.
class AgentManager : public std::enable_shared_from_this<AgentManager> {
public:
    // A fresh record, the stop signal holding false, no task.
    static std::shared_ptr<AgentManager> create();

    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // Runs f on the record under the mutex and returns what f returns. f must be a short
    // update: it must not wait for anything.
    template <class F>
    std::invoke_result_t<F&, AgentState&> update(F&& f) {
        std::lock_guard lock(mutex_);
        return f(state_);
    }
    template <class F>
    std::invoke_result_t<F&, const AgentState&> inspect(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(std::as_const(state_));
    }

    // --- the controls, each taken at the dispatch of its request -------------------------------

    // "execute_task": refused while a task that no stop has ended is under way; otherwise it
    // goes behind the tasks before it (each of them stopped), and a pause sent before it no
    // longer holds.
    TaskTicket task_arrives();
    // "stop_agent": raises the stop signal, which ends every task that arrived before it, and
    // sets Idle.
    void stop();
    // "pause_agent": Paused, whatever the status was; the task that arrived last holds (before
    // its run begins, too) until a resume or a stop.
    void pause();
    // "resume_agent": the hold ends. Paused becomes Running while a run is under way, and
    // otherwise gives back the status the pause replaced; any other status stays.
    void resume();
    // "initialize_agent": raises the stop signal as "stop_agent" does and puts a fresh record in
    // place (new session id, Idle). Returns the mark that tasks_ended() waits for.
    std::uint64_t new_session();
    // Returns once every task that arrived before `mark` has ended.
    runtime::Task<void> tasks_ended(std::uint64_t mark);

    // --- what a task run asks ------------------------------------------------------------------

    enum class Turn : std::uint8_t { Go, Stopped, Refused };
    // Whether the ticket's task may run: Go once the tasks before it have ended, Stopped when a
    // stop sent after it comes first, Refused when it was refused at arrival or the tasks before
    // it are still under way after `bound`.
    runtime::Task<Turn> await_turn(const TaskTicket& ticket, runtime::Duration bound);
    // The run begins: Running (Paused stays when a pause came after the task), the task, an
    // empty history; the scope names the record's session. Nothing when a stop came first.
    std::optional<RunScope> begin_run(const TaskTicket& ticket, const std::string& task);
    // True once the run may go on (at once when it is not held); false when it must end: a stop,
    // or a new session in place of the run's own.
    runtime::Task<bool> carry_on_unless_held(const RunScope& run);

    // For blocking threads (typing, key combinations): whether the run is held now, and a wait
    // until it is not, or until `stopped` holds (checked whenever a stop is raised).
    bool held() const { return held_.load(); }
    void wait_while_held(const std::function<bool()>& stopped) const;

    // A copy of the stop signal's receiver whose seen mark is its current version: it reports
    // only stops raised after this call.
    runtime::WatchReceiver<bool> stop_receiver() const;

private:
    friend class TaskTicket;
    AgentManager();

    // Under mutex_: the stop signal raised, the hold ended.
    void raise_stop_locked();
    void set_held_locked(bool held);
    // Under mutex_: wakes every wait on the controls (runs held, tasks waiting for their turn).
    void controls_changed_locked();
    bool stopped_locked(std::uint64_t stop_mark) const;
    void task_ended(std::uint64_t arrival);
    bool any_task_until(std::uint64_t arrival) const;

    // A task that was not refused and has not ended yet.
    struct LiveTask {
        std::uint64_t arrival;
        std::uint64_t stop_mark;  // the stop signal's version when it arrived
        bool begun = false;       // its run has begun
    };

    mutable std::mutex mutex_;
    AgentState state_;  // guarded by mutex_
    // Guarded by mutex_: the tasks in arrival order, and the status the latest pause replaced.
    std::vector<LiveTask> tasks_;
    std::uint64_t arrivals_ = 0;
    AgentStatus replaced_by_pause_ = AgentStatus::idle();
    // Written under mutex_; read without it by blocking threads, whose wait uses mutex_.
    std::atomic<bool> held_{false};
    mutable std::condition_variable hold_changed_;
    std::shared_ptr<runtime::WatchSender<bool>> stop_tx_;
    // Never changed after construction: copies are taken without a lock.
    std::shared_ptr<const runtime::WatchReceiver<bool>> stop_rx_;
    // Moves on with every control and every task's end.
    std::shared_ptr<runtime::WatchSender<std::uint64_t>> changes_tx_;
    std::uint64_t changes_ = 0;  // guarded by mutex_
};

// Writes into the record only while it is still the run's own session (initialize_agent starts
// another) and no stop has come: a stopped or replaced run leaves the record as the stop or the
// new session set it. False when nothing was written.
template <class F>
bool update_own(AgentManager& manager, const RunScope& run, F f) {
    return manager.update([&run, &f](AgentState& state) {
        if (state.session_id != run.session_id || stop_seen(run.stop)) return false;
        f(state);
        return true;
    });
}

}  // namespace kelo::commands::agent
