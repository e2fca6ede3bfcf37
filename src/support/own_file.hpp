// The files the program keeps for itself (settings, install id, deployment settings, `.env`,
// the simulated desktop's state and scenario) and the folders they live in. They are their
// user's alone, whatever the umask: folders the program creates are 0700, files it writes 0600.
//
//   KELO_TRY(text, support::read_own_file(path));             // small, regular, bounded
//   KELO_TRY_VOID(support::create_private_folders(folder));
//   KELO_TRY_VOID(support::replace_own_file(path, text));     // a temporary file renamed over
//   support::remove_leftover_temporaries(path);               // at start: what a crash left
//
// A small file is read one way: opened without blocking (a FIFO in its place never holds up
// the reader), refused unless it is a regular file (a link to one is fine) and refused past a
// size limit, so that a link to /dev/zero or a huge file costs nothing. Callers treat a refusal
// as an unreadable file.
//
// A file that steers where the program sends its keys and the dictated text (`.env`, the
// deployment settings, the connector settings, the extra certificate files, the simulated
// desktop's state) is read with Writers::this_user: only when no one but the user running the
// program (or root) could have written it, which its owner and mode alone tell.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace kelo::support {

// The most read_own_file reads unless a caller names a limit of its own: the program's own
// files are tens of bytes to kilobytes.
inline constexpr std::size_t kMaxOwnFileBytes = 1024 * 1024;

// The most read of a file of certificates trusted besides the system's store (the deployment's
// `llmCaFile`, `deepgramCaFile`): a bundle of every public authority takes about 220 KiB.
inline constexpr std::size_t kMaxCaFileBytes = 1024 * 1024;

// The error of a file in the place of one of the program's own that is neither a regular file
// nor a folder (a FIFO, a device, a socket); "not a regular file". A folder is the system's
// EISDIR, a file over the limit its EFBIG.
std::error_code not_a_regular_file();

// Who may have written a file that read_own_file reads.
enum class Writers {
    anyone,
    // The file (what a link at its name leads to) is owned by the user running the program or by
    // root, and neither its group nor others may write it by its mode, whatever the group is;
    // otherwise it is refused with owned_by_another_user() or writable_by_others(). No list the
    // program can read sees everyone who may hold a group, so group write is never taken for
    // private. With an access ACL the mode's group bits are its mask, which caps every named
    // entry, so the mode alone decides. Checked on the descriptor that is read, so that no file
    // swapped in between a check and the read is taken.
    this_user,
};

// "owned by another user" and "writable by group or others": the refusals of Writers::this_user.
std::error_code owned_by_another_user();
std::error_code writable_by_others();
// Whether the error is one of those two.
bool is_refused_for_its_writers(const std::error_code& error);

// The error's text for a warning about the file at `path`, with the mend where one command gives
// it, the path quoted for a POSIX shell where it needs to be: "writable by group or others
// (chmod go-w PATH)", or "writable by group or others (its owner, root, must run chmod go-w
// PATH)" for a file the user running the program does not own; any other error's message as it
// is. The mode takes nothing back from a process that opened the file while it was writable: the
// README says how a new copy mends that.
std::string reason_with_mend(const std::error_code& error, const std::filesystem::path& path);

// The word as a POSIX shell reads it back: as it is when it holds nothing the shell treats
// apart, else in single quotes ("'" written '\''); after "./" when it starts with "-".
std::string shell_quoted(std::string_view word);

// The whole file, or why it was not read: the system's error, EISDIR, EFBIG, not_a_regular_file(),
// and with Writers::this_user owned_by_another_user() or writable_by_others().
Result<std::string, std::error_code> read_own_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes = kMaxOwnFileBytes,
                                                   Writers writers = Writers::anyone);

// Creates the folder and every missing parent, each with mode 0700; folders that exist are left
// as they are. ENOTDIR when something other than a folder stands in the way. A folder on the way
// (the folder itself included) that is a symbolic link is not used, link_on_the_way(), unless
// root made the link and the program runs as another user (the system's /var/run → /run); one
// that belongs to anyone but the user or root is not used either,
// another_users_folder_on_the_way(). Each is looked at without following a link at its name.
// Only owners are looked at, not modes: where a folder on the way (root's or the user's) may be
// written by its group or others and is not sticky, they can swap what is in it after the look.
Result<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

// "a folder on the way is a symbolic link" and "a folder on the way belongs to another user": the
// refusals of create_private_folders.
std::error_code link_on_the_way();
std::error_code another_users_folder_on_the_way();

// Replaces the file's content with `text`: written to a temporary file created exclusively, with
// a name no one can guess, beside it (mode 0600), flushed to disk and renamed over the file. A
// link at the file's name is replaced, never followed; on failure the file is as it was.
Result<void, std::error_code> replace_own_file(const std::filesystem::path& path, std::string_view text);

// Opens the file for appending (created with mode 0600; one left wider is narrowed to 0600),
// without blocking and, with Links::refuse, without following a link at its name (ELOOP).
// Anything but a regular file is refused with not_a_regular_file(). With Access::read_write the
// descriptor reads too (pread). The caller closes the descriptor.
enum class Links { follow, refuse };
enum class Access { write_only, read_write };
Result<int, std::error_code> open_own_file_for_append(const std::filesystem::path& path, Links links,
                                                      Access access = Access::write_only);

// Writes all of `text`, a short write going on where it stopped; the system's error when the rest
// cannot be written (EIO for a write that takes nothing). `written`, when given, says how much
// went out, also on failure.
std::error_code write_all(int fd, std::string_view text, std::size_t* written = nullptr);

// Removes the temporary files that replace_own_file (or an earlier version of it, which named
// them "<name>.<pid>.tmp") left beside `path` when the program was killed during a save. Run at
// start, by the one instance that keeps the file.
void remove_leftover_temporaries(const std::filesystem::path& path);

}  // namespace kelo::support
