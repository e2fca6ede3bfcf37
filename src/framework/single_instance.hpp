// Which process is the running instance. The one holding an exclusive flock on the lock file
// beside the socket is; a later launch that cannot take the lock hands its arguments over to
// the running instance through the socket and goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace kelo::framework {

// The held lock; released (and the lock file closed) on destruction.
class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

struct ClaimError {
    bool handed_over = false;  // the running instance took our arguments: not a failure
    std::string message;
};

// Takes the lock for `socket` and clears a socket file left by a crashed instance, or, when the
// lock is held by a live instance, hands `handover` to it (without a handover: fails). A holder
// that does not answer yet (it is starting) is retried until `patience` has passed.
support::Result<InstanceLock, ClaimError> claim_instance(const std::filesystem::path& socket,
                                                         const std::optional<Handover>& handover,
                                                         std::chrono::milliseconds patience);

}  // namespace kelo::framework
