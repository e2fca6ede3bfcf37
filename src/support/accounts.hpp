// The system's account and group databases, read as login reads them: through the name service
// switch, so that every source nsswitch.conf names (the files, systemd, a directory service that
// lists its entries) counts, not /etc/passwd and /etc/group alone.
//
//   const auto owner = support::accounts::account_of(uid);              // one look-up
//   KELO_TRY(entries, support::accounts::groups_with_gid(gid));         // every entry, walked
//   KELO_TRY(accounts, support::accounts::accounts_with_primary_group(gid));
//
// A walk reads the whole database, since a group number may stand in more than one entry
// (`groupadd -o`) and a look-up by number finds only the first. A walk that cannot be finished
// is an error, never a shorter list: a caller that decides whom to trust from it must not take
// an unreadable database for an empty one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/result.hpp"

namespace kelo::support::accounts {

// The most one entry of the account or group database may take: a group listing thousands of
// members still fits. An entry past it ends a walk with EOVERFLOW.
inline constexpr std::size_t kMaxAccountEntryBytes = 1024 * 1024;

struct Account {
    uid_t uid = 0;
    gid_t primary_gid = 0;
    std::string name;
};

struct Group {
    gid_t gid = 0;
    std::string name;
    std::vector<std::string> members;  // its members besides those whose primary group it is
};

// The account of the user id (getpwuid_r); none when the database names no such user or cannot
// be read.
std::optional<Account> account_of(uid_t uid);

// Every account whose primary group is `gid`, from a walk of the whole account database. Fails
// when a source fails during the walk, an entry is past kMaxAccountEntryBytes, or the walk meets
// no account at all (no system has none: the database could not be read).
Result<std::vector<Account>, std::error_code> accounts_with_primary_group(gid_t gid);

// Every entry of the group database with the number `gid`, from a walk of the whole database;
// fails as accounts_with_primary_group does.
Result<std::vector<Group>, std::error_code> groups_with_gid(gid_t gid);

}  // namespace kelo::support::accounts
