// The least a server on the IPC host's kind of socket can do, for the benchmarks that set the
// host beside it.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kelo::bench {

// The least a server on the same socket can do: one thread, epoll, a buffer per client; the first
// line of each client is answered as the host answers a hello, every later one with `reply`.
class PlainEpollServer {
public:
    PlainEpollServer(const std::filesystem::path& socket, std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 512);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        watch(listener_);
        watch(wake_);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainEpollServer() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        for (const auto& [fd, client] : clients_) ::close(fd);
        ::close(listener_);
        ::close(wake_);
        ::close(epoll_);
    }
    PlainEpollServer(const PlainEpollServer&) = delete;
    PlainEpollServer& operator=(const PlainEpollServer&) = delete;

private:
    struct Client {
        std::string input;
        bool greeted = false;
    };
    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    void serve() {
        epoll_event events[64];
        char buffer[64 * 1024];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) return;
                if (fd == listener_) {
                    for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        clients_.emplace(client, Client{});
                        watch(client);
                    }
                    continue;
                }
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) {
                    ::close(fd);
                    clients_.erase(fd);
                    continue;
                }
                Client& client = clients_[fd];
                client.input.append(buffer, static_cast<std::size_t>(got));
                std::string out;
                for (std::size_t end; (end = client.input.find('\n')) != std::string::npos;) {
                    client.input.erase(0, end + 1);
                    out += std::exchange(client.greeted, true) ? reply_ : std::string("{\"hello\":\"ok\"}\n");
                }
                for (std::string_view left = out; !left.empty();) {
                    const ssize_t put = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
                    if (put < 0) break;
                    left.remove_prefix(static_cast<std::size_t>(put));
                }
            }
        }
    }

    std::string reply_;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    std::unordered_map<int, Client> clients_;
    std::thread thread_;
};

}  // namespace kelo::bench
