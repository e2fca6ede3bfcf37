#include "runtime/waiter.hpp"

#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kelo::runtime::detail {

namespace asio = boost::asio;

namespace {

thread_local std::shared_ptr<WaiterRegistry> t_registry;

template <class Handler>
class PostedResumption final : public Waiter::Resumption {
public:
    PostedResumption(Handler handler, asio::any_io_executor work)
        : handler_(std::move(handler)), work_(std::move(work)) {}

    void post(boost::system::error_code ec) && override {
        // Never resume inline: the waker may be a cancellation handler running inside the
        // coroutine's own slot, or a thread that is not the coroutine's.
        // The work guard goes here, under the waiter's lock: once the coroutine has resumed, its
        // runtime may end and destroy the context as soon as that lock is free.
        const asio::any_io_executor work = std::move(work_);
        asio::post(work, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
    }

private:
    Handler handler_;
    asio::any_io_executor work_;  // keeps the executor's context running while parked
};

// Lives in the coroutine's cancellation slot while it is parked.
struct Canceller {
    // Spelled out: Asio builds it with parenthesised initialisation, which clang before 16 (the
    // fuzz build) does not accept for aggregates.
    Canceller(WaiterPtr w, std::function<void(const WaiterPtr&)> wd) : waiter(std::move(w)), withdraw(std::move(wd)) {}

    WaiterPtr waiter;
    std::function<void(const WaiterPtr&)> withdraw;

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        if (waiter->wake(asio::error::operation_aborted) && withdraw) withdraw(waiter);
    }
};

}  // namespace

Waiter::Waiter(std::unique_ptr<Resumption> resumption, std::shared_ptr<WaiterRegistry> registry)
    : resumption_(std::move(resumption)), registry_(std::move(registry)) {}

Waiter::~Waiter() {
    if (registry_) registry_->remove(this);
}

bool Waiter::wake(boost::system::error_code ec) {
    std::unique_ptr<Resumption> resumption;
    {
        // Posted under the lock: a runtime shutting down discards its waiters (taking this lock)
        // before its io_context goes, so a wake from another thread (a network transfer's end)
        // has either posted by then or finds the waiter discarded.
        std::lock_guard lock(mutex_);
        resumption = std::move(resumption_);
        if (!resumption) return false;
        std::move(*resumption).post(ec);
    }
    return true;
}

bool Waiter::pending() const {
    std::lock_guard lock(mutex_);
    return resumption_ != nullptr;
}

void Waiter::discard() {
    std::unique_ptr<Resumption> resumption;
    {
        std::lock_guard lock(mutex_);
        resumption = std::move(resumption_);
    }
    // Destroyed outside the lock: destroying the handler destroys the coroutine's frames,
    // which may own this very waiter's holder.
}

void WaiterRegistry::add(const WaiterPtr& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.emplace(waiter.get(), waiter);
}

void WaiterRegistry::remove(const Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
}

void WaiterRegistry::discard_all() {
    std::vector<WaiterPtr> live;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, weak] : waiters_) {
            if (auto waiter = weak.lock()) live.push_back(std::move(waiter));
        }
    }
    for (auto& waiter : live) waiter->discard();
}

std::shared_ptr<WaiterRegistry> current_waiter_registry() { return t_registry; }

void set_current_waiter_registry(std::shared_ptr<WaiterRegistry> registry) {
    t_registry = std::move(registry);
}

void throw_operation_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> throw_if_cancelled_now() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_operation_aborted();
}

asio::awaitable<void> wait(std::function<void(const WaiterPtr&)> enlist,
                           std::function<void(const WaiterPtr&)> withdraw) {
    co_await throw_if_cancelled_now();
    auto registry = current_waiter_registry();
    auto initiation = [&enlist, &withdraw, &registry](auto handler) {
        using Handler = decltype(handler);
        // Everything this needs from the caller's frame is taken out before the waiter is
        // published: once enlist has made it reachable, the coroutine may resume (and its
        // frame go away) on another thread.
        auto publish = std::move(enlist);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto waiter = std::make_shared<Waiter>(
            std::make_unique<PostedResumption<Handler>>(std::move(handler), std::move(work)),
            registry);
        if (registry) registry->add(waiter);
        if (slot.is_connected()) slot.template emplace<Canceller>(waiter, std::move(withdraw));
        publish(waiter);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

}  // namespace kelo::runtime::detail
