/*
 * Makes one process the holder of an flock and lets later launches pass their arguments to it.
 * claim_instance opens the lock file and tries the lock without blocking; the winner clears a
 * leftover socket, while a loser with a handover connects to that socket, retrying as long as
 * nobody listens there. The lock must come before the clearing, or a launch could remove the
 * socket of a live instance. It lasts as long as the descriptor that InstanceLock owns.
 */
#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "framework/ipc_client.hpp"
#include "framework/ipc_paths.hpp"
#include "framework/ipc_protocol.hpp"
#include "log/log.hpp"

namespace kelo::framework {
namespace {

constexpr std::string_view kLogTarget = "framework::single_instance";
constexpr auto kRetryStep = std::chrono::milliseconds(50);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

enum class HandoverOutcome { Done, NotListening, Failed };

// Sends one hello line and accepts only one exact reply. NotListening comes from a failed connect
// alone, so the caller retries only when nothing has been sent; later errors are final, which
// keeps a retry from delivering the arguments twice.
std::pair<HandoverOutcome, std::string> hand_over(const std::filesystem::path& socket, const Handover& handover) {
    auto client = ipc::LineClient::connect(socket);
    if (!client) {
        return {client.error().not_listening ? HandoverOutcome::NotListening : HandoverOutcome::Failed,
                client.error().message};
    }
    ipc::Hello hello;
    hello.kind = ipc::Hello::Kind::Handover;
    hello.args = handover.args;
    hello.cwd = handover.cwd;
    if (auto sent = client->send(ipc::hello_line(hello)); !sent) return {HandoverOutcome::Failed, sent.error()};
    auto answer = client->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTimeout));
    if (!answer) return {HandoverOutcome::Failed, "the running instance did not answer the hand-over: " + answer.error()};
    if (!*answer) return {HandoverOutcome::Failed, std::string("the running instance closed the connection during the hand-over")};
    if (**answer != "{\"hello\":\"ok\"}")
        return {HandoverOutcome::Failed, "the running instance refused the hand-over: " + **answer};
    return {HandoverOutcome::Done, {}};
}

// With the lock held, whatever sits at the socket's path is left over from a crashed run.
support::Result<void, ClaimError> clear_stale_socket(const std::filesystem::path& socket) {
    // lstat looks at a symbolic link itself, so a link to a socket is refused, not removed.
    struct stat info{};
    if (lstat(socket.c_str(), &info) != 0) return {};
    if (!S_ISSOCK(info.st_mode))
        return support::err(ClaimError{false, fmt::format("{} exists and is not a socket; refusing to replace it", socket.string())});
    if (unlink(socket.c_str()) != 0 && errno != ENOENT)
        return support::err(ClaimError{false, fmt::format("cannot remove the stale socket {}: {}", socket.string(), std::strerror(errno))});
    log::info(kLogTarget, "Removed the socket left by an earlier run: {}", socket.string());
    return {};
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // Closes the lock held so far, whose descriptor would otherwise leak and keep it locked.
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // closing drops the flock
}

support::Result<InstanceLock, ClaimError> claim_instance(const std::filesystem::path& socket,
                                                         const std::optional<Handover>& handover,
                                                         std::chrono::milliseconds patience) {
    auto lock_file = ipc::lock_path(socket);
    // Without O_CLOEXEC a program started from this process would inherit the descriptor and could
    // keep the lock alive after this process ends.
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return support::err(ClaimError{false, fmt::format("cannot open the lock file {}: {}", lock_file.string(), std::strerror(errno))});
    // Owns the descriptor from here, so each early return below closes it.
    InstanceLock lock(fd);

    auto deadline = std::chrono::steady_clock::now() + patience;
    std::string last_problem;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (auto cleared = clear_stale_socket(socket); !cleared) return support::err(std::move(cleared).error());
            return lock;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return support::err(ClaimError{false, fmt::format("cannot lock {}: {}", lock_file.string(), std::strerror(errno))});
        if (!handover)
            return support::err(ClaimError{false, fmt::format("another instance is already running on {}", socket.string())});

        auto [outcome, problem] = hand_over(socket, *handover);
        // A completed hand-over still returns an error, since this launch holds no lock;
        // handed_over tells it apart.
        if (outcome == HandoverOutcome::Done) return support::err(ClaimError{true, "handed over to the running instance"});
        if (outcome == HandoverOutcome::Failed) return support::err(ClaimError{false, std::move(problem)});
        // The holder is still starting (or just ending): its socket is not up yet.
        last_problem = std::move(problem);
        // Checked after an attempt, so zero patience still tries once. With 120 ms and instant
        // refusals, attempts fall near 0, 50, 100 and 150 ms, and the last gives up.
        if (std::chrono::steady_clock::now() >= deadline)
            return support::err(ClaimError{false, "the running instance does not answer: " + last_problem});
        std::this_thread::sleep_for(kRetryStep);
    }
}

}  // namespace kelo::framework
