/*
 * Looks up a user id with getpwuid_r, enlarging the text buffer until the entry fits, and copies
 * the result out before that buffer is freed.
 */
#include "support/accounts.hpp"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace kelo::support::accounts {

std::optional<Account> account_of(uid_t uid) {
    struct ::passwd entry {};
    std::vector<char> buffer(1024);
    for (;;) {
        struct ::passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // Doubling from 1024 bytes reaches the limit exactly, after ten steps.
        if (error == ERANGE && buffer.size() < kMaxAccountEntryBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return Account{entry.pw_uid, entry.pw_name != nullptr ? entry.pw_name : ""};
    }
}

}  // namespace kelo::support::accounts
