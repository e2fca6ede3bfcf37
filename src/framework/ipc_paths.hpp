// Where the IPC socket lives, and the checks that keep its folder private to this user.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace kelo::framework::ipc {

// KELO_IPC_SOCKET when set, else $XDG_RUNTIME_DIR/kelo/ipc.sock, else /tmp/kelo-<uid>/ipc.sock;
// always absolute (see from_working_folder).
std::filesystem::path socket_path();

// A relative socket name (KELO_IPC_SOCKET=ipc.sock) names a place in the working folder: made
// absolute from it, so that its folder is checked like any other. Its "." parts are dropped; when
// the working folder cannot be named (it was removed), the path is kept relative under ".". An
// empty path is the working folder itself.
std::filesystem::path from_working_folder(const std::filesystem::path& path);

// The lock file that decides which process is the running instance: the socket's path + ".lock".
std::filesystem::path lock_path(const std::filesystem::path& socket);

// Creates the folder (mode 0700, with missing parents) if needed, then checks it as
// check_private_folder does. Refuses otherwise.
support::Result<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

struct FolderRefusal {
    bool missing = false;  // there is nothing at the path
    std::string message;   // "IPC folder … belongs to uid 4242, not to us; refusing to use it", ...
};

// Checks, creating nothing, that the folder is a real folder (not a link) owned by this user
// with no access for group or others: the host's rule for its socket's folder, which every
// client applies too before it connects. An empty path is the working folder, checked as any other.
support::Result<void, FolderRefusal> check_private_folder(const std::filesystem::path& folder);

}  // namespace kelo::framework::ipc
