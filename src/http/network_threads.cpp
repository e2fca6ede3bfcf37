/*
 * Makes the registry of network threads on first use and registers its stop-and-join to run at
 * exit.
 */
#include "http/network_threads.hpp"

#include <cstdlib>

namespace kelo::http {

NetworkThreads& network_threads() {
    static NetworkThreads* threads = [] {
        auto* made = new NetworkThreads;
        std::atexit([] { network_threads().stop_and_join_all(); });
        return made;
    }();
    return *threads;
}

}  // namespace kelo::http
