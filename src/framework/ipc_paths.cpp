/*
 * Picks the path of the IPC socket from the environment and vets the folder that is to hold it.
 * Paths taken from the environment pass through from_working_folder, so later checks do not depend
 * on how they were spelled. check_private_folder only looks; ensure_private_folder calls it,
 * creates the folder if it is reported missing, then calls it again. No state is kept:
 * environment, user id and working folder are read on each call.
 */
#include "framework/ipc_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "support/own_file.hpp"

namespace kelo::framework::ipc {
namespace {

std::string env(const char* name) {
    // A variable that is unset and one set to nothing both give "", so socket_path falls through
    // to its next choice for either.
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::filesystem::path socket_path() {
    if (auto explicit_path = env("KELO_IPC_SOCKET"); !explicit_path.empty()) return from_working_folder(explicit_path);
    if (auto runtime_dir = env("XDG_RUNTIME_DIR"); !runtime_dir.empty())
        return from_working_folder(std::filesystem::path(runtime_dir) / "kelo" / "ipc.sock");
    // /tmp is shared by all users, so the uid in the name keeps their folders apart: uid 1000 gets
    // /tmp/kelo-1000/ipc.sock.
    return std::filesystem::path(fmt::format("/tmp/kelo-{}", geteuid())) / "ipc.sock";
}

std::filesystem::path from_working_folder(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::current_path(ec);
    if (ec) absolute = ".";
    // Only "." goes: ".." after a link is not the link's parent, so it stays for the system to follow.
    for (const auto& part : path) {
        // A trailing slash yields an empty last part, and appending that would put the slash back.
        // Under /home/u, "./run/" becomes /home/u/run.
        if (part != "." && !part.empty()) absolute /= part;
    }
    return absolute;
}

std::filesystem::path lock_path(const std::filesystem::path& socket) {
    auto path = socket;
    // += adds to the file name itself, giving ipc.sock.lock beside the socket; /= would name
    // something below it.
    path += ".lock";
    return path;
}

support::Result<void, FolderRefusal> check_private_folder(const std::filesystem::path& given) {
    const std::filesystem::path folder = given.empty() ? from_working_folder(given) : given;
    struct stat info{};
    // lstat does not follow a link at the path, so a link to a folder fails the S_ISDIR test
    // below.
    if (lstat(folder.c_str(), &info) != 0) {
        const int error = errno;
        // Only ENOENT counts as missing. Any other failure, such as a denied search, keeps
        // ensure_private_folder from trying to create the folder.
        return support::err(FolderRefusal{error == ENOENT,
                                          fmt::format("cannot inspect IPC folder {}: {}", folder.string(), std::strerror(error))});
    }
    if (!S_ISDIR(info.st_mode))
        return support::err(FolderRefusal{false, fmt::format("IPC folder {} is not a folder; refusing to use it", folder.string())});
    if (info.st_uid != geteuid())
        return support::err(FolderRefusal{false, fmt::format("IPC folder {} belongs to uid {}, not to us; refusing to use it",
                                                             folder.string(), info.st_uid)});
    // 077 covers the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0.
    if ((info.st_mode & 077) != 0)
        return support::err(FolderRefusal{false, fmt::format("IPC folder {} is open to other users (mode {:o}); refusing to use it",
                                                             folder.string(), info.st_mode & 0777)});
    return {};
}

support::Result<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    auto checked = check_private_folder(folder);
    if (!checked && checked.error().missing) {
        // The result can be dropped: if the parents could not be made, the mkdir below fails and
        // its error is reported.
        if (folder.has_parent_path()) (void)support::create_private_folders(folder.parent_path());
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return support::err(fmt::format("cannot create IPC folder {}: {}", folder.string(), std::strerror(errno)));
        // With EEXIST someone else made the folder since the first check, so its type, owner and
        // mode must be checked before it is used.
        checked = check_private_folder(folder);
    }
    if (!checked) return support::err(std::move(checked.error().message));
    return {};
}

}  // namespace kelo::framework::ipc
