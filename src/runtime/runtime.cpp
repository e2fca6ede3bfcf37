#include "runtime/runtime.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/log_target.hpp"
#include "runtime/waiter.hpp"

namespace kelo::runtime {

namespace asio = boost::asio;

namespace {

thread_local Runtime* t_current_runtime = nullptr;

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return std::string(kOutOfMemoryText);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "task panicked";
    }
}

// Members are destroyed bottom-up: the io_context goes last, after every thread that could
// touch it has been joined.
struct Runtime::Impl {
    explicit Impl(Options options)
        : io(static_cast<int>(std::max<std::size_t>(options.workers, 1))),
          work(asio::make_work_guard(io)),
          blocking(options.blocking_max),
          waiters(std::make_shared<detail::WaiterRegistry>()) {}

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    detail::BlockingPool blocking;
    std::shared_ptr<detail::WaiterRegistry> waiters;
    std::vector<std::thread> workers;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
    const std::size_t count = std::max<std::size_t>(options.workers, 1);
    impl_->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->workers.emplace_back([this] {
            t_current_runtime = this;
            detail::set_current_waiter_registry(impl_->waiters);
            // A handler that throws must not take a worker down with it.
            for (;;) {
                try {
                    impl_->io.run();
                    break;
                } catch (...) {
                    log::error(kLogTarget, "Runtime handler failed: {}", describe_exception(std::current_exception()));
                }
            }
            detail::set_current_waiter_registry(nullptr);
            t_current_runtime = nullptr;
        });
    }
}

Runtime::~Runtime() {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers) worker.join();
    impl_->workers.clear();
    // The blocking pool still runs its queued jobs; their resumptions land in the stopped
    // io_context and are destroyed with it.
    impl_->blocking.shutdown();
    // Coroutines parked in clocks or queues that outlive this runtime: drop them while their
    // io_context still exists.
    impl_->waiters->discard_all();
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

void Runtime::spawn(Task<void> task) {
    // Each task runs on a strand of its own: its parallel branches and its cancellation never
    // run at the same time as its own code.
    asio::co_spawn(asio::make_strand(impl_->io), std::move(task), [](std::exception_ptr error) {
        if (error) log::error(kLogTarget, "Spawned task failed: {}", describe_exception(error));
    });
}

void Runtime::post_blocking(std::function<void()> fn) { impl_->blocking.post(std::move(fn)); }

std::size_t Runtime::blocking_threads() const { return impl_->blocking.threads(); }

Runtime* Runtime::current() { return t_current_runtime; }

std::string join_error_text(const std::string& what) {
    return "Task join error: " + what;
}

Runtime& global() {
    static Runtime runtime;
    return runtime;
}

Task<void> await_resumption(std::function<void(std::function<void()> resume)> start, std::function<void()> cancel) {
    std::function<void(const detail::WaiterPtr&)> enlist = [start = std::move(start)](const detail::WaiterPtr& waiter) {
        start([waiter] { waiter->wake(); });
    };
    std::function<void(const detail::WaiterPtr&)> withdraw = [cancel = std::move(cancel)](const detail::WaiterPtr&) {
        if (cancel) cancel();
    };
    co_await detail::wait(std::move(enlist), std::move(withdraw));
}

namespace detail {

Task<support::Result<void, std::string>> run_blocking_erased(std::function<void()> job) {
    // Blocking work of a coroutine goes to the pool of the runtime that runs it.
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) runtime = &global();
    auto shared_job = std::make_shared<std::function<void()>>(std::move(job));
    auto outcome = std::make_shared<support::Result<void, std::string>>();
    // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a
    // full-expression with co_await twice.
    std::function<void(const WaiterPtr&)> enlist = [runtime, shared_job, outcome](const WaiterPtr& waiter) {
        runtime->impl_->blocking.post(
            [shared_job, outcome] {
                try {
                    (*shared_job)();
                } catch (...) {
                    *outcome = support::err(describe_exception(std::current_exception()));
                }
            },
            // Posted after the outcome is written, which orders the two.
            [waiter] { waiter->wake(); });
    };
    // An aborted awaiter leaves at once; the job runs to its end and its outcome is dropped.
    co_await wait(std::move(enlist), nullptr);
    co_return std::move(*outcome);
}

}  // namespace detail

}  // namespace kelo::runtime
