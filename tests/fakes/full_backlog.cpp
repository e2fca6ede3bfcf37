#include "fakes/full_backlog.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace kelo::fakes {

namespace {

constexpr auto kPatience = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(5);
// The state column of /proc/net/tcp.
constexpr const char* kSynSent = "02";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Whether an IPv4 socket of this machine is sending SYNs to 127.0.0.1:port.
bool connect_waits(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == kSynSent) return true;
    }
    return false;
}

template <class Pred>
bool wait_for(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace

FullBacklogListener::FullBacklogListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    // A backlog of 0 holds one connection that has not been accepted; the filler takes it.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(port_);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        throw std::runtime_error("cannot fill the backlog");
    }
}

FullBacklogListener::~FullBacklogListener() {
    ::close(filler_);
    ::close(listener_);
}

std::string FullBacklogListener::host_and_port() const { return "127.0.0.1:" + std::to_string(port_); }

bool FullBacklogListener::wait_for_waiting_connect() const {
    return wait_for([this] { return connect_waits(port_); });
}

bool FullBacklogListener::wait_until_no_connect_waits() const {
    return wait_for([this] { return !connect_waits(port_); });
}

}  // namespace kelo::fakes
