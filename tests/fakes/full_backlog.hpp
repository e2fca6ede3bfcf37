// A peer that never accepts: a listening socket on loopback whose backlog is full with one
// connection of its own, so the kernel drops every further SYN and a client's connect waits
// (SYN_SENT, sending its SYN again now and then) until the client gives up. It stands in for a
// route that drops packets, without leaving loopback. On 127.0.0.1, or on ::1.
#pragma once

#include <cstdint>
#include <string>

namespace kelo::fakes {

class FullBacklogListener {
public:
    enum class Family { Ipv4, Ipv6 };
    explicit FullBacklogListener(Family family = Family::Ipv4);
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>" or "[::1]:<port>", the form the listen-endpoint settings take.
    std::string host_and_port() const;
    // "127.0.0.1" or "::1".
    std::string address() const;

    // Each waits (real time) up to the patience and says whether the condition came true, as
    // the kernel's table of TCP sockets shows it.
    // A client's connect to this listener is waiting for an answer.
    bool wait_for_waiting_connect() const;
    // No connect to it waits any more: the client has given its socket up.
    bool wait_until_no_connect_waits() const;

private:
    Family family_;
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kelo::fakes
