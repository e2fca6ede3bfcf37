/*
 * Connects to the host's Unix socket, makes sure of who is on the other side, and turns the byte
 * stream into lines. connect() is the only way to get a connected client. Bytes go from receive()
 * into buffer_, and next_line() cuts complete lines from its front; read_line() drives both with
 * poll() and a deadline. The end of the stream is remembered in at_end_, so lines that came before
 * it are still handed out. The members have no lock, so one thread at a time may use a client.
 */
#include "framework/ipc_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "framework/ipc_paths.hpp"
#include "support/accounts.hpp"

namespace kelo::framework::ipc {

namespace {

// "uid 4242 (mallory)", or the bare uid when the system knows no name for it.
std::string describe_user(uid_t uid) {
    // The name only makes the message readable; check_peer() decides on the numeric ids.
    const auto account = support::accounts::account_of(uid);
    if (!account || account->name.empty()) return fmt::format("uid {}", uid);
    return fmt::format("uid {} ({})", uid, account->name);
}

// Whoever listens at the socket must be this user: a host of another (root included) gets
// nothing, not even the hello.
support::Result<void, std::string> check_peer(int fd, const std::string& socket) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    // For a connecting client the kernel reports the credentials the other side had when it called
    // listen(), so they do not depend on anything the host sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return support::err(fmt::format("cannot read who serves the IPC socket {}: {}", socket, std::strerror(errno)));
    if (peer.uid != ::geteuid())
        return support::err(fmt::format("the IPC socket {} is served by {}, not by us ({}); refusing to talk to it", socket,
                                        describe_user(peer.uid), describe_user(::geteuid())));
    return {};
}

}  // namespace

support::Result<LineClient, ConnectError> LineClient::connect(const std::filesystem::path& given) {
    // A bare file name has no parent path, so the path is resolved first to give the check below a
    // folder to look at.
    const std::filesystem::path socket = from_working_folder(given);
    // The host's own rule for its folder: in a folder another user owns or may enter, anyone may
    // have put the socket.
    if (auto folder = check_private_folder(socket.parent_path()); !folder) {
        // No folder: no host has started there.
        if (folder.error().missing)
            return support::err(ConnectError{true, fmt::format("cannot connect to {}: {}", socket.string(), std::strerror(ENOENT))});
        // not_listening stays false here, so a caller cannot take a refused folder for a host that
        // is not running.
        return support::err(ConnectError{false, std::move(folder.error().message)});
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket.native();
    // The path needs room for its closing NUL: with Linux's 108 bytes, 107 characters fit and 108
    // are refused.
    if (text.size() >= sizeof(address.sun_path))
        return support::err(ConnectError{false, fmt::format("IPC socket path {} is too long", text)});
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return support::err(ConnectError{false, fmt::format("cannot create a socket: {}", std::strerror(errno))});
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        ::close(fd);
        // Other errors, such as EACCES, say nothing about whether a host is running, so they leave
        // this false.
        bool not_listening = error == ENOENT || error == ECONNREFUSED;
        return support::err(ConnectError{not_listening, fmt::format("cannot connect to {}: {}", text, std::strerror(error))});
    }
    // From here the client owns the descriptor, and its destructor closes it when the peer is
    // refused.
    LineClient client(fd);
    if (auto peer = check_peer(fd, text); !peer) return support::err(ConnectError{false, std::move(peer).error()});
    return client;
}

LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), at_end_(other.at_end_) {}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
    // Without this test, assigning a client to itself would close the descriptor it is to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        at_end_ = other.at_end_;
    }
    return *this;
}

LineClient::~LineClient() {
    if (fd_ >= 0) ::close(fd_);
}

// The socket may take only part of the text: if 4 of 10 bytes go out, the loop goes on with the
// other 6. After an error, some of the text may already have been sent.
support::Result<void, std::string> LineClient::send(std::string_view text) {
    while (!text.empty()) {
        // With MSG_NOSIGNAL, a host that has gone gives an error here instead of a SIGPIPE that
        // would end the process.
        ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return support::err(fmt::format("cannot send: {}", std::strerror(errno)));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void LineClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

support::Result<std::size_t, std::string> LineClient::receive() {
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A reset counts as the end of the stream, so lines already buffered can still be
            // read.
            if (errno == ECONNRESET) n = 0;
            else return support::err(fmt::format("cannot receive: {}", std::strerror(errno)));
        }
        if (n == 0) at_end_ = true;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
}

// From "a\nb" this returns "a" and keeps "b" for later bytes to complete. An empty line gives an
// empty string, which is not the same as nullopt.
std::optional<std::string> LineClient::next_line() {
    auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
}

support::Result<std::optional<std::string>, std::string> LineClient::read_line(
    std::optional<std::chrono::milliseconds> timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        // The buffer comes before the end and the deadline, so a line already received is returned
        // even with a timeout of 0. Text left without a newline at the end is not returned.
        if (auto line = next_line()) return std::optional<std::string>(std::move(*line));
        if (at_end_) return std::optional<std::string>();
        int wait_ms = -1;
        if (timeout) {
            // Worked out anew each round against one fixed deadline, so a host that sends a few
            // bytes at a time cannot stretch the wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return support::err(std::string("timed out waiting for the host"));
            wait_ms = static_cast<int>(left.count());
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0 && errno != EINTR) return support::err(fmt::format("cannot wait for the host: {}", std::strerror(errno)));
        // After a signal or an expired poll() the loop starts over, and the check of the remaining
        // time reports the timeout.
        if (rc <= 0) continue;
        // A hang-up also wakes poll(); receive() then sets at_end_ or returns the error.
        auto got = receive();
        if (!got) return support::err(std::move(got).error());
    }
}

}  // namespace kelo::framework::ipc
