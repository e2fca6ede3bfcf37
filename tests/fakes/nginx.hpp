// Debian's nginx on loopback as the TLS terminator and reverse proxy in front of a loopback
// fake, the way a practice's IT or a model service puts one in front of a service: HTTP/2 (or
// HTTP/1.1) on its TLS port, its own idle keep-alive time-out. A test starts it as a foreground
// process of its own with a configuration in a temporary folder
// that goes again with the object; nothing of the system's nginx set-up is read or touched.
// Where nginx is not installed the proxy does not start, and the test skips.
//
//   fakes::FakeHttpServer backend;
//   fakes::NginxProxy proxy({.backend = backend.base_url(), .keepalive_timeout = 20ms});
//   if (!proxy.running()) GTEST_SKIP() << proxy.why_not();
//   ... a client trusting proxy.ca_file() sends to proxy.base_url() + "/r" ...
//   auto seen = proxy.access_log();  // "GET /r HTTP/2.0 200" a line
//
// A peer that dies under a pooled connection with a request on it, deterministically: a
// second proxy shares the port (`shared_port`), the first is frozen, a request goes out on the
// connection it holds, then the first quits; new connections reach the second.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/tls_certificate.hpp"

namespace kelo::fakes {

class NginxProxy {
public:
    struct Options {
        std::string backend;  // "http://127.0.0.1:<port>", where every request goes
        bool http2 = true;    // else HTTP/1.1 only on the TLS port
        std::chrono::milliseconds keepalive_timeout{1000};
        // How long nginx waits for the backend's answer before it answers 504 itself.
        std::chrono::milliseconds read_timeout{60000};
        // Listens with SO_REUSEPORT on this port (0: a free one of its own), so that a second
        // proxy can take over the port from the first.
        std::uint16_t shared_port = 0;
        // The certificate it presents; none: one of its own for IP:127.0.0.1.
        std::optional<TlsCertificate> certificate = std::nullopt;
    };

    explicit NginxProxy(Options options);
    ~NginxProxy();  // stops nginx (its own process, by its id) and removes the folder
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;

    bool running() const { return pid_ > 0; }
    // Why it is not running: nginx is absent, or what it said when it failed to start.
    const std::string& why_not() const { return why_not_; }

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>".
    std::string base_url() const;
    // The certificate nginx presents, as a PEM file a client may trust.
    std::string ca_file() const;
    // One line a request that reached nginx: method, target, protocol and status
    // ("GET /r HTTP/2.0 200").
    std::vector<std::string> access_log() const;

    // nginx stops running (SIGSTOP): what reaches its connections waits unread in the kernel.
    void freeze();
    // nginx shuts down gracefully (SIGQUIT, then SIGCONT were it frozen): it closes its
    // listening socket, then each idle connection at once, over HTTP/2 with a GOAWAY, without
    // reading what waits on it (the system resets such a connection); then it ends.
    void quit();

private:
    // Starts nginx on a port free at that moment; true when it did not and another try may
    // help (the port was taken meanwhile).
    bool try_start(const Options& options);
    void stop();
    void end_with(int signal);

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string why_not_;
};

}  // namespace kelo::fakes
