// Credential Manager on the real system: the generic credential round trip, replacement,
// deletion, the not-found answers and the texts refused.
#include <gtest/gtest.h>

#include "platform/api.hpp"

namespace kelo::platform {
namespace {

// The type is left at the default of Credential, which the round trip expects to read back as
// generic. The user name and comment are compared there as literals, so change them in both
// places.
Credential token(std::u16string target, std::vector<std::uint8_t> blob) {
    Credential c;
    c.target_name = std::move(target);
    c.user_name = u"refresh_token";
    c.comment = u"written by the tests";
    c.persist = CredentialPersist::enterprise;
    c.blob = std::move(blob);
    return c;
}

// Reading `target` and deleting it both fail with the Win32 error `code`.
void expect_read_and_delete_fail(const std::u16string& target, std::uint32_t code) {
    // The ASSERT lines return from this helper alone, before error() is asked of a result that
    // holds none; the calling test carries on.
    auto& os = api();
    auto read = os.cred_read(target, CredentialType::generic);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is_win32(code)) << std::hex << read.error().hresult;
    auto removed = os.cred_delete(target, CredentialType::generic);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is_win32(code)) << std::hex << removed.error().hresult;
}

TEST(Win32Credentials, AWrittenCredentialIsReadBackAndReplaced) {
    auto& os = api();
    // The name is fixed, so the delete below clears what a run stopped by a failed assertion left
    // behind. Its result is dropped because normally nothing is there.
    const std::u16string target = u"refresh_token.kelo.win32-test";
    (void)os.cred_delete(target, CredentialType::generic);

    // Eight bytes with zeros among them: a blob handled as a C string would come back as the
    // single byte 't'.
    const auto first = token(target, {'t', 0, 'o', 0, 'k', 0, ' ', 0});
    ASSERT_TRUE(os.cred_write(first));
    auto read = os.cred_read(target, CredentialType::generic);
    ASSERT_TRUE(read) << std::hex << read.error().hresult;
    EXPECT_EQ(read->target_name, target);
    EXPECT_EQ(read->user_name, u"refresh_token");
    EXPECT_EQ(read->comment, u"written by the tests");
    EXPECT_EQ(read->persist, CredentialPersist::enterprise);
    EXPECT_EQ(read->type, CredentialType::generic);
    EXPECT_EQ(read->blob, first.blob);

    // The largest blob replaces the first one.
    const auto second = token(target, std::vector<std::uint8_t>(kMaxCredentialBlobBytes, 0x5a));
    ASSERT_TRUE(os.cred_write(second));
    read = os.cred_read(target, CredentialType::generic);
    ASSERT_TRUE(read);
    // Equality at full size shows that the limit itself is accepted and that nothing of the
    // eight-byte blob remains.
    EXPECT_EQ(read->blob, second.blob);

    ASSERT_TRUE(os.cred_delete(target, CredentialType::generic));
    read = os.cred_read(target, CredentialType::generic);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is_win32(win32_error::not_found)) << std::hex << read.error().hresult;
}

TEST(Win32Credentials, AMissingCredentialIsNotFound) {
    expect_read_and_delete_fail(u"refresh_token.kelo.never-written", win32_error::not_found);
}

TEST(Win32Credentials, ABlobOverTheLimitIsRefused) {
    auto& os = api();
    const std::u16string target = u"refresh_token.kelo.too-long";
    // One byte past the size accepted in the round trip, which pins the limit from both sides.
    auto written = os.cred_write(token(target, std::vector<std::uint8_t>(kMaxCredentialBlobBytes + 1, 1)));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is_win32(win32_error::invalid_parameter));
    EXPECT_FALSE(os.cred_read(target, CredentialType::generic));
}

// Windows reads the texts up to their first NUL: "k\0x" and "k\0y" would be one credential.
TEST(Win32Credentials, ATextWithANulIsRefused) {
    auto& os = api();
    const std::u16string shorter = u"refresh_token.kelo.nul";
    // The NUL is added by count, since appending the literal u"\0x" would stop at its NUL and add
    // nothing.
    const std::u16string with_nul = shorter + std::u16string(1, u'\0') + u"x";
    (void)os.cred_delete(shorter, CredentialType::generic);
    // One field is bad per pass, so each must be refused on its own.
    for (auto field : {&Credential::target_name, &Credential::user_name, &Credential::comment, &Credential::target_alias}) {
        Credential bad = token(shorter, {'t', 0});
        bad.*field = with_nul;
        auto written = os.cred_write(bad);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().is_win32(win32_error::invalid_parameter)) << std::hex << written.error().hresult;
    }
    // This one read covers all four passes: a target name cut at its NUL would also be stored
    // under `shorter`.
    EXPECT_FALSE(os.cred_read(shorter, CredentialType::generic));

    // With a credential really stored here, a read or delete that cut the name would succeed
    // instead of failing.
    ASSERT_TRUE(os.cred_write(token(shorter, {'t', 0})));
    expect_read_and_delete_fail(with_nul, win32_error::invalid_parameter);
    EXPECT_TRUE(os.cred_read(shorter, CredentialType::generic));  // untouched
    ASSERT_TRUE(os.cred_delete(shorter, CredentialType::generic));
}

}  // namespace
}  // namespace kelo::platform
