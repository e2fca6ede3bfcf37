// The IPC host's loop in turns: posts onto the loop from any thread, and, on the loop's thread,
// what is under way there (a client's input being handled, a small request being dispatched).
// Shared by the IPC host's sources only.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "framework/ipc_host.hpp"

namespace kelo::framework {

// On this thread, for as long as it lives: the mark that something is under way for one object.
// Marks nest, each giving back on its end the mark it found.
template <class Owner>
class UnderWay {
public:
    explicit UnderWay(const Owner& owner) : owner_(&owner), outer_(std::exchange(current_, &owner)) {}
    ~UnderWay() { current_ = outer_; }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;

    static bool under_way(const Owner& owner) { return current_ == &owner; }
    // No mark for the same object was under way when this one began.
    bool outermost() const { return outer_ != owner_; }

private:
    static inline thread_local const Owner* current_ = nullptr;
    const Owner* owner_;
    const Owner* outer_;
};

// Posts onto the loop from any thread, for as long as the loop exists; afterwards posts are
// dropped. Replies hold it, so they may outlive the host.
class LoopPoster {
public:
    explicit LoopPoster(boost::asio::io_context& io) : io_(&io) {}
    // Posted on the loop's thread while a LoopTurn is under way, it runs when that turn ends.
    void post(std::function<void()> fn);
    void finish();

private:
    friend class LoopTurn;
    std::mutex mutex_;
    boost::asio::io_context* io_;
    std::vector<std::function<void()>> turn_posts_;  // the loop's thread only
};

// On the loop's thread, while a client's input is handled: what is posted to the loop meanwhile
// (its replies, their settling, the release of its bytes) runs when the turn ends, in the order it
// was posted, as a handler of its own would, without a trip through the loop's queue: that trip
// costs a look for events (`epoll_wait`) for each handler that waits in it.
class LoopTurn {
public:
    explicit LoopTurn(LoopPoster& poster) : poster_(poster), mark_(poster) {}
    ~LoopTurn();
    static bool under_way(const LoopPoster& poster) { return UnderWay<LoopPoster>::under_way(poster); }

private:
    LoopPoster& poster_;
    UnderWay<LoopPoster> mark_;  // ends after the posts of the turn have run
};

// On the loop's thread, while the command of a request that was parsed there is dispatched: what
// is given to free_off_loop then is that request's own, whose document a line short enough to be
// parsed on the loop keeps small, and it is freed at once: handing it to a parse thread (waking
// it, and it waking the loop in turn) costs more than the free.
using SmallRequestDispatch = UnderWay<IpcHost::Impl>;

}  // namespace kelo::framework
