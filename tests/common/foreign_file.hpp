// Files as another local user leaves them for the program to find: owned by that user, or
// writable by group or others. Only root may give a file away; a test row that needs it is
// skipped otherwise:
//
//   if (!foreign::give_to_another_user(file)) GTEST_SKIP() << foreign::kNeedsRoot;
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

namespace kelo::foreign {

// A user and group that own nothing else on a test machine.
inline constexpr uid_t kAnotherUser = 4242;
inline constexpr gid_t kAnotherGroup = 4242;
inline constexpr const char* kNeedsRoot = "only root can give a file to another user";

// Gives the file (not a link at its name) to kAnotherUser; false when this process may not.
inline bool give_to_another_user(const std::filesystem::path& path) {
    return ::geteuid() == 0 && ::chown(path.c_str(), kAnotherUser, kAnotherGroup) == 0;
}

// Sets the file's mode exactly (0666, 0620, 0600 ...), whatever the umask made it.
inline bool set_mode(const std::filesystem::path& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0; }

}  // namespace kelo::foreign
