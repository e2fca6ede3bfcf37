// The clean-up of the clients' network threads: each is joined once it has passed its last
// step (at the next client's creation) or, for the clients still alive, stopped and joined at
// the process's exit, before libcurl's and OpenSSL's own state goes. No thread that serves calls
// ever waits for one. Internal to the http module.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/engine.hpp"

namespace kelo::http {

// Every network thread, until it is joined: at once once it is past its last step (on the next
// client's creation), else when the process exits. No thread that serves calls waits for one.
class NetworkThreads {
public:
    void adopt(std::thread thread, std::weak_ptr<Engine> engine, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard lock(mutex_);
        join_ended();
        threads_.push_back({std::move(thread), std::move(engine), std::move(ended)});
    }

    void reap() {
        std::lock_guard lock(mutex_);
        join_ended();
    }

    // At exit, before libcurl's and OpenSSL's own state goes: the clients still alive (the
    // shared ones) are stopped too, so that no network thread runs on into that clean-up.
    void stop_and_join_all() {
        std::lock_guard lock(mutex_);
        for (Thread& t : threads_) {
            if (auto engine = t.engine.lock()) engine->request_stop();
        }
        for (Thread& t : threads_) t.thread.join();
        threads_.clear();
    }

private:
    struct Thread {
        std::thread thread;
        std::weak_ptr<Engine> engine;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    void join_ended() {
        std::erase_if(threads_, [](Thread& t) {
            if (!t.ended->load()) return false;
            t.thread.join();
            return true;
        });
    }

    std::mutex mutex_;
    std::vector<Thread> threads_;
};

// Never destroyed: a client may end during the exit's own clean-up. Made after libcurl's global
// set-up, so that its exit handler runs before OpenSSL's.
NetworkThreads& network_threads();

}  // namespace kelo::http
