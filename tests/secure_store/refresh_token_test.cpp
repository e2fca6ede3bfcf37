// The refresh-token store over the simulated credential store: what is written, what comes
// back, blank and over-long tokens, names with a NUL, and every failure kind's text.
#include "secure_store/refresh_token.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "secure_store/credential_entry.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "support/secrets.hpp"
#include "support/utf.hpp"

namespace kelo::secure_store {
namespace {

using sim::desktop::CredentialCall;
using sim::desktop::ScopedDesktop;

constexpr std::string_view kService = "app.kelo.test";
// The target name is the account, a dot and the service, so this must change together with
// kService.
constexpr std::u16string_view kTarget = u"refresh_token.app.kelo.test";

// Splits each unit into its low byte, then its high one, as the blob holds them: 'r' becomes 0x72
// 0x00. No terminator is added, so the size is twice the number of units.
std::vector<std::uint8_t> utf16le(std::u16string_view units) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Keeps a failed load apart from an empty one: both return nullopt, but the failed one also fails
// the test. EXPECT is needed here, since ASSERT returns without a value and would not compile in
// this function.
std::optional<std::string> loaded() {
    auto token = load_refresh_token(kService);
    EXPECT_TRUE(token) << token.error();
    return token ? *token : std::nullopt;
}

// GoogleTest builds a new fixture object for each test, so every test here starts with its own
// desktop. Where a test makes a local ScopedDesktop as well, the store calls reach that inner one
// until it goes out of scope.
class RefreshToken : public ::testing::Test {
protected:
    ScopedDesktop sim_;
};

TEST_F(RefreshToken, StoresTheTokenUntrimmedAsOneEnterpriseGenericCredential) {
    ASSERT_TRUE(store_refresh_token(kService, "rt-1 "));
    const auto credential = sim_->credential(kTarget);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->type, platform::CredentialType::generic);
    EXPECT_EQ(credential->target_name, kTarget);
    EXPECT_EQ(credential->user_name, u"refresh_token");
    EXPECT_EQ(credential->persist, platform::CredentialPersist::enterprise);
    EXPECT_EQ(credential->blob, utf16le(u"rt-1 "));  // no terminator
    EXPECT_EQ(loaded(), "rt-1 ");

    // This replaces the first token under the same target. It mixes a leading tab, a character of
    // one UTF-16 unit and one that needs a surrogate pair, so both trimming and a faulty
    // conversion would show.
    ASSERT_TRUE(store_refresh_token(kService, "\tr\u00e9-2\U0001F600"));
    EXPECT_EQ(loaded(), "\tr\u00e9-2\U0001F600");
}

TEST_F(RefreshToken, BlankTokenIsRefusedWithoutTouchingTheStore) {
    ASSERT_TRUE(store_refresh_token(kService, "kept"));
    // A copy of the whole credential, so that the comparison at the end covers the other fields as
    // well as the blob.
    const auto before = sim_->credential(kTarget);
    // Even a store that would refuse the write is not reached.
    sim_->fail_credentials(CredentialCall::write, platform::win32_error::access_denied);
    // The last entry is an ideographic space and a no-break space: blank means Unicode white
    // space, not just the ASCII kind.
    for (const char* blank : {"", " ", "   ", "\t\r\n", "\u3000\u00a0"}) {
        const auto stored = store_refresh_token(kService, blank);
        ASSERT_FALSE(stored);
        // The text has no "failed to store refresh token" prefix. Had the write been tried, the
        // failure switched on above would have given the access-denied text instead.
        EXPECT_EQ(stored.error(), "refresh token is empty");
    }
    EXPECT_EQ(sim_->credential(kTarget), before);
}

TEST_F(RefreshToken, NothingStoredLoadsAsNullAndClearingIsAlwaysFine) {
    EXPECT_EQ(loaded(), std::nullopt);
    EXPECT_TRUE(clear_refresh_token(kService));

    ASSERT_TRUE(store_refresh_token(kService, "rt"));
    EXPECT_TRUE(clear_refresh_token(kService));
    EXPECT_EQ(sim_->credential(kTarget), std::nullopt);
    EXPECT_EQ(loaded(), std::nullopt);
    // The credential is already gone by now, so clearing twice in a row succeeds both times.
    EXPECT_TRUE(clear_refresh_token(kService));
}

TEST_F(RefreshToken, BlankStoredSecretLoadsAsNullAndStays) {
    // Put straight into the simulated store, because store_refresh_token refuses a blank token and
    // could not set this up.
    sim_->put_credential({.target_name = std::u16string(kTarget), .blob = utf16le(u"  \t ")});
    EXPECT_EQ(loaded(), std::nullopt);
    // Loading only reports the blank secret as absent; it must not delete it.
    EXPECT_TRUE(sim_->credential(kTarget));
}

TEST_F(RefreshToken, LimitIs2560BytesOfUtf16) {
    const std::string kTooLong =
        "failed to store refresh token: Attribute 'password encoded as UTF-16' is longer than platform limit of "
        "2560 chars";
    struct Case {
        const char* name;
        std::string token;
        bool fits;
    };
    // The limit of 2560 bytes is 1280 UTF-16 units, whatever the UTF-8 length. In the last case
    // 639 pairs make 1278 units and "ab" brings them to 1280, which fits; 640 pairs and one "a"
    // make 1281, which does not.
    const Case cases[] = {
        {"bmp_1280", repeat("a", 1280), true},
        {"bmp_1281", repeat("a", 1281), false},
        {"two_byte_utf8_1280", repeat("\u00e9", 1280), true},  // counted in units, not bytes
        {"three_byte_utf8_1281", repeat("\u20ac", 1281), false},
        {"non_bmp_640", repeat("\U0001F600", 640), true},      // 1,280 units in surrogate pairs
        {"non_bmp_640_and_one", repeat("\U0001F600", 640) + "a", false},
        {"non_bmp_639_and_two", repeat("\U0001F600", 639) + "ab", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case: a token stored by an earlier case would otherwise break the
        // check that a refused one left nothing behind.
        ScopedDesktop sim;
        const auto stored = store_refresh_token(kService, c.token);
        if (c.fits) {
            ASSERT_TRUE(stored) << stored.error();
            // The exact size holds for all the fitting cases because each of them sits right at
            // the limit. A new case below it would need its own expected size.
            EXPECT_EQ(sim->credential(kTarget)->blob.size(), 2560u);
            EXPECT_EQ(loaded(), c.token);
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), kTooLong);
            EXPECT_EQ(sim->credential(kTarget), std::nullopt);
        }
    }
}

// A token the store cannot take is refused before it is held: a megabyte of it would cost the
// redaction of every later text about a gigabyte of tables.
TEST_F(RefreshToken, ATokenTooLongForTheStoreIsNeverHeld) {
    // Grows in pieces of 32 bytes until it reaches a mebibyte, far past the 1280 units that the
    // store takes.
    std::string token = "rt.";
    while (token.size() < 1024 * 1024) token += "Yk3_Qx9-Lm2PzR7vT1wN8sJ4hD6gF0cB";
    ScopedDesktop sim;
    const auto stored = store_refresh_token(kService, token);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(),
              "failed to store refresh token: Attribute 'password encoded as UTF-16' is longer than platform limit of "
              "2560 chars");
    // Forty characters from inside the token. Redaction is expected to give the text back
    // unchanged, which shows that the refused token was not registered as a secret.
    const std::string echo = "echo " + token.substr(100, 40);
    EXPECT_EQ(support::without_secrets(echo), echo);
    EXPECT_EQ(sim->credential(kTarget), std::nullopt);
}

TEST_F(RefreshToken, StoreFailuresCarryTheStoresDescription) {
    using platform::win32_error::access_denied;
    using platform::win32_error::invalid_parameter;
    using platform::win32_error::no_such_logon_session;
    // The missing logon session has an opening of its own, "Couldn't access", while the other
    // codes below read "storage failure". The number in brackets is the Win32 code in the low half
    // of an HRESULT: 1312 is 0x520, hence 0x80070520.
    const std::string no_session =
        "Couldn't access platform secure storage: A specified logon session does not exist. It may already have "
        "been terminated. (0x80070520)";
    struct Case {
        CredentialCall call;
        std::uint32_t code;
        std::string error;
    };
    const Case cases[] = {
        {CredentialCall::write, no_such_logon_session, "failed to store refresh token: " + no_session},
        {CredentialCall::write, invalid_parameter,
         "failed to store refresh token: Platform secure storage failure: The parameter is incorrect. (0x80070057)"},
        {CredentialCall::read, no_such_logon_session, "failed to load refresh token: " + no_session},
        {CredentialCall::read, access_denied,
         "failed to load refresh token: Platform secure storage failure: Access is denied. (0x80070005)"},
        {CredentialCall::remove, no_such_logon_session, "failed to clear refresh token: " + no_session},
        {CredentialCall::remove, access_denied,
         "failed to clear refresh token: Platform secure storage failure: Access is denied. (0x80070005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ScopedDesktop sim;
        // Stored before the failure is switched on, so that read and remove have a credential to
        // work on and the last check has a blob to compare.
        ASSERT_TRUE(store_refresh_token(kService, "secret-token"));
        sim->fail_credentials(c.call, c.code);
        std::string error;
        // Picks the function that makes the failing call. The write uses a second token, so a
        // write that got through in spite of the failure would change the blob checked below.
        switch (c.call) {
            case CredentialCall::write: error = store_refresh_token(kService, "secret-token-2").error(); break;
            case CredentialCall::read: error = load_refresh_token(kService).error(); break;
            case CredentialCall::remove: error = clear_refresh_token(kService).error(); break;
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(sim->credential(kTarget)->blob, utf16le(u"secret-token"));  // left as it was
    }
}

TEST_F(RefreshToken, SecretThatIsNotUtf16TextFailsToLoad) {
    // Units are low byte first, so 0x00, 0xD8 is the high surrogate U+D800 and 0x00, 0xDC the low
    // surrogate U+DC00. All four blobs must give the same error text.
    const std::vector<std::vector<std::uint8_t>> blobs = {
        {'a', 0, 'b'},              // half a code unit
        {'a', 0, 0x00, 0xD8},       // a high surrogate at the end
        {0x00, 0xDC, 'a', 0},       // a low surrogate first
        {0x00, 0xD8, 'a', 0},       // a high surrogate without its pair
    };
    for (const auto& blob : blobs) {
        sim_->put_credential({.target_name = std::u16string(kTarget), .blob = blob});
        const auto token = load_refresh_token(kService);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), "failed to load refresh token: Data is not UTF-8 encoded");
    }
}

TEST_F(RefreshToken, EntryOverThePlatformsNameLimitCannotBeOpened) {
    // "refresh_token." and the service: one unit over the limit.
    const std::string service(32767 - 14 + 1, 's');
    // Opening the entry fails before any store operation starts, so the three functions share this
    // text and none adds its own "failed to" prefix.
    const std::string error = "keyring entry: Attribute 'target' is longer than platform limit of 32767 chars";
    EXPECT_EQ(store_refresh_token(service, "rt").error(), error);
    EXPECT_EQ(load_refresh_token(service).error(), error);
    EXPECT_EQ(clear_refresh_token(service).error(), error);
    // With 32753 letters after the 14 units of "refresh_token." the name is exactly 32767 units
    // long, which is still accepted.
    EXPECT_TRUE(store_refresh_token(std::string(32767 - 14, 's'), "rt"));
}

// Windows would read "k\0x" and "k\0y" as one name "k": a name with a NUL opens no entry, so no
// secret is written under, or read from, another one.
TEST_F(RefreshToken, ANameWithANulIsABadName) {
    // The length must be given: built from the literal alone, the string would end at the NUL and
    // be just "k".
    const std::string x("k\0x", 3);
    const std::string y("k\0y", 3);
    const std::string error = "keyring entry: Attribute 'service' is invalid: it contains a NUL character";
    EXPECT_EQ(store_refresh_token(y, "y's secret").error(), error);
    EXPECT_EQ(load_refresh_token(x).error(), error);
    EXPECT_EQ(clear_refresh_token(x).error(), error);
    // A write that cut the name at the NUL would have left its credential under this target.
    EXPECT_FALSE(sim_->credential(u"refresh_token.k"));

    struct Case {
        std::string service;
        std::string account;
        std::string description;
    };
    // These open the entry directly, since the token functions take no account. The lengths again
    // keep the NUL: 14 is the 13 letters of "refresh_token" and the NUL after them.
    const std::vector<Case> cases = {
        {std::string("\0", 1), "refresh_token", "Attribute 'service' is invalid: it contains a NUL character"},
        {"app.kelo.test", std::string("refresh_token\0", 14), "Attribute 'account' is invalid: it contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto entry = CredentialEntry::open(c.service, c.account);
        ASSERT_FALSE(entry) << c.description;
        EXPECT_EQ(entry.error().kind, StoreError::Kind::bad_name);
        // The bare description, without the "keyring entry: " that the token functions put before
        // it.
        EXPECT_EQ(entry.error().description, c.description);
    }
}

}  // namespace
}  // namespace kelo::secure_store
