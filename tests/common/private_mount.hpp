// Disks made for one test: a small tmpfs, to fill up or to make read-only, mounted in a mount
// namespace of the test's own thread (and of the programs it starts), so that nothing of it
// reaches the rest of the machine and it goes when the test process ends. Only root may mount; a
// test that needs it is skipped otherwise:
//
//   mounts::Tmpfs disk(folder, "size=16k");
//   if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
//   disk.remount(mounts::ReadOnly::yes);
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kelo::mounts {

enum class ReadOnly { no, yes };

class Tmpfs {
public:
    // Mounts a tmpfs on the folder `at`, which exists, with tmpfs's options ("size=16k").
    Tmpfs(std::filesystem::path at, const std::string& options, ReadOnly read_only = ReadOnly::no) : at_(std::move(at)) {
        if (::geteuid() != 0) {
            problem_ = "only root can mount a file system for a test";
            return;
        }
        // The thread's own namespace, whose mounts propagate nowhere.
        if (::unshare(CLONE_NEWNS) != 0) {
            problem_ = failed("cannot make a mount namespace of its own");
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problem_ = failed("cannot make the mounts private");
            return;
        }
        const unsigned long flags = read_only == ReadOnly::yes ? MS_RDONLY : 0;
        if (::mount("tmpfs", at_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
            problem_ = failed("cannot mount a tmpfs on " + at_.string());
            return;
        }
        mounted_ = true;
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    // Empty when it is mounted, else why not.
    const std::string& problem() const { return problem_; }

    // Read-only or writable again, keeping what it holds; empty, or why not.
    std::string remount(ReadOnly read_only) {
        const unsigned long flags = MS_REMOUNT | (read_only == ReadOnly::yes ? MS_RDONLY : 0);
        if (::mount(nullptr, at_.c_str(), nullptr, flags, nullptr) != 0) return failed("cannot remount " + at_.string());
        return {};
    }

private:
    static std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

    std::filesystem::path at_;
    std::string problem_;
    bool mounted_ = false;
};

}  // namespace kelo::mounts
