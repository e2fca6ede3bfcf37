// The system's account and group databases, read as login reads them: through the name service
// switch, so that every source nsswitch.conf names (the files, systemd's user records) counts,
// not /etc/passwd and /etc/group alone.
//
//   if (!support::accounts::walks_list_every_entry()) return false;    // before any walk
//   const auto owner = support::accounts::account_of(uid);              // one look-up
//   KELO_TRY(entries, support::accounts::groups_with_gid(gid));         // every entry, walked
//   KELO_TRY(accounts, support::accounts::accounts_with_primary_group(gid));
//
// A walk reads the whole database, since a group number may stand in more than one entry
// (`groupadd -o`) and a look-up by number finds only the first. A walk that cannot be finished
// is an error, never a shorter list: a caller that decides whom to trust from it must not take
// an unreadable database for an empty one. Nor can a walk tell a source that lists nothing (a
// directory service with enumeration off, its default) or one that failed from the end of the
// database, since glibc answers all three alike: so a database is walked only where every source
// its line of nsswitch.conf names lists its entries (name_service_switch::kListingSources).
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

// Whether the passwd and group lines of nsswitch.conf (read again at each call, as glibc reads it
// again when it has changed) name only sources whose walk lists every entry; false where the file
// exists but cannot be read. It reads the file alone, so a slow directory service never delays it.
bool walks_list_every_entry();

// Every account whose primary group is `gid`, from a walk of the whole account database. Fails
// with EOPNOTSUPP, before walking, when the database's sources do not all list their entries
// (see walks_list_every_entry); and when a source fails during the walk, an entry is past
// kMaxAccountEntryBytes, or the walk meets no account at all (no system has none: the database
// could not be read).
Result<std::vector<Account>, std::error_code> accounts_with_primary_group(gid_t gid);

// Every entry of the group database with the number `gid`, from a walk of the whole database;
// fails as accounts_with_primary_group does.
Result<std::vector<Group>, std::error_code> groups_with_gid(gid_t gid);

}  // namespace kelo::support::accounts
