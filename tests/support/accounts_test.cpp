// An account as the name service gives it, and none where the database names no such user or
// cannot be read.
#include "support/accounts.hpp"

#include <gtest/gtest.h>

#include "support/account_database.hpp"

namespace kelo::support::accounts {
namespace {

constexpr const char* kAccounts = "root:x:0:0:root:/root:/bin/sh\ndana:x:4242:4242::/home/dana:/bin/sh\n";
constexpr const char* kGroups = "root:x:0:\ndana:x:4242:\n";

TEST(Accounts, AnAccountIsFoundByItsNumber) {
    struct Case {
        const char* name;
        account_database::Databases databases;
        bool found;
    };
    const Case cases[] = {
        {"listed", {kAccounts, kGroups}, true},
        {"unreadable", {kAccounts, kGroups, false, true}, false},
        {"empty", {"", kGroups}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check's exit status is the number of the first expectation that did not hold.
        const auto ran = account_database::run(c.databases, [&] {
            const auto dana = account_of(4242);
            if (dana.has_value() != c.found) return 1;
            if (dana && (dana->uid != 4242 || dana->name != "dana")) return 2;
            return account_of(4999) ? 3 : 0;
        });
        if (ran.skipped) GTEST_SKIP() << *ran.skipped;
        EXPECT_EQ(ran.exit_status, 0);
    }
}

}  // namespace
}  // namespace kelo::support::accounts
