// A blocking line client of the IPC socket (plain POSIX). The hand-over of a second launch,
// kelo-ipc and the tests talk to the host through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kelo::framework::ipc {

struct ConnectError {
    bool not_listening = false;  // no socket file, or nobody accepts on it (left by a crashed run)
    std::string message;
};

class LineClient {
public:
    // Checks the socket's folder as the host does (check_private_folder) before it connects, and
    // the user id of the peer (SO_PEERCRED) against its own after; on a mismatch it closes the
    // connection having sent nothing, with a text naming the folder or the peer's user. A relative
    // socket path is taken from the working folder (from_working_folder).
    static support::Result<LineClient, ConnectError> connect(const std::filesystem::path& socket);

    LineClient(LineClient&& other) noexcept;
    LineClient& operator=(LineClient&& other) noexcept;
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;
    ~LineClient();

    // Writes all of text (a line should end with "\n").
    support::Result<void, std::string> send(std::string_view text);
    // Ends our sending side; replies still come in.
    void shutdown_write();

    // The next line without its "\n"; nullopt when the host has closed the connection.
    // Fails when nothing complete arrives within the timeout (none: wait for ever).
    support::Result<std::optional<std::string>, std::string> read_line(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // For callers that poll the socket themselves: one read into the buffer (0 at the end),
    // then take the complete lines.
    support::Result<std::size_t, std::string> receive();
    std::optional<std::string> next_line();

    int fd() const { return fd_; }

private:
    explicit LineClient(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffer_;
    bool at_end_ = false;
};

}  // namespace kelo::framework::ipc
