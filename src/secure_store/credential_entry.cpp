/*
 * Addresses one credential by a target name built from service and account, and writes, reads or
 * deletes a text secret under it through platform::api(). open checks and converts the names once,
 * and the other calls reuse the UTF-16 strings it stored. A secret arrives as UTF-8 and is written
 * as UTF-16 bytes; on the way back it must prove to be well-formed UTF-16 before it is returned as
 * UTF-8. Platform errors go through from_platform, which chooses the kind that callers branch on.
 */
#include "secure_store/credential_entry.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/api.hpp"
#include "platform/error_text.hpp"
#include "support/utf.hpp"

namespace kelo::secure_store {

using support::err;

namespace {

StoreError too_long(std::string_view attribute, std::size_t limit) {
    return {StoreError::Kind::too_long,
            fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

// Windows takes a target name NUL-terminated, so "k\0x" and "k\0y" would name one credential.
StoreError bad_name(std::string_view attribute) {
    return {StoreError::Kind::bad_name, fmt::format("Attribute '{}' is invalid: it contains a NUL character", attribute)};
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

StoreError bad_encoding() { return {StoreError::Kind::bad_encoding, "Data is not UTF-8 encoded"}; }

// What a failed Credential Manager call means for the entry. A missing credential is only
// reported as such by the calls that look one up.
StoreError from_platform(platform::Error error, bool lookup) {
    // With lookup false, as set_password passes it, not_found falls through to platform_failure,
    // so a caller that accepts no_entry cannot take a failed write for an absent credential.
    if (lookup && error.is_win32(platform::win32_error::not_found)) {
        return {StoreError::Kind::no_entry, "No matching entry found in secure storage"};
    }
    if (error.is_win32(platform::win32_error::no_such_logon_session)) {
        return {StoreError::Kind::no_storage_access,
                fmt::format("Couldn't access platform secure storage: {}", platform::error_text(error))};
    }
    return {StoreError::Kind::platform_failure,
            fmt::format("Platform secure storage failure: {}", platform::error_text(error))};
}

std::vector<std::uint8_t> little_endian_bytes(std::u16string_view units) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        // The low byte goes first, so 0x20AC becomes AC 20. text_of joins the bytes in the same
        // order, and the two must change together.
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFFu));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The secret as text: whole UTF-16 little-endian code units with every surrogate paired.
support::Result<std::string, StoreError> text_of(const std::vector<std::uint8_t>& blob) {
    // Refusing an odd byte count here also keeps blob[i + 1] in the loop below within bounds.
    if (blob.size() % 2 != 0) return err(bad_encoding());
    std::u16string units;
    units.reserve(blob.size() / 2);
    for (std::size_t i = 0; i < blob.size(); i += 2) {
        units.push_back(static_cast<char16_t>(blob[i] | (blob[i + 1] << 8)));
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A proper pair is stepped over whole, so its low half is not judged alone: D83D DE00
        // passes, while DE00 D83D or a final D83D is refused.
        if (is_high_surrogate(units[i]) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
            ++i;
        } else if (is_high_surrogate(units[i]) || is_low_surrogate(units[i])) {
            return err(bad_encoding());
        }
    }
    return support::utf16_to_utf8(units);
}

}  // namespace

support::Result<CredentialEntry, StoreError> CredentialEntry::open(std::string_view service, std::string_view account) {
    if (holds_nul(service)) return err(bad_name("service"));
    if (holds_nul(account)) return err(bad_name("account"));
    // The limit counts UTF-16 units, so the name is joined and converted before it is measured.
    std::u16string target_name = support::utf8_to_utf16(fmt::format("{}.{}", account, service));
    if (target_name.size() > kMaxTargetNameUnits) return err(too_long("target", kMaxTargetNameUnits));
    return CredentialEntry(std::move(target_name), support::utf8_to_utf16(account));
}

support::Result<std::string, StoreError> CredentialEntry::get_password() const {
    auto credential = platform::api().cred_read(target_name_, platform::CredentialType::generic);
    if (!credential) return err(from_platform(credential.error(), /*lookup=*/true));
    return text_of(credential->blob);
}

support::Result<void, StoreError> CredentialEntry::check_password(std::string_view password) {
    // Each unit takes two bytes of the blob, and a character outside the basic plane takes two
    // units, so it counts as four bytes. A secret of exactly the limit passes.
    if (support::utf16_length(password) * 2 > platform::kMaxCredentialBlobBytes) {
        return err(too_long("password encoded as UTF-16", platform::kMaxCredentialBlobBytes));
    }
    return {};
}

support::Result<void, StoreError> CredentialEntry::set_password(std::string_view password) const {
    // Checked before the blob is built, so an oversized secret is reported as too_long and not as
    // a platform failure.
    if (auto fits = check_password(password); !fits) return err(std::move(fits).error());
    const std::u16string units = support::utf8_to_utf16(password);
    platform::Credential credential;
    credential.type = platform::CredentialType::generic;
    credential.target_name = target_name_;
    credential.user_name = user_name_;
    credential.persist = platform::CredentialPersist::enterprise;
    credential.blob = little_endian_bytes(units);
    auto written = platform::api().cred_write(credential);
    if (!written) return err(from_platform(written.error(), /*lookup=*/false));
    return {};
}

support::Result<void, StoreError> CredentialEntry::delete_credential() const {
    auto deleted = platform::api().cred_delete(target_name_, platform::CredentialType::generic);
    // clear_refresh_token relies on a missing credential arriving as no_entry to count it as
    // removed.
    if (!deleted) return err(from_platform(deleted.error(), /*lookup=*/true));
    return {};
}

}  // namespace kelo::secure_store
