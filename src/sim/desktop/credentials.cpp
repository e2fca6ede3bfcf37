// The simulated Credential Manager: generic credentials, target names compared without regard
// to case, with a failure switch per call; kept across restarts when the desktop has a state
// folder (kept_state.cpp).
#include <utility>

#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

using detail::lower_units;
using support::err;

namespace {

// The enum's order is the slot order in credential_failures: read 0, write 1, remove 2.
std::size_t index_of(CredentialCall call) { return static_cast<std::size_t>(call); }

}  // namespace

support::Result<Credential, Error> Desktop::cred_read(std::u16string_view target_name, CredentialType type) {
    auto lock = state_->lock();
    // The failure switch is consulted first, so it wins over the name check and over whether the
    // credential exists.
    if (const auto& failure = state_->credential_failures[index_of(CredentialCall::read)]) {
        return err(Error::from_win32(*failure));
    }
    if (platform::holds_nul(target_name)) return err(Error::from_win32(win32_error::invalid_parameter));
    auto it = state_->credentials.find(lower_units(target_name));
    // A credential of another type under this name is reported as not found.
    if (it == state_->credentials.end() || it->second.type != type) return err(Error::from_win32(win32_error::not_found));
    return it->second;
}

support::Result<void, Error> Desktop::cred_write(const Credential& credential) {
    auto lock = state_->lock();
    if (const auto& failure = state_->credential_failures[index_of(CredentialCall::write)]) {
        return err(Error::from_win32(*failure));
    }
    // An empty blob and one of exactly the limit both pass.
    if (credential.target_name.empty() || credential.blob.size() > kMaxCredentialBlobBytes ||
        platform::holds_nul(credential)) {
        return err(Error::from_win32(win32_error::invalid_parameter));
    }
    // The change is made on a copy and saved before the copy becomes the live map. If saving
    // fails, the early return leaves the old credentials in place, so memory never runs ahead of
    // the file.
    auto next = state_->credentials;
    // Only the key is lowered; the value keeps the spelling it was written with. The type is not
    // part of the key, so a write replaces a credential of another type too.
    next[lower_units(credential.target_name)] = credential;
    KELO_TRY_VOID(state_->keep_credentials(next));
    state_->credentials = std::move(next);
    return {};
}

support::Result<void, Error> Desktop::cred_delete(std::u16string_view target_name, CredentialType type) {
    auto lock = state_->lock();
    if (const auto& failure = state_->credential_failures[index_of(CredentialCall::remove)]) {
        return err(Error::from_win32(*failure));
    }
    if (platform::holds_nul(target_name)) return err(Error::from_win32(win32_error::invalid_parameter));
    auto it = state_->credentials.find(lower_units(target_name));
    if (it == state_->credentials.end() || it->second.type != type) return err(Error::from_win32(win32_error::not_found));
    auto next = state_->credentials;
    // The iterator belongs to the live map, not to the copy, so the copy is erased by key.
    next.erase(it->first);
    KELO_TRY_VOID(state_->keep_credentials(next));
    state_->credentials = std::move(next);
    return {};
}

// A set code stays in force for repeated calls until it is replaced; credential and put_credential
// do not consult it.
void Desktop::fail_credentials(CredentialCall call, std::optional<std::uint32_t> win32_code) {
    auto lock = state_->lock();
    state_->credential_failures[index_of(call)] = win32_code;
}

// Ignores type and failure switches, so the store can be inspected while reads are set to fail.
// The result is a copy and stays valid once the lock is released.
std::optional<Credential> Desktop::credential(std::u16string_view target_name) const {
    auto lock = state_->lock();
    auto it = state_->credentials.find(lower_units(target_name));
    if (it == state_->credentials.end()) return std::nullopt;
    return it->second;
}

void Desktop::put_credential(Credential credential) {
    auto lock = state_->lock();
    auto next = state_->credentials;
    // std::move is only a cast here; the key is built from target_name before the assignment moves
    // the credential.
    next[lower_units(credential.target_name)] = std::move(credential);
    if (state_->keep_credentials(next)) state_->credentials = std::move(next);
}

}  // namespace kelo::sim::desktop
