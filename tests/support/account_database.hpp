// An account database of the test's own, seen by one child process alone: the child makes a
// mount namespace of its own, binds the test's files over /etc/passwd and /etc/group there,
// takes the ids of the test's user (so that a list of mode 0000 is one it cannot read), runs the
// check and reports by its exit status. The name service reads those files as it reads the
// system's, so what the program looks up is the test's database. Only root can make
// one; a test that cannot is skipped with the reason:
//
//   const auto ran = account_database::run({passwd, group}, [] { return read_own_file(f) ? 0 : 1; });
//   if (ran.skipped) GTEST_SKIP() << *ran.skipped;
//   EXPECT_EQ(ran.exit_status, 0);
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo::account_database {

// The test's user: the files under test are made by it, and the databases describe it.
inline constexpr uid_t kTestUser = 4242;
inline constexpr gid_t kTestGroup = 4242;

struct Databases {
    std::string passwd;  // the text of /etc/passwd
    std::string group;   // the text of /etc/group
    bool passwd_readable = true;  // false: mode 0000, which the test's user cannot open
    bool group_readable = true;
};

struct Outcome {
    std::optional<std::string> skipped;  // why no child could see the databases
    int exit_status = -1;                // the check's, or -1 when it did not end by exiting
};

// The child's status when it could not set itself up; the reason comes through a pipe.
inline constexpr int kNotSetUp = 125;

// A folder the test's user may fill, under the system's temporary folder; removed by the caller.
inline std::filesystem::path folder_for_the_test_user() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-accounts-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    (void)::chown(folder.c_str(), kTestUser, kTestGroup);
    return folder;
}

// Runs `check` (whose value is the exit status) in a child that sees `databases`, as kTestUser.
inline Outcome run(const Databases& databases, const std::function<int()>& check) {
    if (::geteuid() != 0) return {"only root can bind an account database of the test's own over /etc/passwd and /etc/group", -1};
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-etc-XXXXXX").string();
    const std::filesystem::path etc = ::mkdtemp(pattern.data());
    const auto write = [](const std::filesystem::path& path, const std::string& text, bool readable) {
        std::ofstream(path, std::ios::binary) << text;
        (void)::chmod(path.c_str(), readable ? 0644 : 0000);
    };
    write(etc / "passwd", databases.passwd, databases.passwd_readable);
    write(etc / "group", databases.group, databases.group_readable);
    const std::string passwd = (etc / "passwd").string(), group = (etc / "group").string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno), -1};
    const pid_t child = ::fork();
    if (child < 0) {
        const std::string reason = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        std::error_code ec;
        std::filesystem::remove_all(etc, ec);
        return {reason, -1};
    }
    if (child == 0) {
        ::close(report[0]);
        const auto give_up = [&](const char* step) {
            const std::string text = std::string(step) + ": " + std::strerror(errno);
            (void)::write(report[1], text.data(), text.size());
            ::_exit(kNotSetUp);
        };
        if (::unshare(CLONE_NEWNS) != 0) give_up("unshare(CLONE_NEWNS)");
        // Else the binds below would reach the machine's own mount namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("making the mounts private");
        if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) give_up("binding over /etc/passwd");
        if (::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) give_up("binding over /etc/group");
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kTestGroup, kTestGroup, kTestGroup) != 0 ||
            ::setresuid(kTestUser, kTestUser, kTestUser) != 0) {
            give_up("taking the test user's ids");
        }
        ::umask(002);
        ::_exit(check());
    }
    ::close(report[1]);
    std::string reason;
    char chunk[512];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof(chunk))) > 0;) reason.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    Outcome outcome;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        if (WEXITSTATUS(status) == kNotSetUp) outcome.skipped = "no account database of the test's own: " + reason;
        else outcome.exit_status = WEXITSTATUS(status);
    }
    std::error_code ec;
    std::filesystem::remove_all(etc, ec);
    return outcome;
}

// Runs a program (setfacl, say) from a check and waits for it: its exit status, or -1.
inline int run_program(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) ::dup2(quiet, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace kelo::account_database
