#include "support/own_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelo::support {

namespace {

// What every temporary file of replace_own_file is called: "<name>" + kTemporaryInfix + six
// characters of mkstemp's.
constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::size_t kTemporaryRandomChars = 6;
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

enum class Refusal { not_regular = 1, owned_by_another_user, writable_by_others, link_on_the_way, another_users_folder };

class OwnFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kelo.own_file"; }
    std::string message(int value) const override {
        switch (static_cast<Refusal>(value)) {
            case Refusal::owned_by_another_user: return "owned by another user";
            case Refusal::writable_by_others: return "writable by group or others";
            case Refusal::link_on_the_way: return "a folder on the way is a symbolic link";
            case Refusal::another_users_folder: return "a folder on the way belongs to another user";
            case Refusal::not_regular: break;
        }
        return "not a regular file";
    }
};

std::error_code refusal(Refusal which) {
    static const OwnFileCategory category;
    return std::error_code(static_cast<int>(which), category);
}

// Whether no one but the user running the program, or root, could have written the file. The mode
// alone decides: with an access ACL, the mode's group bits are the ACL's mask, which caps every
// named user's and group's entry, so without group write in the mode no entry but the owner's
// lets anyone write.
std::error_code check_writers(const struct ::stat& status) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return refusal(Refusal::owned_by_another_user);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refusal(Refusal::writable_by_others);
    return {};
}

std::error_code system_error(int code) { return std::error_code(code, std::system_category()); }
std::error_code last_error() { return system_error(errno != 0 ? errno : EIO); }

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "<name>.tmp.XXXXXX" (ours) or "<name>.<pid>.tmp" (an earlier version's).
bool is_temporary_of(std::string_view entry, std::string_view name) {
    if (entry.size() <= name.size() + 1 || entry.substr(0, name.size()) != name || entry[name.size()] != '.') return false;
    const std::string_view rest = entry.substr(name.size());
    if (rest.substr(0, kTemporaryInfix.size()) == kTemporaryInfix) {
        return rest.size() == kTemporaryInfix.size() + kTemporaryRandomChars;
    }
    constexpr std::string_view kOldSuffix = ".tmp";
    if (rest.size() <= kOldSuffix.size() || rest.substr(rest.size() - kOldSuffix.size()) != kOldSuffix) return false;
    return all_digits(rest.substr(1, rest.size() - 1 - kOldSuffix.size()));
}

// Whether a folder that is there (`status` as lstat saw it) may be used on the way to a folder of
// the program's: a folder of the user's or of root's, never one another user could swap or fill,
// and never reached through a link the user or another made, which may lead anywhere at any
// time. A link that root made is the system's layout (/var/run, a /home that leads to
// /var/home) and is followed, but only where the program runs as another user: running as root,
// every link is one of the user's.
std::error_code check_folder_on_the_way(const std::filesystem::path& folder, struct ::stat& status) {
    if (S_ISLNK(status.st_mode)) {
        if (status.st_uid != 0 || ::geteuid() == 0) return refusal(Refusal::link_on_the_way);
        if (::stat(folder.c_str(), &status) != 0) return last_error();
    }
    if (!S_ISDIR(status.st_mode)) return system_error(ENOTDIR);
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return refusal(Refusal::another_users_folder);
    return {};
}

// The account's name, or "user N" when the system knows none.
std::string owner_name(uid_t uid) {
    std::vector<char> buffer(16384);
    struct ::passwd entry {};
    struct ::passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return fmt::format("user {}", uid);
}

}  // namespace

std::error_code write_all(int fd, std::string_view text, std::size_t* written) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ::ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (written != nullptr) *written = done;
            return n < 0 ? last_error() : system_error(EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) *written = done;
    return {};
}

std::error_code not_a_regular_file() { return refusal(Refusal::not_regular); }
std::error_code owned_by_another_user() { return refusal(Refusal::owned_by_another_user); }
std::error_code writable_by_others() { return refusal(Refusal::writable_by_others); }
std::error_code link_on_the_way() { return refusal(Refusal::link_on_the_way); }
std::error_code another_users_folder_on_the_way() { return refusal(Refusal::another_users_folder); }

bool is_refused_for_its_writers(const std::error_code& error) {
    return error == owned_by_another_user() || error == writable_by_others();
}

std::string shell_quoted(std::string_view word) {
    constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-";
    // A word that starts with "-" would be read as an option; "./" before it names the same file.
    const std::string prefix = word.starts_with('-') ? "./" : "";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) return prefix + std::string(word);
    std::string out = prefix + "'";
    for (const char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string reason_with_mend(const std::error_code& error, const std::filesystem::path& path) {
    if (error != writable_by_others()) return error.message();
    const std::string command = "chmod go-w " + shell_quoted(path.string());
    // Only the file's owner may change its mode: root's file (the one other owner a file that
    // is read may have) is mended by root.
    struct ::stat status {};
    if (::stat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid()) {
        return fmt::format("{} (its owner, {}, must run {})", error.message(), owner_name(status.st_uid), command);
    }
    return fmt::format("{} ({})", error.message(), command);
}

Result<std::string, std::error_code> read_own_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                   Writers writers) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return err(last_error());
    struct ::stat status {};
    if (::fstat(fd.get(), &status) != 0) return err(last_error());
    if (S_ISDIR(status.st_mode)) return err(system_error(EISDIR));
    if (!S_ISREG(status.st_mode)) return err(not_a_regular_file());
    if (writers == Writers::this_user) {
        if (const std::error_code refused = check_writers(status)) return err(refused);
    }
    if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > max_bytes) return err(system_error(EFBIG));

    // The size is a hint: the file may grow while it is read, never past the limit.
    std::string text;
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (true) {
        if (filled == text.size()) {
            if (text.size() > max_bytes) return err(system_error(EFBIG));
            text.resize(std::min(max_bytes + 1, std::max<std::size_t>(text.size() * 2, 4096)));
        }
        const ::ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return err(last_error());
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > max_bytes) return err(system_error(EFBIG));
    text.resize(filled);
    return text;
}

Result<void, std::error_code> create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path() || part == prefix.root_name() || part == prefix.root_directory()) {
            continue;
        }
        struct ::stat status {};
        if (::lstat(prefix.c_str(), &status) == 0) {
            if (const std::error_code refused = check_folder_on_the_way(prefix, status)) return err(refused);
            continue;
        }
        if (errno != ENOENT) return err(last_error());
        if (::mkdir(prefix.c_str(), kPrivateFolder) != 0) {
            // Another process made it meanwhile: fine when it is a folder it may use.
            if (errno != EEXIST || ::lstat(prefix.c_str(), &status) != 0) return err(last_error());
            if (const std::error_code refused = check_folder_on_the_way(prefix, status)) return err(refused);
            continue;
        }
        // The umask narrowed the mode, or (a umask such as 0277) took the owner's own rights.
        if (::chmod(prefix.c_str(), kPrivateFolder) != 0) return err(last_error());
    }
    return {};
}

Result<void, std::error_code> replace_own_file(const std::filesystem::path& path, std::string_view text) {
    std::string temporary = path.string();
    temporary += kTemporaryInfix;
    temporary.append(kTemporaryRandomChars, 'X');
    // mkostemp creates the file exclusively (O_EXCL), so a link planted at a guessed name is
    // never followed; its mode is at most 0600 and made exactly that below.
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return err(last_error());
    std::error_code failure;
    if (::fchmod(fd.get(), kPrivateFile) != 0) failure = last_error();
    if (!failure) failure = write_all(fd.get(), text);
    if (!failure && ::fsync(fd.get()) != 0) failure = last_error();
    if (::close(fd.release()) != 0 && !failure) failure = last_error();
    if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = last_error();
    if (failure) {
        ::unlink(temporary.c_str());
        return err(failure);
    }
    return {};
}

Result<int, std::error_code> open_own_file_for_append(const std::filesystem::path& path, Links links, Access access) {
    int flags = (access == Access::read_write ? O_RDWR : O_WRONLY) | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    // Created here, the file gets exactly 0600 whatever the umask; one that was there keeps its
    // owner's rights, without those of anyone else.
    bool created = true;
    Descriptor fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, kPrivateFile));
    if (fd.get() < 0 && errno == EEXIST) {
        created = false;
        fd = Descriptor(::open(path.c_str(), flags));
    }
    // A FIFO without a reader (or a device without its device) answers a writer that will
    // not wait with ENXIO.
    if (fd.get() < 0 && errno == ENXIO) return err(not_a_regular_file());
    if (fd.get() < 0) return err(last_error());
    struct ::stat status {};
    if (::fstat(fd.get(), &status) != 0) return err(last_error());
    if (!S_ISREG(status.st_mode)) return err(not_a_regular_file());
    const mode_t mode = created ? kPrivateFile : status.st_mode & kPrivateFile;
    if ((created || (status.st_mode & 077) != 0) && ::fchmod(fd.get(), mode) != 0) return err(last_error());
    // Writes to a regular file never block; the flag only kept the open from waiting.
    if (const int set = ::fcntl(fd.get(), F_GETFL); set >= 0) (void)::fcntl(fd.get(), F_SETFL, set & ~O_NONBLOCK);
    return fd.release();
}

void remove_leftover_temporaries(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty()) return;
    std::error_code ec;
    std::filesystem::directory_iterator entries(path.has_parent_path() ? path.parent_path() : ".", ec);
    if (ec) return;
    std::vector<std::filesystem::path> leftovers;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        if (!is_temporary_of(entries->path().filename().string(), name)) continue;
        // What a save leaves is a file; never a folder, nor what a link points at.
        const auto type = entries->symlink_status(ec).type();
        if (!ec && (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::symlink)) {
            leftovers.push_back(entries->path());
        }
    }
    for (const auto& leftover : leftovers) ::unlink(leftover.c_str());
}

}  // namespace kelo::support
