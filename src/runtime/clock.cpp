// The steady clock of production, the process-wide clock and the reading of elapsed time.
#include "runtime/clock.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/waiter.hpp"

namespace kelo::runtime {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }

    asio::awaitable<void> sleep(Duration d) override {
        co_await detail::throw_if_cancelled_now();
        // The timer's wait carries the coroutine's cancellation slot, so an abort ends it.
        // Asio saturates a deadline past the clock's range.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::max(d, Duration::zero()));
        co_await timer.async_wait(asio::use_awaitable);
    }

    void sleep_blocking(Duration d) override {
        if (d > Duration::zero()) std::this_thread::sleep_for(d);
    }
};

struct ProcessClock {
    std::mutex mutex;
    std::shared_ptr<Clock> current = steady_clock();
    // clock() hands out plain references, so a replaced clock is kept for the rest of the
    // process: a coroutine may still be sleeping on it.
    std::vector<std::shared_ptr<Clock>> retired;
};

ProcessClock& process_clock() {
    // Never destroyed: threads still running at exit may ask for the clock.
    static auto* clock = new ProcessClock();
    return *clock;
}

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
    return *clock;
}

Clock& clock() { return *clock_ptr(); }

std::shared_ptr<Clock> clock_ptr() {
    auto& process = process_clock();
    std::lock_guard lock(process.mutex);
    return process.current;
}

void set_clock(std::shared_ptr<Clock> clock) {
    if (!clock) clock = steady_clock();
    auto& process = process_clock();
    std::lock_guard lock(process.mutex);
    if (process.current == clock) return;
    process.retired.push_back(std::move(process.current));
    process.current = std::move(clock);
}

std::uint64_t whole_ms(Duration d) {
    if (d <= Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t whole_ms_since(SteadyTime start) { return whole_ms(clock().now() - start); }

}  // namespace kelo::runtime
