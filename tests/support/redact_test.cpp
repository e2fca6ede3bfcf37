#include "support/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo::support {
namespace {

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

TEST(RedactSecret, Base64InsideALongerTextLosesEveryPieceOfTheKey) {
    // "x-api-key: " and the key, in Base64: the key starts inside a group.
    const std::string text = "Basic eC1hcGkta2V5OiBrY19MaXZlLzlmOGU3ZDZjNWI0YTM5MjE=";
    const std::string redacted = redact_secret(text, kKey);
    EXPECT_NE(redacted.find("[redacted]"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find("MaXZlLzlmOGU3ZDZjNWI0YTM5"), std::string::npos) << redacted;
}

TEST(RedactSecret, LeavesOtherTextAlone) {
    EXPECT_EQ(redact_secret("nothing secret here: kc_Live/9f8", kKey), "nothing secret here: kc_Live/9f8");
    EXPECT_EQ(redact_secret("any text", ""), "any text");
    EXPECT_EQ(redact_secret("", kKey), "");
    // A key shorter than a piece is matched whole.
    EXPECT_EQ(redact_secret("short k3y and K3Y", "k3y"), "short [redacted] and [redacted]");
    // Broken escapes are kept as they stand.
    EXPECT_EQ(redact_secret(R"(50% \u12 %zz \)", kKey), R"(50% \u12 %zz \)");
}

TEST(RedactSecrets, TakesEachSecretOutOfOneText) {
    const std::vector<std::string> secrets = {std::string(kKey), "", "pa$$word-42", "k3y"};
    EXPECT_EQ(redact_secrets("a kc_Live%2F9f8e7d6c5b4a3921 b pa%24%24word-42 c k3y d", secrets),
              "a [redacted] b [redacted] c [redacted] d");
    EXPECT_EQ(redact_secrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace kelo::support
