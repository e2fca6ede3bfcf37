// The account and group databases as the name service gives them: every entry of a number, and
// a walk of an unreadable database an error rather than an empty list.
#include "support/accounts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "support/account_database.hpp"

namespace kelo::support::accounts {
namespace {

constexpr const char* kWalkedAccounts =
    "root:x:0:0:root:/root:/bin/sh\ndana:x:4242:4242::/home/dana:/bin/sh\nmallory:x:4244:4242::/:/bin/sh\n";
constexpr const char* kWalkedGroups = "root:x:0:\ndana:x:4242:\nstaff:x:4242:eve,mallory\neve:x:4243:\n";

TEST(Accounts, AWalkFindsEveryEntryOfTheNumber) {
    // The check's exit status is the number of the first expectation that did not hold.
    const auto ran = account_database::run({kWalkedAccounts, kWalkedGroups}, [] {
        const auto dana = account_of(4242);
        if (!dana || dana->name != "dana" || dana->primary_gid != 4242) return 1;
        if (account_of(4999)) return 2;
        const auto groups = groups_with_gid(4242);
        if (!groups || groups->size() != 2) return 3;
        if ((*groups)[0].name != "dana" || !(*groups)[0].members.empty()) return 4;
        if ((*groups)[1].name != "staff" || (*groups)[1].members != std::vector<std::string>{"eve", "mallory"}) return 5;
        const auto primary = accounts_with_primary_group(4242);
        if (!primary || primary->size() != 2 || (*primary)[0].uid != 4242 || (*primary)[1].uid != 4244) return 6;
        if (!groups_with_gid(4999) || !groups_with_gid(4999)->empty()) return 7;
        return 0;
    });
    if (ran.skipped) GTEST_SKIP() << *ran.skipped;
    EXPECT_EQ(ran.exit_status, 0);
}

TEST(Accounts, AWalkOfADatabaseThatCannotBeReadFails) {
    struct Case {
        const char* name;
        account_database::Databases databases;
    };
    const Case cases[] = {
        {"unreadable", {kWalkedAccounts, kWalkedGroups, false, false}},
        {"empty", {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = account_database::run(c.databases, [] {
            if (accounts_with_primary_group(4242)) return 1;
            if (groups_with_gid(4242)) return 2;
            return account_of(4242) ? 3 : 0;
        });
        if (ran.skipped) GTEST_SKIP() << *ran.skipped;
        EXPECT_EQ(ran.exit_status, 0);
    }
}

// A source that may list nothing (or failed, or is not installed: glibc answers all alike) makes
// a walk an error before it starts; a look-up still answers.
TEST(Accounts, NoWalkWhereASourceMayListNothing) {
    account_database::Databases databases{kWalkedAccounts, kWalkedGroups};
    databases.nsswitch = "passwd: files ldap\ngroup: sss files\n";
    const auto ran = account_database::run(databases, [] {
        if (walks_list_every_entry()) return 1;
        const auto primary = accounts_with_primary_group(4242);
        if (primary || primary.error() != std::error_code(EOPNOTSUPP, std::system_category())) return 2;
        const auto groups = groups_with_gid(4242);
        if (groups || groups.error() != std::error_code(EOPNOTSUPP, std::system_category())) return 3;
        return account_of(4242) ? 0 : 4;
    });
    if (ran.skipped) GTEST_SKIP() << *ran.skipped;
    EXPECT_EQ(ran.exit_status, 0);
}

}  // namespace
}  // namespace kelo::support::accounts
