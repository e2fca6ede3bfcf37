/*
 * Queues callbacks for the event loop, either through Asio or, during a turn, in a vector that the
 * outermost turn drains as it ends.
 */
#include "framework/loop_turn.hpp"

#include <cstddef>
#include <exception>

#include <boost/asio/post.hpp>

#include "framework/ipc_host_impl.hpp"
#include "log/log.hpp"

namespace kelo::framework {

void LoopPoster::post(std::function<void()> fn) {
    if (LoopTurn::under_way(*this)) {
        turn_posts_.push_back(std::move(fn));
        return;
    }
    std::lock_guard lock(mutex_);
    if (io_) boost::asio::post(*io_, std::move(fn));
}

void LoopPoster::finish() {
    // Waits out a post in progress, so none uses the context after this returns.
    std::lock_guard lock(mutex_);
    io_ = nullptr;
}

LoopTurn::~LoopTurn() {
    if (!mark_.outermost()) return;
    // What these post in turn runs here too, after them.
    for (std::size_t i = 0; i < poster_.turn_posts_.size(); ++i) {
        // Moved out first, since the call may append and reallocate the vector.
        auto fn = std::move(poster_.turn_posts_[i]);
        try {
            fn();
        } catch (const std::exception& e) {
            log::error(kIpcLogTarget, "A task on the event loop failed: {}", e.what());
        } catch (...) {
            log::error(kIpcLogTarget, "A task on the event loop failed");
        }
    }
    poster_.turn_posts_.clear();
}

}  // namespace kelo::framework
