// The system's account database, read through the name service, so that every source
// nsswitch.conf names (the files, systemd's user records, a directory service) answers.
//
//   const auto account = support::accounts::account_of(uid);   // "uid 4242 (mallory)"
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kelo::support::accounts {

// The most one entry of the account database may take; a larger one is taken for none.
inline constexpr std::size_t kMaxAccountEntryBytes = 1024 * 1024;

struct Account {
    uid_t uid = 0;
    std::string name;
};

// The account of the user id (getpwuid_r); none when the database names no such user or cannot
// be read.
std::optional<Account> account_of(uid_t uid);

}  // namespace kelo::support::accounts
