// One generic credential of the operating system's credential store, addressed by a service
// and an account, holding a text secret as its UTF-16 little-endian code units. Each failure
// carries the store's description of it, which callers put into their own error texts.
//
//   KELO_TRY(entry, CredentialEntry::open("app.kelo.desktop", "refresh_token"));
//   auto secret = entry.get_password();   // StoreError::Kind::no_entry when never stored
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace kelo::secure_store {

struct StoreError {
    enum class Kind {
        no_entry,           // the credential does not exist
        platform_failure,   // the system call failed
        no_storage_access,  // no logon session can hold credentials
        too_long,           // an attribute is over the platform's limit
        bad_name,           // the service or the account cannot name a credential
        bad_encoding,       // the stored secret is not UTF-16 text
    };
    Kind kind;
    std::string description;
};

// The platform's limit on a target name, in UTF-16 code units.
inline constexpr std::size_t kMaxTargetNameUnits = 32767;

class CredentialEntry {
public:
    // The entry for (service, account); its target name is "account.service". Fails when the
    // name is over the platform's limit or the service or account holds a NUL. Nothing is read
    // or written yet.
    static support::Result<CredentialEntry, StoreError> open(std::string_view service, std::string_view account);

    support::Result<std::string, StoreError> get_password() const;
    // Creates the credential or replaces the one there; the secret is stored as given.
    support::Result<void, StoreError> set_password(std::string_view password) const;
    // Whether the platform would take the secret: set_password's refusal of it (too long),
    // before anything is written.
    static support::Result<void, StoreError> check_password(std::string_view password);
    support::Result<void, StoreError> delete_credential() const;

private:
    CredentialEntry(std::u16string target_name, std::u16string user_name)
        : target_name_(std::move(target_name)), user_name_(std::move(user_name)) {}

    std::u16string target_name_;
    std::u16string user_name_;
};

}  // namespace kelo::secure_store
