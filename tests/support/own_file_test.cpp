// The program's own files: read only when they are small regular files, written private to their
// user whatever the umask, replaced through exclusive temporary files, leftovers removed.
#include "support/own_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/foreign_file.hpp"
#include "support/account_database.hpp"

namespace kelo::support {
namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t mode_of(const fs::path& path) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the umask for the test's length.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

class OwnFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelo-own-file-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const fs::path& path, const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }

    fs::path root_;
};

TEST_F(OwnFile, ReadsARegularFileOrALinkToOneAndRefusesEverythingElse) {
    write(root_ / "plain", "{\"baseUrl\": null}");
    fs::create_symlink(root_ / "plain", root_ / "link");
    fs::create_directory(root_ / "folder");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zero");
    // Sparse: over the limit on disk without the bytes.
    {
        std::ofstream big(root_ / "big", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(kMaxOwnFileBytes));
        big << 'x';
    }
    write(root_ / "at-limit", std::string(kMaxOwnFileBytes, 'a'));

    EXPECT_EQ(read_own_file(root_ / "plain").value(), "{\"baseUrl\": null}");
    EXPECT_EQ(read_own_file(root_ / "link").value(), "{\"baseUrl\": null}");
    EXPECT_EQ(read_own_file(root_ / "at-limit").value().size(), kMaxOwnFileBytes);
    EXPECT_EQ(read_own_file(root_ / "plain", 4).error(), std::error_code(EFBIG, std::system_category()));

    struct Case {
        const char* name;
        std::error_code error;
        const char* text;
    };
    const Case cases[] = {
        {"missing", std::error_code(ENOENT, std::system_category()), "No such file or directory"},
        {"folder", std::error_code(EISDIR, std::system_category()), "Is a directory"},
        {"fifo", not_a_regular_file(), "not a regular file"},
        {"zero", not_a_regular_file(), "not a regular file"},
        {"big", std::error_code(EFBIG, std::system_category()), "File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_own_file(root_ / c.name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
        EXPECT_EQ(read.error().message(), c.text);
    }
}

// A file that only its user (or root) could have written is read; one that another user owns, or
// that group or others may write, is refused, whatever its group and wherever a link at its name
// leads, and the warning names the mend.
TEST_F(OwnFile, ThisUsersFilesOnlyAreReadWhenAsked) {
    struct Case {
        const char* name;
        mode_t mode;
        std::error_code error;  // none: read
    };
    const Case cases[] = {
        {"private", 0600, {}},
        {"readable_by_all", 0644, {}},
        {"read_only", 0400, {}},
        {"writable_by_all", 0666, writable_by_others()},
        {"writable_by_its_group_readable_by_all", 0664, writable_by_others()},
        {"writable_by_group", 0620, writable_by_others()},
        {"writable_by_others", 0602, writable_by_others()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / c.name;
        write(file, "KELO_CONNECT_URL=http://127.0.0.1:1");
        ASSERT_TRUE(foreign::set_mode(file, c.mode));
        // The user's own group: whoever else may hold it, group write is not taken for private.
        ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0);
        fs::create_symlink(file, root_ / (std::string(c.name) + ".link"));
        for (const fs::path& path : {file, root_ / (std::string(c.name) + ".link")}) {
            const auto read = read_own_file(path, kMaxOwnFileBytes, Writers::this_user);
            if (!c.error) {
                EXPECT_EQ(read.value(), "KELO_CONNECT_URL=http://127.0.0.1:1");
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error(), c.error);
                EXPECT_TRUE(is_refused_for_its_writers(read.error()));
                EXPECT_EQ(reason_with_mend(read.error(), path), "writable by group or others (chmod go-w " + path.string() + ")");
            }
            // Asked for no check, every one is read.
            EXPECT_TRUE(read_own_file(path));
        }
    }
    EXPECT_EQ(writable_by_others().message(), "writable by group or others");
    EXPECT_EQ(reason_with_mend(owned_by_another_user(), root_), "owned by another user");
    EXPECT_EQ(reason_with_mend(not_a_regular_file(), root_), "not a regular file");
    EXPECT_FALSE(is_refused_for_its_writers(not_a_regular_file()));
    EXPECT_FALSE(is_refused_for_its_writers(std::error_code(EACCES, std::system_category())));
    // What is no regular file is refused as before, whoever owns it.
    EXPECT_EQ(read_own_file("/dev/zero", kMaxOwnFileBytes, Writers::this_user).error(), not_a_regular_file());
}

// The command inside the mend's parentheses: what the user pastes into a shell.
std::string mend_command(const std::string& reason) {
    const std::size_t open = reason.find('(');
    const std::size_t command = reason.find("chmod ", open);
    if (open == std::string::npos || command == std::string::npos || reason.back() != ')') return "";
    return reason.substr(command, reason.size() - 1 - command);
}

// `sh -c` running the command in `folder`: its exit status, or -1.
int run_in_shell(const fs::path& folder, const std::string& command) {
    return account_database::run_program({"/bin/sh", "-c", "cd " + shell_quoted(folder.string()) + " && " + command});
}

// The mend, pasted into a shell as printed, mends the file wherever it lies: the path is quoted
// where a shell would split it or read something in it.
TEST_F(OwnFile, TheMendRunsInAShellAsPrinted) {
    const std::string root = root_.string();
    struct Case {
        std::string folder;
        fs::path named;       // the path the warning names
        std::string printed;  // the command inside the parentheses
    };
    const Case cases[] = {
        {"plain", root_ / "plain/.env", "chmod go-w " + root + "/plain/.env"},
        {"sp ace", root_ / "sp ace/.env", "chmod go-w '" + root + "/sp ace/.env'"},
        {"it's $HOME `id` *", root_ / "it's $HOME `id` */.env", "chmod go-w '" + root + "/it'\\''s $HOME `id` */.env'"},
        {"tab\there", root_ / "tab\there/.env", "chmod go-w '" + root + "/tab\there/.env'"},
        // Relative, run in the fixture's folder: not to be read as an option.
        {"-dash", "-dash/.env", "chmod go-w ./-dash/.env"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::create_directory(root_ / c.folder);
        const fs::path file = root_ / c.folder / ".env";
        write(file, "DEEPGRAM_API_KEY=dg-0123456789");
        ASSERT_TRUE(foreign::set_mode(file, 0666));
        const std::string command = mend_command(reason_with_mend(writable_by_others(), c.named));
        EXPECT_EQ(command, c.printed);
        EXPECT_EQ(run_in_shell(root_, command), 0) << command;
        EXPECT_EQ(mode_of(file), 0644) << command;
    }
}

// Only a file's owner may change its mode: the mend of root's file says root must run it (as
// the user, chmod fails with "Operation not permitted").
TEST_F(OwnFile, TheMendOfAFileTheUserDoesNotOwnNamesItsOwner) {
    const fs::path home = account_database::folder_for_the_test_user();
    const fs::path file = home / "kelo-deployment.json";
    write(file, "{}");
    ASSERT_TRUE(foreign::set_mode(file, 0666));  // root's, as the test runs as root
    const account_database::Databases databases{"root:x:0:0::/root:/bin/sh\ndana:x:4242:4242::/:/bin/sh\n",
                                                "root:x:0:\ndana:x:4242:\n"};
    const auto ran = account_database::run(databases, [&] {
        const auto read = read_own_file(file, kMaxOwnFileBytes, Writers::this_user);
        if (read || read.error() != writable_by_others()) return 1;
        const std::string reason = reason_with_mend(read.error(), file);
        if (reason != "writable by group or others (its owner, root, must run chmod go-w " + file.string() + ")") return 2;
        // What the user could run instead fails.
        return run_in_shell(home, mend_command(reason)) != 0 ? 0 : 3;
    });
    std::error_code ec;
    fs::remove_all(home, ec);
    if (ran.skipped) GTEST_SKIP() << *ran.skipped;
    EXPECT_EQ(ran.exit_status, 0);
}

// With an access ACL the mode's group bits are its mask, which caps every named entry: a mask
// that lets the group write lets in whoever the ACL names, one without write lets nobody but the
// owner write, whatever the entries grant. A file that inherits a folder's default ACL is one.
TEST_F(OwnFile, AFileWithAnAclIsReadOnlyWhereItsMaskDoesNotWrite) {
    constexpr const char* kSetfacl = "/usr/bin/setfacl";
    if (!fs::exists(kSetfacl)) GTEST_SKIP() << "setfacl (Debian's acl package) is not installed";
    const auto setfacl = [&](std::vector<std::string> args, const fs::path& path) {
        args.insert(args.begin(), kSetfacl);
        args.push_back(path.string());
        return account_database::run_program(args) == 0;
    };
    write(root_ / "probe", "");
    if (!setfacl({"-m", "u:4243:r"}, root_ / "probe")) GTEST_SKIP() << "the file system of " << root_ << " has no ACLs";
    struct Case {
        const char* name;
        mode_t mode;  // before the ACL's entries
        std::vector<std::string> folder_acl, file_acl;
        bool read;
    };
    const Case cases[] = {
        {"a_named_user_who_may_write", 0644, {}, {"-m", "u:4243:rw"}, false},
        {"a_named_group_that_may_write", 0600, {}, {"-m", "g:4243:rw"}, false},
        {"a_named_user_who_may_only_read", 0644, {}, {"-m", "u:4243:r"}, true},
        {"a_named_user_who_may_write_under_a_mask_without_write", 0644, {}, {"-m", "u:4243:rw,m::r"}, true},
        {"the_owning_group_under_a_mask_that_writes", 0644, {}, {"--set", "u::rw,g::rw,o::r"}, false},
        {"a_default_acl_on_the_folder", 0644, {"-d", "-m", "u:4243:rw"}, {}, false},
        {"a_default_acl_on_the_folder_with_a_mask_without_write", 0644, {"-d", "-m", "u:4243:rw,m::r"}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / c.name;
        fs::create_directory(folder);
        if (!c.folder_acl.empty()) {
            ASSERT_TRUE(setfacl(c.folder_acl, folder));
        }
        const fs::path file = folder / "kelo-deployment.json";
        // Created as a program creates a file: the folder's default ACL, where there is one, caps
        // the mode asked for.
        const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "{}", 2), 2);
        ASSERT_EQ(::close(fd), 0);
        if (c.folder_acl.empty()) {
            ASSERT_TRUE(foreign::set_mode(file, c.mode));
        }
        if (!c.file_acl.empty()) {
            ASSERT_TRUE(setfacl(c.file_acl, file));
        }
        const auto read = read_own_file(file, kMaxOwnFileBytes, Writers::this_user);
        if (c.read) {
            EXPECT_EQ(read.value(), "{}");
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), writable_by_others());
        }
        // The mend the warning names reads it, ACL and all.
        ASSERT_EQ(::chmod(file.c_str(), mode_of(file) & ~mode_t{022}), 0);
        EXPECT_TRUE(read_own_file(file, kMaxOwnFileBytes, Writers::this_user));
    }
}

TEST_F(OwnFile, AFileOfAnotherUserIsRefusedWhenAsked) {
    const fs::path file = root_ / "theirs";
    write(file, "KELO_CONNECT_URL=http://127.0.0.1:1");
    ASSERT_TRUE(foreign::set_mode(file, 0644));
    if (!foreign::give_to_another_user(file)) GTEST_SKIP() << foreign::kNeedsRoot;
    const auto read = read_own_file(file, kMaxOwnFileBytes, Writers::this_user);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), owned_by_another_user());
    EXPECT_EQ(read.error().message(), "owned by another user");
    EXPECT_TRUE(read_own_file(file));
}

TEST_F(OwnFile, FoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const ScopedUmask umask(mask);
        const fs::path top = root_ / ("mask-" + std::to_string(mask));
        ASSERT_TRUE(create_private_folders(top / "kelo" / "debug"));
        EXPECT_EQ(mode_of(top), 0700u);
        EXPECT_EQ(mode_of(top / "kelo"), 0700u);
        EXPECT_EQ(mode_of(top / "kelo" / "debug"), 0700u);
        // Existing folders are left as they are.
        fs::permissions(top / "kelo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        ASSERT_TRUE(create_private_folders(top / "kelo" / "debug"));
        EXPECT_EQ(mode_of(top / "kelo"), 0750u);

        const fs::path settings = top / "kelo" / "settings.json";
        ASSERT_TRUE(replace_own_file(settings, "one"));
        EXPECT_EQ(mode_of(settings), 0600u);
        // A file a user left wider ends no wider than 0600 once rewritten.
        fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        ASSERT_TRUE(replace_own_file(settings, "two"));
        EXPECT_EQ(mode_of(settings), 0600u);
        EXPECT_EQ(content_of(settings), "two");

        const fs::path log = top / "kelo" / "debug" / "kelo.log.2026-01-01";
        auto fd = open_own_file_for_append(log, Links::refuse);
        ASSERT_TRUE(fd);
        ::close(*fd);
        EXPECT_EQ(mode_of(log), 0600u);
        fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
        fd = open_own_file_for_append(log, Links::refuse);
        ASSERT_TRUE(fd);
        ::close(*fd);
        EXPECT_EQ(mode_of(log), 0600u);
    }
    const ScopedUmask umask(0000);
    write(root_ / "file", "x");
    EXPECT_EQ(create_private_folders(root_ / "file" / "below").error(), std::error_code(ENOTDIR, std::system_category()));
}

// A folder on the way that is a link, or another user's, is not used: nothing is made past it,
// so another user's open folder at the end of a link never receives the program's files.
TEST_F(OwnFile, NoFolderIsMadeThroughALinkOrAnotherUsersFolder) {
    const ScopedUmask umask(0022);
    const fs::path theirs = root_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_TRUE(foreign::set_mode(theirs, 0777));
    const bool foreign_owner = foreign::give_to_another_user(theirs);
    struct Case {
        const char* name;
        void (*plant)(const fs::path& top, const fs::path& theirs);  // what stands at top/kelo/debug
        std::error_code refusal;
        bool needs_root;
    };
    const Case cases[] = {
        {"the_folder_a_link",
         [](const fs::path& top, const fs::path& to) {
             fs::create_directories(top / "kelo");
             fs::create_directory_symlink(to, top / "kelo" / "debug");
         },
         link_on_the_way(), false},
        {"a_link_on_the_way",
         [](const fs::path& top, const fs::path& to) {
             fs::create_directory(top);
             fs::create_directory_symlink(to, top / "kelo");
         },
         link_on_the_way(), false},
        {"a_link_to_a_folder_of_the_users_own",
         [](const fs::path& top, const fs::path& to) {
             fs::create_directories(to.parent_path() / "mine");
             fs::create_directory(top);
             fs::create_directory_symlink(to.parent_path() / "mine", top / "kelo");
         },
         link_on_the_way(), false},
        {"another_users_folder_on_the_way",
         [](const fs::path& top, const fs::path&) {
             fs::create_directories(top / "kelo");
             (void)foreign::give_to_another_user(top / "kelo");
         },
         another_users_folder_on_the_way(), true},
        {"another_users_folder_as_the_folder",
         [](const fs::path& top, const fs::path&) {
             fs::create_directories(top / "kelo" / "debug");
             (void)foreign::give_to_another_user(top / "kelo" / "debug");
         },
         another_users_folder_on_the_way(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        const fs::path top = root_ / c.name;
        c.plant(top, theirs);
        const auto made = create_private_folders(top / "kelo" / "debug" / "below");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.refusal);
        EXPECT_TRUE(fs::is_empty(theirs));
        EXPECT_FALSE(fs::exists(root_ / "mine" / "debug"));
    }
    EXPECT_EQ(link_on_the_way().message(), "a folder on the way is a symbolic link");
    EXPECT_EQ(another_users_folder_on_the_way().message(), "a folder on the way belongs to another user");
    if (!foreign_owner) GTEST_SKIP() << foreign::kNeedsRoot;
}

// Run as a user other than root, a link root made is the system's layout (/var/run → /run) and
// is followed to a folder of the user's; the user's own link is not.
TEST_F(OwnFile, ALinkRootMadeIsFollowedForAnotherUser) {
    const fs::path home = account_database::folder_for_the_test_user();
    const fs::path real = home / "real";
    fs::create_directory(real);
    ASSERT_EQ(::chown(real.c_str(), account_database::kTestUser, account_database::kTestGroup), 0);
    fs::create_directory_symlink(real, home / "roots_link");
    fs::create_directory_symlink(real, home / "users_link");
    ASSERT_EQ(::lchown((home / "users_link").c_str(), account_database::kTestUser, account_database::kTestGroup), 0);
    const account_database::Databases databases{"root:x:0:0::/root:/bin/sh\ndana:x:4242:4242::/:/bin/sh\n",
                                                "root:x:0:\ndana:x:4242:\n"};
    const auto ran = account_database::run(databases, [&] {
        if (!create_private_folders(home / "roots_link" / "kelo" / "debug")) return 1;
        if (!fs::is_directory(real / "kelo" / "debug")) return 2;
        const auto refused = create_private_folders(home / "users_link" / "kelo" / "other");
        if (refused || refused.error() != link_on_the_way()) return 3;
        return fs::exists(real / "kelo" / "other") ? 4 : 0;
    });
    std::error_code ec;
    fs::remove_all(home, ec);
    if (ran.skipped) GTEST_SKIP() << *ran.skipped;
    EXPECT_EQ(ran.exit_status, 0);
}

TEST_F(OwnFile, WritesNeverFollowALinkPlantedAtTheirName) {
    const fs::path target = root_ / "target";
    write(target, "untouched");

    // Replacing: the link itself is replaced by the new file.
    fs::create_symlink(target, root_ / "settings.json");
    ASSERT_TRUE(replace_own_file(root_ / "settings.json", "{}"));
    EXPECT_FALSE(fs::is_symlink(root_ / "settings.json"));
    EXPECT_EQ(content_of(root_ / "settings.json"), "{}");
    EXPECT_EQ(content_of(target), "untouched");

    // Appending with links refused: ELOOP, nothing written anywhere.
    fs::create_symlink(target, root_ / "kelo.log");
    const auto log = open_own_file_for_append(root_ / "kelo.log", Links::refuse);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), std::error_code(ELOOP, std::system_category()));
    EXPECT_EQ(content_of(target), "untouched");

    // Following links, only to a regular file; a FIFO is refused without waiting for a reader.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(open_own_file_for_append(root_ / "fifo", Links::follow).error(), not_a_regular_file());
    ASSERT_EQ(open_own_file_for_append(root_ / "fifo", Links::refuse).error(), not_a_regular_file());
    fs::create_symlink(target, root_ / "charts.jsonl");
    auto charts = open_own_file_for_append(root_ / "charts.jsonl", Links::follow, Access::read_write);
    ASSERT_TRUE(charts);
    char first = 0;
    EXPECT_EQ(::pread(*charts, &first, 1, 0), 1);
    EXPECT_EQ(first, 'u');
    ::close(*charts);
}

TEST_F(OwnFile, ReplacingLeavesNoTemporaryFileAndStartRemovesLeftovers) {
    const fs::path settings = root_ / "kelo-connect-settings.json";
    ASSERT_TRUE(replace_own_file(settings, "a"));
    ASSERT_TRUE(replace_own_file(settings, "b"));
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"kelo-connect-settings.json"}));

    // A failed rename (a folder in the file's place) leaves the folder and no temporary file.
    fs::create_directory(root_ / "taken");
    fs::create_directory(root_ / "taken" / "inside");
    EXPECT_FALSE(replace_own_file(root_ / "taken", "c"));
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"kelo-connect-settings.json", "taken"}));

    // What killed saves leave, in this version's form and the earlier one's; the rest stays.
    for (const char* name : {"kelo-connect-settings.json.tmp.a1B2c3", "kelo-connect-settings.json.4242.tmp",
                             "kelo-connect-settings.json.tmp.short", "kelo-connect-settings.json.x.tmp",
                             "other.json.tmp.a1B2c3", "kelo-connect-settings.json.bak"}) {
        write(root_ / name, "left");
    }
    fs::create_symlink(root_ / "kelo-connect-settings.json", root_ / "kelo-connect-settings.json.tmp.linkXX");
    fs::create_directory(root_ / "kelo-connect-settings.json.tmp.folder");
    remove_leftover_temporaries(settings);
    EXPECT_EQ(names_in(root_),
              (std::vector<std::string>{"kelo-connect-settings.json", "kelo-connect-settings.json.bak",
                                        "kelo-connect-settings.json.tmp.folder", "kelo-connect-settings.json.tmp.short",
                                        "kelo-connect-settings.json.x.tmp", "other.json.tmp.a1B2c3", "taken"}));
    EXPECT_EQ(content_of(settings), "b");
}

}  // namespace
}  // namespace kelo::support
