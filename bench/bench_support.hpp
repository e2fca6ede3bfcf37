// Pieces several benchmarks share: a connector that never answers, the process's resident size,
// and a registry of the window and connector commands.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "commands/window.hpp"

namespace kelo::bench {

// A listening socket on a free loopback port; the port it got in `port`.
inline int listen_on_loopback(std::uint16_t& port, int backlog) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, backlog);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// A loopback peer that accepts every connection, reads what comes and never answers.

class StalledPeer {
public:
    StalledPeer() {
        listener_ = listen_on_loopback(port_, 512);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(fd);
            }
        });
    }
    ~StalledPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (int fd : connections_) ::close(fd);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
};

inline double resident_mib() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The highest resident size while it lives, sampled every 2 ms on a thread of its own.
class PeakResident {
public:
    PeakResident() : highest_(resident_mib()) {
        thread_ = std::thread([this] {
            while (sampling_) {
                const double now = resident_mib();
                if (now > highest_) highest_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~PeakResident() { stop(); }
    PeakResident(const PeakResident&) = delete;
    PeakResident& operator=(const PeakResident&) = delete;
    double stop() {
        sampling_ = false;
        if (thread_.joinable()) thread_.join();
        return highest_;
    }

private:
    std::atomic<bool> sampling_{true};
    std::atomic<double> highest_;
    std::thread thread_;
};

inline const commands::Registry& window_and_connector_registry() {
    static const commands::Registry registry = [] {
        commands::Registry r;
        commands::window::register_window_commands(r);
        commands::kelo_connect::register_kelo_connect_commands(r);
        return r;
    }();
    return registry;
}

}  // namespace kelo::bench
