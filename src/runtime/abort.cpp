// Abortable tasks: a cancellation signal bound to the task's coroutine, emitted on the task's
// own strand (a signal is not thread-safe, and the strand is where the coroutine runs).

#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.hpp"
#include "runtime/log_target.hpp"
#include "runtime/runtime.hpp"

namespace kelo::runtime {

namespace asio = boost::asio;

struct AbortHandle::State {
    mutable std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    bool abort_requested = false;
    // Cleared when the task ends: a strand must not outlive its io_context, and a handle may.
    asio::any_io_executor strand;
    // Only touched on the strand, or once the task has ended.
    asio::cancellation_signal signal;
};

namespace {

// After the task's coroutine is gone, drops what the signal's slot holds (the spawn's
// cancellation handler, which holds the strand). Runs on the strand, or is destroyed unrun when
// the runtime shuts down first; either way the slot is cleared.
class ReleaseSlot {
public:
    explicit ReleaseSlot(std::shared_ptr<AbortHandle::State> state) : state_(std::move(state)) {}
    ReleaseSlot(ReleaseSlot&&) noexcept = default;
    ReleaseSlot& operator=(ReleaseSlot&&) = delete;
    ~ReleaseSlot() {
        if (state_) state_->signal.slot().clear();
    }
    void operator()() {}

private:
    std::shared_ptr<AbortHandle::State> state_;
};

// The task's completion handler. Destroyed without being called when the runtime drops the
// task, which ends it as well.
class Completion {
public:
    explicit Completion(std::shared_ptr<AbortHandle::State> state) : state_(std::move(state)) {}
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (state_) finish(/*coroutine_gone=*/true);
    }

    void operator()(std::exception_ptr error) {
        if (error) report(error);
        finish(/*coroutine_gone=*/false);
    }

private:
    void report(const std::exception_ptr& error) const {
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted && abort_requested()) return;
            log::error(kLogTarget, "Spawned task failed: {}", e.what());
        } catch (const std::exception& e) {
            log::error(kLogTarget, "Spawned task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "Spawned task failed: task panicked");
        }
    }

    bool abort_requested() const {
        std::lock_guard lock(state_->mutex);
        return state_->abort_requested;
    }

    void finish(bool coroutine_gone) {
        auto state = std::move(state_);
        asio::any_io_executor strand;
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
            strand = std::move(state->strand);
        }
        state->ended.notify_all();
        if (coroutine_gone) {
            ReleaseSlot release(std::move(state));
        } else {
            // Called from inside the coroutine's last step: let it finish before the slot goes.
            asio::post(strand, ReleaseSlot(std::move(state)));
        }
    }

    std::shared_ptr<AbortHandle::State> state_;
};

}  // namespace

void AbortHandle::abort() const {
    if (!state_) return;
    asio::any_io_executor strand;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finished || state_->abort_requested) return;
        state_->abort_requested = true;
        strand = state_->strand;
    }
    asio::post(strand, [state = state_] {
        {
            std::lock_guard lock(state->mutex);
            if (state->finished) return;
        }
        // Terminal: the coroutine's cancellation state lets only terminal requests through.
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool AbortHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

void AbortHandle::join() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return state_->finished; });
}

AbortHandle spawn_abortable(Runtime& rt, Task<void> task) {
    auto state = std::make_shared<AbortHandle::State>();
    auto strand = asio::make_strand(rt.executor());
    state->strand = strand;
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), Completion(state)));
    return AbortHandle(std::move(state));
}

Task<bool> aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace kelo::runtime
