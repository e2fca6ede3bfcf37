#include "support/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/name_service_switch.hpp"

namespace kelo::support::accounts {

namespace {

// The C library keeps one position per database for the whole process (setpwent, getpwent_r):
// two walks at once would each see part of it. The program walks only here.
std::mutex walk_guard;

// Whether a walk of the database lists every entry a look-up may find.
bool database_is_listed_whole(std::string_view database) {
    const auto sources = name_service_switch::sources_of(database);
    return sources && name_service_switch::every_source_lists_its_entries(*sources);
}

// Runs a reentrant look-up of the account or group database (getpwuid_r, getpwent_r,
// getgrent_r) with a buffer that grows while the entry does not fit: 0 with an entry, ENOENT
// without one, else why it failed.
template <typename Entry, typename Lookup>
int look_up_entry(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    if (buffer.empty()) buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            if (buffer.size() >= kMaxAccountEntryBytes) return EOVERFLOW;
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) return error;
        return found != nullptr ? 0 : ENOENT;
    }
}

// Walks one database from its start, handing every entry to `take`. The end of the walk is
// ENOENT; anything else is a source that failed, and the walk is not finished.
template <typename Entry, typename Next, typename Take>
Result<void, std::error_code> walk_database(std::string_view database, void (*rewind)(), void (*finish)(), Next next,
                                            Take take) {
    if (!database_is_listed_whole(database)) return err(std::error_code(EOPNOTSUPP, std::system_category()));
    const std::lock_guard lock(walk_guard);
    rewind();
    std::vector<char> buffer;
    Entry entry{};
    std::size_t met = 0;
    int ended = 0;
    while ((ended = look_up_entry(entry, buffer, next)) == 0) {
        ++met;
        take(entry);
    }
    finish();
    if (ended != ENOENT) return err(std::error_code(ended, std::system_category()));
    // The name service answers an unreadable file as an empty one.
    if (met == 0) return err(std::error_code(ENOENT, std::system_category()));
    return {};
}

Account account_from(const struct ::passwd& entry) {
    return {entry.pw_uid, entry.pw_gid, entry.pw_name != nullptr ? entry.pw_name : ""};
}

}  // namespace

bool walks_list_every_entry() { return database_is_listed_whole("passwd") && database_is_listed_whole("group"); }

std::optional<Account> account_of(uid_t uid) {
    struct ::passwd entry {};
    std::vector<char> buffer;
    const int found = look_up_entry(entry, buffer, [uid](struct ::passwd* e, char* b, std::size_t n, struct ::passwd** f) {
        return ::getpwuid_r(uid, e, b, n, f);
    });
    if (found != 0) return std::nullopt;
    return account_from(entry);
}

Result<std::vector<Account>, std::error_code> accounts_with_primary_group(gid_t gid) {
    std::vector<Account> accounts;
    auto walked = walk_database<struct ::passwd>(
        "passwd", ::setpwent, ::endpwent,
        [](struct ::passwd* e, char* b, std::size_t n, struct ::passwd** f) { return ::getpwent_r(e, b, n, f); },
        [&](const struct ::passwd& entry) {
            if (entry.pw_gid == gid) accounts.push_back(account_from(entry));
        });
    if (!walked) return err(walked.error());
    return accounts;
}

Result<std::vector<Group>, std::error_code> groups_with_gid(gid_t gid) {
    std::vector<Group> groups;
    auto walked = walk_database<struct ::group>(
        "group", ::setgrent, ::endgrent,
        [](struct ::group* e, char* b, std::size_t n, struct ::group** f) { return ::getgrent_r(e, b, n, f); },
        [&](const struct ::group& entry) {
            if (entry.gr_gid != gid) return;
            Group group{entry.gr_gid, entry.gr_name != nullptr ? entry.gr_name : "", {}};
            for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
                group.members.emplace_back(*member);
            }
            groups.push_back(std::move(group));
        });
    if (!walked) return err(walked.error());
    return groups;
}

}  // namespace kelo::support::accounts
