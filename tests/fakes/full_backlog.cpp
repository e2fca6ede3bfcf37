/*
 * Makes a loopback TCP port on which a client's connect stays pending, and lets a test watch for
 * that from outside. The constructor listens on a port the kernel picks, then uses up the queue
 * with a connection of its own, so both descriptors have to stay open as long as the object lives.
 * The wait methods have no link to the client: they poll the kernel's socket table through
 * wait_for and connect_waits until a matching row appears or is gone.
 */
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

struct Loopback {
    sockaddr_storage address{};
    socklen_t size = 0;
};

Loopback loopback(FullBacklogListener::Family family, std::uint16_t port) {
    Loopback loopback;
    if (family == FullBacklogListener::Family::Ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(loopback.address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        loopback.size = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(loopback.address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        loopback.size = sizeof v4;
    }
    return loopback;
}

// Whether a socket of this machine is sending SYNs to the loopback address's port, as
// /proc/net/tcp (or tcp6, the address's words in host order) lists them.
bool connect_waits(FullBacklogListener::Family family, std::uint16_t port) {
    const bool ipv6 = family == FullBacklogListener::Family::Ipv6;
    std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    const std::string remote =
        fmt::format("{}:{:04X}", ipv6 ? "00000000000000000000000001000000" : "0100007F", port);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        // The client's own row is the one that names the listener as peer. The filler's row has
        // the same peer, but its connect has completed, so the state test leaves it out.
        if (peer == remote && state == kSynSent) return true;
    }
    return false;
}

template <class Pred>
bool wait_for(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    // The condition is tested before the deadline, so one that already holds returns without a
    // sleep, and the last sleep is followed by one more test.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace

FullBacklogListener::FullBacklogListener(Family family) : family_(family) {
    const int domain = family == Family::Ipv6 ? AF_INET6 : AF_INET;
    listener_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Loopback address = loopback(family, 0);
    socklen_t size = address.size;
    // A backlog of 0 holds one connection that has not been accepted; the filler takes it.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address.address), address.size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address.address), &size) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(family == Family::Ipv6 ? reinterpret_cast<const sockaddr_in6&>(address.address).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(address.address).sin_port);
    // This connect blocks until the handshake is done, which the kernel completes without an
    // accept. Once the constructor returns, the queue is therefore already taken.
    filler_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const Loopback target = loopback(family, port_);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<const sockaddr*>(&target.address), target.size) != 0) {
        throw std::runtime_error("cannot fill the backlog");
    }
}

FullBacklogListener::~FullBacklogListener() {
    ::close(filler_);
    ::close(listener_);
}

std::string FullBacklogListener::address() const { return family_ == Family::Ipv6 ? "::1" : "127.0.0.1"; }

std::string FullBacklogListener::host_and_port() const {
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    const std::string host = family_ == Family::Ipv6 ? "[::1]" : "127.0.0.1";
    return host + ":" + std::to_string(port_);
}

bool FullBacklogListener::wait_for_waiting_connect() const {
    return wait_for([this] { return connect_waits(family_, port_); });
}

// Also true at once when no client has begun to connect yet, so call wait_for_waiting_connect
// first to see a connect come and go.
bool FullBacklogListener::wait_until_no_connect_waits() const {
    return wait_for([this] { return !connect_waits(family_, port_); });
}

}  // namespace kelo::fakes
