// Credential Manager on Windows: generic credentials through CredReadW, CredWriteW and
// CredDeleteW.
#include <algorithm>

#include "platform/win32/backend.hpp"
#include "platform/win32/convert.hpp"

namespace kelo::platform::win32 {

using detail::last_error;
using detail::units;
using detail::wide;
using support::err;

// Looks one credential up by name and type and copies it out of the block the system allocates.
// The NUL check comes first because the call reads the name up to its first NUL: a name of "a",
// NUL, "b" would look up "a" instead.
support::Result<Credential, Error> Backend::cred_read(std::u16string_view target_name, CredentialType type) {
    if (holds_nul(target_name)) return err(Error::from_win32(win32_error::invalid_parameter));
    const std::wstring target = wide(target_name);
    PCREDENTIALW found = nullptr;
    if (!CredReadW(target.c_str(), static_cast<DWORD>(type), 0, &found)) return err(last_error());
    Credential credential;
    credential.type = static_cast<CredentialType>(found->Type);
    // Text fields the credential lacks come back as null pointers, which units turns into empty
    // strings.
    credential.target_name = units(found->TargetName);
    credential.user_name = units(found->UserName);
    credential.comment = units(found->Comment);
    credential.target_alias = units(found->TargetAlias);
    credential.persist = static_cast<CredentialPersist>(found->Persist);
    // The blob is counted bytes with no terminator, so its size alone bounds the copy; without one
    // the field stays empty.
    if (found->CredentialBlob && found->CredentialBlobSize > 0) {
        credential.blob.assign(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
    }
    // The texts and the blob all lie inside this one block, so it can go only after the last copy.
    CredFree(found);
    return credential;
}

support::Result<void, Error> Backend::cred_write(const Credential& credential) {
    // Our own limit: the system's headers here give a smaller one than the system keeps.
    if (credential.blob.size() > kMaxCredentialBlobBytes || holds_nul(credential)) {
        return err(Error::from_win32(win32_error::invalid_parameter));
    }
    // The record holds bare pointers into these copies, so they must stay alive and unchanged
    // until CredWriteW returns. They are copies because the record's fields point to writable
    // memory.
    std::wstring target = wide(credential.target_name);
    std::wstring user = wide(credential.user_name);
    std::wstring comment = wide(credential.comment);
    std::wstring alias = wide(credential.target_alias);
    std::vector<BYTE> blob(credential.blob.begin(), credential.blob.end());

    CREDENTIALW record{};
    record.Type = static_cast<DWORD>(credential.type);
    record.TargetName = target.data();
    // Empty optional fields are passed as null, which cred_read turns back into empty, so they
    // survive a round trip. The target name has no such case.
    record.UserName = user.empty() ? nullptr : user.data();
    record.Comment = comment.empty() ? nullptr : comment.data();
    record.TargetAlias = alias.empty() ? nullptr : alias.data();
    record.Persist = static_cast<DWORD>(credential.persist);
    // The narrowing cannot lose bits, since the size was checked against the limit above.
    record.CredentialBlobSize = static_cast<DWORD>(blob.size());
    record.CredentialBlob = blob.empty() ? nullptr : blob.data();
    if (!CredWriteW(&record, 0)) return err(last_error());
    return {};
}

support::Result<void, Error> Backend::cred_delete(std::u16string_view target_name, CredentialType type) {
    if (holds_nul(target_name)) return err(Error::from_win32(win32_error::invalid_parameter));
    const std::wstring target = wide(target_name);
    if (!CredDeleteW(target.c_str(), static_cast<DWORD>(type), 0)) return err(last_error());
    return {};
}

}  // namespace kelo::platform::win32
