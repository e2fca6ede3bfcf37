#include "secure_store/refresh_token.hpp"

#include <fmt/format.h>

#include "secure_store/credential_entry.hpp"
#include "support/secrets.hpp"
#include "support/text.hpp"

namespace kelo::secure_store {

using support::err;

namespace {

support::Result<CredentialEntry, std::string> open_entry(std::string_view service) {
    auto entry = CredentialEntry::open(service, kRefreshTokenAccount);
    if (!entry) return err(fmt::format("keyring entry: {}", entry.error().description));
    return std::move(entry).value();
}

bool is_blank(std::string_view text) { return support::trim_unicode_whitespace(text).empty(); }

}  // namespace

support::Result<void, std::string> store_refresh_token(std::string_view service, std::string_view token) {
    if (is_blank(token)) return err(std::string("refresh token is empty"));
    // One the store cannot take is refused before it is held: a value of megabytes would cost
    // the redaction that many times its size while the program runs.
    if (auto fits = CredentialEntry::check_password(token); !fits) {
        return err(fmt::format("failed to store refresh token: {}", fits.error().description));
    }
    // Given to the program, so taken out of every text a peer writes from now on.
    support::hold_secret(support::Secret::RefreshToken, token);
    KELO_TRY(entry, open_entry(service));
    auto stored = entry.set_password(token);
    if (!stored) return err(fmt::format("failed to store refresh token: {}", stored.error().description));
    return {};
}

support::Result<std::optional<std::string>, std::string> load_refresh_token(std::string_view service) {
    KELO_TRY(entry, open_entry(service));
    auto token = entry.get_password();
    if (!token) {
        if (token.error().kind == StoreError::Kind::no_entry) return std::optional<std::string>();
        return err(fmt::format("failed to load refresh token: {}", token.error().description));
    }
    if (is_blank(*token)) return std::optional<std::string>();
    support::hold_secret(support::Secret::RefreshToken, *token);
    return std::optional<std::string>(std::move(token).value());
}

support::Result<void, std::string> clear_refresh_token(std::string_view service) {
    KELO_TRY(entry, open_entry(service));
    auto cleared = entry.delete_credential();
    if (!cleared && cleared.error().kind != StoreError::Kind::no_entry) {
        return err(fmt::format("failed to clear refresh token: {}", cleared.error().description));
    }
    return {};
}

}  // namespace kelo::secure_store
