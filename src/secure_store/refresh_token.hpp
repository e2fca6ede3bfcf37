// The operator's sign-in refresh token, kept for the web interface in the operating system's
// credential store: one generic credential per user account, service = the application
// identifier, account "refresh_token". The token is opaque: it is stored exactly as given,
// never used here, and never written to a log line or an error text. A token stored or loaded
// is held as a secret (support::hold_secret): no text a peer writes carries it back out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kelo::secure_store {

inline constexpr std::string_view kRefreshTokenAccount = "refresh_token";

// Creates or replaces the credential. A token that is blank once trimmed is refused with
// "refresh token is empty" and the store is not touched.
support::Result<void, std::string> store_refresh_token(std::string_view service, std::string_view token);

// The stored token exactly as stored; nothing when there is no credential or its text is blank.
support::Result<std::optional<std::string>, std::string> load_refresh_token(std::string_view service);

// Removes the credential; a missing one counts as removed.
support::Result<void, std::string> clear_refresh_token(std::string_view service);

}  // namespace kelo::secure_store
