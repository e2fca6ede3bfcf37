// Credential Manager: CredReadW, CredWriteW and CredDeleteW of generic credentials. Failures
// carry the Win32 error (GetLastError): win32_error::not_found for a missing credential,
// win32_error::no_such_logon_session when no logon session can hold credentials, others for
// the remaining system failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"
#include "support/result.hpp"

namespace kelo::platform {

enum class CredentialType : std::uint32_t { generic = 1 };
enum class CredentialPersist : std::uint32_t { session = 1, local_machine = 2, enterprise = 3 };

// The largest secret blob CredWriteW accepts (CRED_MAX_CREDENTIAL_BLOB_SIZE).
inline constexpr std::size_t kMaxCredentialBlobBytes = 5 * 512;

// CREDENTIALW, as far as the program uses it.
struct Credential {
    CredentialType type = CredentialType::generic;
    std::u16string target_name{};
    std::u16string user_name{};
    std::u16string comment{};
    std::u16string target_alias{};
    CredentialPersist persist = CredentialPersist::enterprise;
    std::vector<std::uint8_t> blob{};  // the secret
    friend bool operator==(const Credential&, const Credential&) = default;
};

// Windows reads a credential's texts up to their first NUL, so a text that holds one would name
// (or be stored as) a shorter one: both backends refuse it with win32_error::invalid_parameter.
inline bool holds_nul(std::u16string_view text) { return text.find(u'\0') != std::u16string_view::npos; }
inline bool holds_nul(const Credential& credential) {
    return holds_nul(credential.target_name) || holds_nul(credential.user_name) || holds_nul(credential.comment) ||
           holds_nul(credential.target_alias);
}

class CredentialApi {
public:
    virtual ~CredentialApi() = default;

    virtual support::Result<Credential, Error> cred_read(std::u16string_view target_name, CredentialType type) = 0;
    // Creates the credential or replaces the one with the same target name and type.
    virtual support::Result<void, Error> cred_write(const Credential& credential) = 0;
    virtual support::Result<void, Error> cred_delete(std::u16string_view target_name, CredentialType type) = 0;
};

}  // namespace kelo::platform
