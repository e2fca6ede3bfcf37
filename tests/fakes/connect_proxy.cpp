#include "fakes/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/text.hpp"

namespace kelo::fakes {

namespace {

// A request head longer than this is not read on: the connection is closed.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The value of a header in a request head (name case-insensitive), empty when absent.
std::string header_value(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2;
        const std::size_t end = head.find("\r\n", begin);
        const std::string_view line = head.substr(begin, end - begin);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && support::equals_ignoring_ascii_case(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

// A refusal as squid sends one: the status, a small page, the connection closed after it.
std::string refusal(int status, std::string_view phrase, std::string_view extra_header = {}, std::string_view quoted = {}) {
    const std::string page = "<html><body>The proxy refused: " + std::string(phrase) +
                             (quoted.empty() ? "" : "<pre>" + std::string(quoted) + "</pre>") + "</body></html>\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase) + "\r\n" + std::string(extra_header) +
           "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

std::string_view phrase_of(int status) {
    switch (status) {
        case 403: return "Forbidden";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Refused";
    }
}

// A TCP connection to "host:port", or -1.
int connect_to(std::string_view authority) {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return -1;
    std::string host(authority.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port(authority.substr(colon + 1));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) close_fd(fd);
    }
    ::freeaddrinfo(found);
    return fd;
}

// How long close_tunnels waits for the tunnels it shut to end.
constexpr auto kClosePatience = std::chrono::seconds(5);

struct OpenTunnel {
    std::size_t id = 0;
    int client = -1;
    int upstream = -1;
    bool close_at_next_bytes = false;  // under the state's mutex
};

}  // namespace

struct ConnectProxy::State {
    Options options;
    int listener = -1;
    int stop = -1;  // an eventfd, readable once the proxy stops

    mutable std::mutex mutex;
    std::condition_variable tunnel_ended;
    std::vector<std::string> requests;
    std::size_t tunnels = 0;
    std::size_t closed = 0;  // by close_tunnels
    std::list<OpenTunnel> open;
    std::vector<std::thread> connections;
    std::thread acceptor;

    void record(std::string line) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(line));
    }

    // Waits for any of the descriptors to be readable, or the proxy to stop (false then).
    bool wait(std::array<pollfd, 3>& fds, std::size_t count, int timeout_ms) const {
        fds[count] = {stop, POLLIN, 0};
        for (std::size_t i = 0; i <= count; ++i) fds[i].revents = 0;
        const int ready = ::poll(fds.data(), static_cast<nfds_t>(count + 1), timeout_ms);
        return ready >= 0 && (fds[count].revents & POLLIN) == 0;
    }

    void accept_loop() {
        for (;;) {
            std::array<pollfd, 3> fds{};
            fds[0] = {listener, POLLIN, 0};
            if (!wait(fds, 1, -1)) return;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex);
            connections.emplace_back([this, client] { serve(client); });
        }
    }

    // Reads the request head; empty when the client closed first or sent too much.
    std::string read_head(int client, std::string& rest) const {
        std::string head;
        std::array<char, 4096> buffer{};
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::array<pollfd, 3> fds{};
            fds[0] = {client, POLLIN, 0};
            if (!wait(fds, 1, -1) || head.size() > kMaxHeadBytes) return {};
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) return {};
            head.append(buffer.data(), static_cast<std::size_t>(n));
        }
        const std::size_t end = head.find("\r\n\r\n") + 4;
        rest = head.substr(end);
        head.resize(end);
        return head;
    }

    // Reads on until `early` holds the body of the announced length.
    void read_body(int client, std::string& early, const std::string& length_text) const {
        const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
        std::array<char, 4096> buffer{};
        while (early.size() < length) {
            std::array<pollfd, 3> fds{};
            fds[0] = {client, POLLIN, 0};
            if (!wait(fds, 1, -1)) return;
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            early.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    void serve(int client) {
        std::string early;  // bytes the client sent after its head, before the tunnel
        const std::string head = read_head(client, early);
        if (head.empty()) return close_fd(client);
        const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
        const std::size_t space = line.find(' ');
        const std::string_view method = line.substr(0, space);
        const std::string_view target = line.substr(space + 1, line.rfind(' ') - space - 1);
        const std::string request = std::string(method) + " " + std::string(target);
        auto refuse = [&](int status, std::string_view extra_header = {}) {
            record(request + " " + std::to_string(status));
            send_all(client, refusal(status, phrase_of(status), extra_header));
            close_fd(client);
        };
        if (method != "CONNECT" && options.quote_plain_requests) {
            // The body is read first: a connection closed on unread bytes is reset, and the
            // client may lose the answer.
            read_body(client, early, header_value(head, "Content-Length"));
            record(request + " 502");
            send_all(client, refusal(502, phrase_of(502), {}, head));
            return close_fd(client);
        }
        if (method != "CONNECT") return refuse(501);
        if (options.credentials && header_value(head, "Proxy-Authorization") != "Basic " + base64(*options.credentials)) {
            return refuse(407, "Proxy-Authenticate: Basic realm=\"kelo test proxy\"\r\n");
        }
        if (options.refuse_with != 0) return refuse(options.refuse_with);
        int upstream = connect_to(target);
        if (upstream < 0) return refuse(502);
        record(request + " 200");
        std::list<OpenTunnel>::iterator tunnel;
        {
            std::lock_guard lock(mutex);
            ++tunnels;
            tunnel = open.insert(open.end(), OpenTunnel{tunnels, client, upstream});
        }
        if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, early)) relay(*tunnel);
        {
            std::lock_guard lock(mutex);
            open.erase(tunnel);
            close_fd(upstream);
            close_fd(client);
        }
        tunnel_ended.notify_all();
    }

    // Passes bytes both ways until either end closes, the proxy stops or close_tunnels ends
    // the tunnel.
    void relay(const OpenTunnel& tunnel) {
        std::array<char, 16 * 1024> buffer{};
        for (;;) {
            std::array<pollfd, 3> fds{};
            fds[0] = {tunnel.client, POLLIN, 0};
            fds[1] = {tunnel.upstream, POLLIN, 0};
            if (!wait(fds, 2, -1)) return;
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && closes_at_next_bytes(tunnel)) {
                // What the client sent goes nowhere.
                if (::recv(tunnel.client, buffer.data(), buffer.size(), 0) <= 0) return;
                std::lock_guard lock(mutex);
                ++closed;
                return;
            }
            for (const auto& [from, to] : {std::pair{tunnel.client, tunnel.upstream}, std::pair{tunnel.upstream, tunnel.client}}) {
                const auto& polled = from == tunnel.client ? fds[0] : fds[1];
                if ((polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
            }
        }
    }

    bool closes_at_next_bytes(const OpenTunnel& tunnel) const {
        std::lock_guard lock(mutex);
        return tunnel.close_at_next_bytes;
    }
};

ConnectProxy::ConnectProxy() : ConnectProxy(Options{}) {}

ConnectProxy::ConnectProxy(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    state_->stop = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (state_->listener < 0 || state_->stop < 0 ||
        ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(state_->listener, 128) != 0) {
        throw std::runtime_error("the test proxy cannot listen");
    }
    state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->stop, &one, sizeof one);
    state_->acceptor.join();
    // The acceptor has ended: no connection thread is added any more.
    for (auto& connection : state_->connections) connection.join();
    close_fd(state_->listener);
    close_fd(state_->stop);
}

std::uint16_t ConnectProxy::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string ConnectProxy::url(const std::string& userinfo) const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t ConnectProxy::tunnel_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->tunnels;
}

void ConnectProxy::close_tunnels(Close when) {
    std::unique_lock lock(state_->mutex);
    std::vector<std::size_t> shut;
    for (auto& tunnel : state_->open) {
        if (when == Close::AtTheClientsNextBytes) {
            tunnel.close_at_next_bytes = true;
            continue;
        }
        // The relay sees both ends end, and closes them.
        ::shutdown(tunnel.client, SHUT_RDWR);
        ::shutdown(tunnel.upstream, SHUT_RDWR);
        shut.push_back(tunnel.id);
        ++state_->closed;
    }
    state_->tunnel_ended.wait_for(lock, kClosePatience, [&] {
        return std::none_of(state_->open.begin(), state_->open.end(), [&](const OpenTunnel& t) {
            return std::find(shut.begin(), shut.end(), t.id) != shut.end();
        });
    });
}

std::size_t ConnectProxy::closed_tunnels() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

ScopedProxyVariables::ScopedProxyVariables(const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> names = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    for (const auto& variable : variables) {
        if (std::find(names.begin(), names.end(), variable.first) == names.end()) names.push_back(variable.first);
    }
    for (const std::string& name : names) {
        const char* value = std::getenv(name.c_str());
        before_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedProxyVariables::~ScopedProxyVariables() {
    for (const auto& [name, value] : before_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

}  // namespace kelo::fakes
