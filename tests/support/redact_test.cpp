#include "support/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/utf.hpp"

namespace kelo::support {
namespace {

using testing::base64;

constexpr std::string_view kKey = "kc_Live/9f8e7d6c5b4a3921";

// The forms in which an echoing peer has handed a key back.
TEST(RedactSecret, TakesTheKeyOutInEveryFormAPeerEchoes) {
    struct Case {
        const char* name;
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        {"raw", "x-api-key: kc_Live/9f8e7d6c5b4a3921\r\nAccept: */*", "x-api-key: [redacted]\r\nAccept: */*"},
        {"json_quoted", R"({"key":"kc_Live\/9f8e7d6c5b4a3921"})", R"({"key":"[redacted]"})"},
        {"unicode_escapes",
         R"({"key":"\u006b\u0063\u005f\u004c\u0069\u0076\u0065\u002f\u0039\u0066\u0038\u0065\u0037\u0064\u0036\u0063\u0035\u0062\u0034\u0061\u0033\u0039\u0032\u0031"})",
         R"({"key":"[redacted]"})"},
        {"percent_encoded", "GET /echo?key=kc_Live%2F9f8e7d6c5b4a3921&x=1", "GET /echo?key=[redacted]&x=1"},
        {"base64", "token a2NfTGl2ZS85ZjhlN2Q2YzViNGEzOTIx end", "token [redacted] end"},
        {"upper_case", "KEY KC_LIVE/9F8E7D6C5B4A3921 SEEN", "KEY [redacted] SEEN"},
        {"split_by_a_line_break", "key kc_Live/9f8e\r\n7d6c5b4a3921 seen", "key [redacted] seen"},
        {"split_by_an_escaped_line_break", R"({"k":"kc_Live/9f8e7\n  d6c5b4a3921"})", R"({"k":"[redacted]"})"},
        {"cut_short", "key kc_Live/9f8e7 (cut)", "key [redacted] (cut)"},
        {"percent_encoded_unicode_escape", "k=kc_Live%5Cu002F9f8e7d6c5b4a3921", "k=[redacted]"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_secret(c.text, kKey), c.redacted) << c.name;
}

// An escape that decoding takes a key's first character into leaves the rest too short for a
// piece: the key is found in the text as written, and in the text once decoded.
TEST(RedactSecret, TakesOutAKeyRightAfterAPercentSign) {
    struct Case {
        const char* name;
        const char* key;
        const char* text;
        const char* redacted;
    };
    const Case cases[] = {
        {"ten_characters", "5f3a9c1e7b", "100%5f3a9c1e7b", "100%[redacted]"},
        {"twelve_characters", "5f3a9c1e7b2d", "at 100%5F3A9C1E7B2D now", "at 100%[redacted] now"},
        {"after_an_encoded_percent", "5f3a9c1e7b", "100%255f3a9c1e7b", "100%25[redacted]"},
        {"after_a_backslash", "u0041b2c3d4e5", "\\u0041b2c3d4e5", "\\[redacted]"},
        // The key starts with two hex digits and is encoded itself: decoding takes its first
        // two characters into an escape and the rest of it out of the text as written.
        {"encoded_after_a_percent_sign", "29D'G}P!", "echo 100%29D%27G%7DP%21 end", "echo 100%[redacted] end"},
        {"encoded_twice_after_a_percent_sign", "29D'G}P!", "echo 100%2529D%2527G%257DP%2521 end",
         "echo 100%25[redacted] end"},
        {"one_hex_digit_of_the_key_in_the_escape", "9D'G}P!x", "echo 100%29D%27G%7DP%21x end", "echo 100%2[redacted] end"},
        {"unicode_escaped_after_a_backslash", "u0041-b2c3d4", "\\u0041%2Db2c3d4 end", "\\[redacted] end"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_secret(c.text, c.key), c.redacted) << c.name;
}

// Of "user:password", a piece counts only where it holds some of the password; the user name
// goes with it where the two stand together.
TEST(RedactSecrets, APieceOfAPartlySecretTextCountsWhereItHoldsSomeOfTheSecret) {
    const std::vector<SecretText> credentials = {{"frontdesk-reception:pw1", 20}};
    struct Case {
        const char* name;
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        {"the_user_name", "proxy refused user frontdesk-reception", "proxy refused user frontdesk-reception"},
        {"the_user_name_and_a_colon", "FRONTDESK-RECEPTION: refused", "FRONTDESK-RECEPTION: refused"},
        {"user_and_password", "via frontdesk-reception:pw1@proxy", "via [redacted]@proxy"},
        {"cut_after_the_password_s_first_letter", "via frontdesk-reception:p (cut)", "via [redacted] (cut)"},
        {"basic_token", "Basic " + base64("frontdesk-reception:pw1"), "Basic [redacted]="},
        {"the_user_name_s_base64", base64("frontdesk-reception"), base64("frontdesk-reception")},
        {"percent_encoded", "u=frontdesk-reception%3Apw1", "u=[redacted]"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text, {}, credentials), c.redacted) << c.name;
    // A held secret that is the user name is taken out all the same.
    EXPECT_EQ(redact_secrets("user frontdesk-reception", {"frontdesk-reception"}, credentials), "user [redacted]");
}

TEST(RedactSecret, Base64InsideALongerTextLosesEveryPieceOfTheKey) {
    // "x-api-key: " and the key, in Base64: the key starts inside a group.
    const std::string text = "Basic eC1hcGkta2V5OiBrY19MaXZlLzlmOGU3ZDZjNWI0YTM5MjE=";
    const std::string redacted = redact_secret(text, kKey);
    EXPECT_NE(redacted.find("[redacted]"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find("MaXZlLzlmOGU3ZDZjNWI0YTM5"), std::string::npos) << redacted;
}

// Inside a longer Base64 text, a key that starts inside a group leaves the letters made of its
// bits alone: a 10-byte key 12 of them after 7 bytes, 13 after 8.
TEST(RedactSecret, Base64OfAShortKeyInsideALongerTextLosesTheLettersOfItsOwnBits) {
    const std::string key = "k3y-0123ab";
    struct Case {
        const char* before;
        std::size_t first;  // the first letter made of the key's bits alone
        std::size_t count;
    };
    for (const Case& c : {Case{"GET /ab", 10, 12}, Case{"GET /abc", 11, 13}}) {
        const std::string encoded = base64(c.before + key + "?a=b HTTP/1.1");
        const std::string text = "token " + encoded + " end";
        const std::string expected =
            "token " + encoded.substr(0, c.first) + "[redacted]" + encoded.substr(c.first + c.count) + " end";
        EXPECT_EQ(redact_secret(text, key), expected) << c.before;
    }
}

TEST(RedactSecret, LeavesOtherTextAlone) {
    EXPECT_EQ(redact_secret("nothing secret here: kc_Live/9f8", kKey), "nothing secret here: kc_Live/9f8");
    EXPECT_EQ(redact_secret("any text", ""), "any text");
    EXPECT_EQ(redact_secret("", kKey), "");
    // A key shorter than a piece is matched whole, and so is its Base64 form: what is left of
    // it inside a longer Base64 text would be a few letters any word may hold.
    EXPECT_EQ(redact_secret("short k3y and K3Y", "k3y"), "short [redacted] and [redacted]");
    EXPECT_EQ(redact_secret("YWRtaW46eA== bWlu ZG1p", "admin:x"), "[redacted]== bWlu ZG1p");
    // Broken escapes are kept as they stand.
    EXPECT_EQ(redact_secret(R"(50% \u12 %zz \)", kKey), R"(50% \u12 %zz \)");
}

TEST(RedactSecret, TakesOutTheKeyInUtf16) {
    EXPECT_EQ(redact_secret("name=" + utf16le_bytes(kKey) + ";", kKey), "name=[redacted];");
    // As an NTLM message carries a name: in UTF-16LE inside a longer Base64 text.
    const std::string message = base64("NTLMSSP" + std::string(1, '\0') + "\x03" + utf16le_bytes(kKey) + "host");
    const std::string redacted = redact_secret(message, kKey);
    EXPECT_NE(redacted.find("[redacted]"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find(base64(utf16le_bytes(kKey)).substr(8, 12)), std::string::npos) << redacted;
}

// A peer that quotes a request head back quotes its credentials in a header line, whatever
// the scheme; the value is taken out to the end of the line, with no secret held.
TEST(RedactSecrets, TakesOutTheValueOfEveryCredentialHeaderLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        {"raw_head", "GET http://h/ HTTP/1.1\r\nProxy-Authorization: NTLM TlRMTVNTUAADAAAA\r\nAccept: */*",
         "GET http://h/ HTTP/1.1\r\nProxy-Authorization: [redacted]\r\nAccept: */*"},
        {"first_line_any_case", "  authorization: Digest username=\"kelo\", response=\"6629fae4\"",
         "  authorization: [redacted]"},
        {"after_a_tag", "<pre>Authorization: Bearer abc</pre>\n<p>x</p>", "<pre>Authorization: [redacted]\n<p>x</p>"},
        {"folded", "Proxy-Authorization : NTLM abc\r\n  def\r\nHost: h", "Proxy-Authorization : [redacted]\r\nHost: h"},
        {"json_escaped", R"({"head":"GET / HTTP/1.1\r\nProxy-Authorization: Basic abc\r\nHost: h"})",
         R"({"head":"GET / HTTP/1.1\r\nProxy-Authorization: [redacted]\r\nHost: h"})"},
        {"percent_encoded_mail_link", "body=GET%20/%0D%0AProxy-Authorization%3A%20Digest%20username%3D%22kelo%22%0D%0AHost%3A%20h",
         "body=GET%20/%0D%0AProxy-Authorization%3A%20[redacted]%0D%0AHost%3A%20h"},
        {"not_a_header_line", "Missing Authorization: none", "Missing Authorization: none"},
        {"another_header", "X-Proxy-Authorization: y\nAuthorizations: z", "X-Proxy-Authorization: y\nAuthorizations: z"},
        {"empty_value", "Authorization:\r\nHost: h", "Authorization:\r\nHost: h"},
        // A key shorter than any held one, in a proxy's error page that quotes the head encoded.
        {"api_key_of_a_page_s_mail_link", "body=GET%20/%20HTTP/1.1%0D%0Ax-api-key%3a%20gk7s2qz%0D%0AHost%3A%20h",
         "body=GET%20/%20HTTP/1.1%0D%0Ax-api-key%3a%20[redacted]%0D%0AHost%3A%20h"},
        {"api_key_any_case", "GET / HTTP/1.1\r\nX-Api-Key: k\r\nAccept: */*", "GET / HTTP/1.1\r\nX-Api-Key: [redacted]\r\nAccept: */*"},
        {"api_key_as_a_json_member", R"({"x-api-key":"gk7s2qz"})", R"({"x-api-key":"gk7s2qz"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text, {}), c.redacted) << c.name;
}

TEST(RedactSecrets, TakesEachSecretOutOfOneText) {
    const std::vector<std::string> secrets = {std::string(kKey), "", "pa$$word-42", "k3y"};
    EXPECT_EQ(redact_secrets("a kc_Live%2F9f8e7d6c5b4a3921 b pa%24%24word-42 c k3y d", secrets),
              "a [redacted] b [redacted] c [redacted] d");
    EXPECT_EQ(redact_secrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace kelo::support
