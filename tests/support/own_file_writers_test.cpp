// Group write on the files that steer the program, against real ACLs and an account database of
// the test's own: a file its group may write is read only where nobody but its owner can hold
// that group and nothing but the mode lets anyone write it.
#include "support/own_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/account_database.hpp"

namespace kelo::support {
namespace {

namespace fs = std::filesystem;

// dana (the test's user) has a group of her own; eve is another user of the machine.
constexpr const char* kDanasAccounts =
    "root:x:0:0:root:/root:/bin/sh\ndana:x:4242:4242::/home/dana:/bin/sh\neve:x:4243:4243::/home/eve:/bin/sh\n";
constexpr const char* kDanasGroups = "root:x:0:\ndana:x:4242:\neve:x:4243:\n";
constexpr const char* kSetfacl = "/usr/bin/setfacl";

// What a check in the child reports by its exit status.
enum Verdict : int {
    kRead = 0,
    kRefusedForItsWriters = 1,
    kOtherError = 2,
    kSetUpFailed = 3,
    // The same file without group write was refused too: the row shows nothing about group write.
    kRefusedWithoutGroupWrite = 4,
};

// dana's file in `folder`, made 0664 (her umask of 002), after `acl` has had its say; read with
// Writers::this_user, then once more with the group's write taken away, which must be read.
int verdict_on_a_file_made_in(const fs::path& folder, const std::vector<std::string>& folder_acl,
                              const std::vector<std::string>& file_acl) {
    const auto setfacl = [](std::vector<std::string> args, const fs::path& path) {
        args.insert(args.begin(), kSetfacl);
        args.push_back(path.string());
        return account_database::run_program(args) == 0;
    };
    if (!folder_acl.empty() && !setfacl(folder_acl, folder)) return kSetUpFailed;
    const fs::path file = folder / ".env";
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, "KELO_CONNECT_URL=http://127.0.0.1:1", 35) != 35 || ::close(fd) != 0) return kSetUpFailed;
    // A default ACL on the folder, not the umask, decides the new file's mode: 0664 either way.
    struct ::stat status {};
    if (::stat(file.c_str(), &status) != 0 || (status.st_mode & 0777) != 0664) return kSetUpFailed;
    if (!file_acl.empty() && !setfacl(file_acl, file)) return kSetUpFailed;

    const auto read = read_own_file(file, kMaxOwnFileBytes, Writers::this_user);
    const int verdict = read ? kRead : read.error() == writable_by_others() ? kRefusedForItsWriters : kOtherError;
    if (::chmod(file.c_str(), 0644) != 0) return kSetUpFailed;
    if (!read_own_file(file, kMaxOwnFileBytes, Writers::this_user)) return kRefusedWithoutGroupWrite;
    return verdict;
}

class GroupWrite : public ::testing::Test {
protected:
    void SetUp() override { folder_ = account_database::folder_for_the_test_user(); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    fs::path folder_;
};

// Every holder of the group counts, in every entry with its number and as anyone's primary
// group, and a database that cannot be read trusts no group.
TEST_F(GroupWrite, OnlyWhereTheDatabasesShowNobodyButTheOwnerHoldsTheGroup) {
    struct Case {
        const char* name;
        account_database::Databases databases;
        int verdict;
    };
    const std::string accounts = kDanasAccounts, groups = kDanasGroups;
    const Case cases[] = {
        {"a_group_of_her_own", {accounts, groups}, kRead},
        // groupadd -o -g 4242 staff; usermod -aG staff eve: a look-up by number finds dana's only.
        {"a_second_entry_with_the_number_that_eve_is_in", {accounts, groups + "staff:x:4242:eve\n"}, kRefusedForItsWriters},
        {"a_second_entry_with_the_number_and_no_member", {accounts, groups + "staff:x:4242:\n"}, kRead},
        {"eve_in_her_group", {accounts, "root:x:0:\ndana:x:4242:eve\neve:x:4243:\n"}, kRefusedForItsWriters},
        {"another_account_with_it_as_primary_group", {accounts + "mallory:x:4244:4242::/:/bin/sh\n", groups}, kRefusedForItsWriters},
        {"the_group_list_unreadable", {accounts, groups, true, false}, kRefusedForItsWriters},
        {"the_account_list_unreadable", {accounts, groups, false, true}, kRefusedForItsWriters},
        {"an_empty_group_list", {accounts, ""}, kRefusedForItsWriters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folder_ / c.name;
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), account_database::kTestUser, account_database::kTestGroup), 0);
        const auto ran = account_database::run(c.databases, [&] { return verdict_on_a_file_made_in(folder, {}, {}); });
        if (ran.skipped) GTEST_SKIP() << *ran.skipped;
        EXPECT_EQ(ran.exit_status, c.verdict);
    }
}

// A walk lists what every source of the database lists: where nsswitch.conf names a source
// that lists nothing (a directory service, as ldap and sss are with enumeration off), or one the
// C library cannot load (it passes over it), another user of that source may hold the group
// unseen. The rows above ran with the machine's own nsswitch.conf ("files systemd" on Debian).
TEST_F(GroupWrite, OnlyWhereEverySourceOfTheDatabasesListsItsEntries) {
    struct Case {
        const char* name;
        std::string nsswitch;
        bool readable;
        int verdict;
    };
    const Case cases[] = {
        {"files_and_systemd", "passwd: files systemd\ngroup: files systemd\n", true, kRead},
        {"every_listing_source_with_actions",
         "passwd:\tfiles [NOTFOUND=continue] compat systemd extrausers\ngroup files [!UNAVAIL=return] systemd\n", true, kRead},
        {"no_line_for_either_database", "# passwd: ldap\nhosts: files dns\n", true, kRead},
        {"a_directory_service_after_the_files", "passwd: files ldap\ngroup: files ldap\n", true, kRefusedForItsWriters},
        {"a_directory_service_before_the_files", "passwd: sss files\ngroup: files\n", true, kRefusedForItsWriters},
        {"a_directory_service_for_the_groups_alone", "passwd: files\ngroup: files winbind\n", true, kRefusedForItsWriters},
        {"a_later_line_that_replaces_the_first", "passwd: files\ngroup: files\npasswd: files ldap\n", true,
         kRefusedForItsWriters},
        {"a_hash_inside_a_line_is_no_comment", "passwd: files # ldap\ngroup: files\n", true, kRefusedForItsWriters},
        {"a_criterion_the_c_library_cannot_read", "passwd: files [NOTFOUND=skip]\ngroup: files\n", true, kRefusedForItsWriters},
        {"unreadable", "passwd: files\ngroup: files\n", false, kRefusedForItsWriters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folder_ / c.name;
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), account_database::kTestUser, account_database::kTestGroup), 0);
        account_database::Databases databases{kDanasAccounts, kDanasGroups};
        databases.nsswitch = c.nsswitch;
        databases.nsswitch_readable = c.readable;
        const auto ran = account_database::run(databases, [&] { return verdict_on_a_file_made_in(folder, {}, {}); });
        if (ran.skipped) GTEST_SKIP() << *ran.skipped;
        EXPECT_EQ(ran.exit_status, c.verdict);
    }
}

// In her own group, a file whose ACL names anyone else is refused while its mask (the mode's
// group bits) grants write, whatever the entries say; with the mask without write, nobody but
// her can write it and it is read.
TEST_F(GroupWrite, NotWhereAnAclNamesAnotherUserOrGroup) {
    if (!fs::exists(kSetfacl)) GTEST_SKIP() << "setfacl (Debian's acl package) is not installed";
    struct Case {
        const char* name;
        std::vector<std::string> folder_acl, file_acl;
        int verdict;
    };
    const Case cases[] = {
        {"no_acl", {}, {}, kRead},
        {"a_minimal_acl", {}, {"--set", "u::rw,g::rw,o::r"}, kRead},
        {"a_named_user_entry", {}, {"-m", "u:eve:rw"}, kRefusedForItsWriters},
        {"a_named_group_entry", {}, {"-m", "g:eve:rw"}, kRefusedForItsWriters},
        {"a_default_acl_on_the_folder", {"-d", "-m", "u:eve:rw"}, {}, kRefusedForItsWriters},
        {"a_named_entry_that_may_only_read", {}, {"-m", "u:eve:r"}, kRefusedForItsWriters},
        {"a_named_entry_under_a_mask_without_write", {}, {"-m", "u:eve:rw,m::r"}, kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folder_ / c.name;
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), account_database::kTestUser, account_database::kTestGroup), 0);
        const auto ran = account_database::run({kDanasAccounts, kDanasGroups},
                                               [&] { return verdict_on_a_file_made_in(folder, c.folder_acl, c.file_acl); });
        if (ran.skipped) GTEST_SKIP() << *ran.skipped;
        EXPECT_EQ(ran.exit_status, c.verdict);
    }
}

}  // namespace
}  // namespace kelo::support
