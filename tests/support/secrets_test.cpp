#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/base64.hpp"

namespace kelo::support {
namespace {

using testing::base64;

// Sets the variable for the scope, and puts back what it was.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* before = std::getenv(name_.c_str())) before_ = before;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedVariable() {
        if (before_) {
            ::setenv(name_.c_str(), before_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

TEST(ProxyCredentials, WhatLibcurlSendsOfAnAddress) {
    struct Case {
        const char* name;
        const char* address;
        std::vector<SecretText> forms;
    };
    // "user:password" is secret from the password on (from the ":" when there is none).
    const Case cases[] = {
        {"plain", "http://kelo:secret-pass@proxy.local:3128", {{"kelo:secret-pass", 5}, {"secret-pass", 0}}},
        {"percent_encoded", "http://us%40er%3A:pa%24%24word@proxy.local:3128/",
         {{"us@er::pa$$word", 7}, {"pa%24%24word", 0}, {"pa$$word", 0}}},
        // Seven characters once decoded, though longer as written.
        {"short_once_decoded", "http://kelo:pa%24%24wd@proxy.local", {{"kelo:pa$$wd", 5}}},
        {"eight_characters", "http://kelo:12345678@proxy.local", {{"kelo:12345678", 5}, {"12345678", 0}}},
        {"eight_characters_not_bytes", "http://kelo:p\xc3\xa4sswor@proxy.local", {{"kelo:p\xc3\xa4sswor", 5}}},
        {"no_scheme", "kelo:pw@10.0.0.1:8080", {{"kelo:pw", 5}}},
        {"user_only", "http://kelo@proxy.local", {{"kelo:", 4}}},
        {"colon_in_the_password", "socks5h://kelo:a:b@proxy.local", {{"kelo:a:b", 5}}},
        {"raw_at_in_the_password", "http://kelo:p@ss@proxy.local", {{"kelo:p@ss", 5}}},
        {"none", "http://proxy.local:3128", {}},
        {"at_in_the_path_only", "http://proxy.local:3128/a@b", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(proxy_credentials(c.address), c.forms) << c.name;
}

// Short credentials are taken out whole, "user:password" and its Basic token, and never letter
// by letter out of the words around them.
TEST(WithoutSecrets, ShortProxyCredentialsLeaveTheTextAroundThemAlone) {
    ScopedVariable clear_http("http_proxy", "http://admin:x@127.0.0.1:3128");
    ScopedVariable clear_https("https_proxy", "http://kelo-user:secret7@127.0.0.1:3128");
    ScopedVariable clear_https_upper("HTTPS_PROXY", std::nullopt);
    ScopedVariable clear_all("all_proxy", std::nullopt);
    ScopedVariable clear_all_upper("ALL_PROXY", std::nullopt);
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"unreachable", "Unreachable", "Unreachable"},
        {"upstream_administrator", "upstream administrator", "upstream administrator"},
        {"proxy", "Proxy", "Proxy"},
        {"the_user_names", "admin and kelo-user, as ADMIN", "admin and kelo-user, as ADMIN"},
        {"a_short_password_alone", "the secret7 and x", "the secret7 and x"},
        {"user_and_password", "via admin:x@proxy and KELO-USER:SECRET7", "via [redacted]@proxy and [redacted]"},
        {"basic_tokens", "token=" + base64("admin:x") + ";token=" + base64("kelo-user:secret7"), "token=[redacted]==;token=[redacted]="},
        {"percent_encoded", "u=admin%3Ax", "u=[redacted]"},
    };
    for (const Case& c : cases) EXPECT_EQ(without_secrets(c.text), c.expected) << c.name;
}

// The user name is no secret, however long: it is taken out only with the password.
TEST(WithoutSecrets, KeepsALongProxyUserNameAlone) {
    ScopedVariable http("http_proxy", std::nullopt);
    ScopedVariable https("https_proxy", "http://frontdesk-reception:pw1@127.0.0.1:3128");
    ScopedVariable https_upper("HTTPS_PROXY", "http://reception-desk-two:long-pass-4711@127.0.0.1:3128");
    ScopedVariable all("all_proxy", "http://ab:cd@127.0.0.1:3128");
    ScopedVariable all_upper("ALL_PROXY", std::nullopt);
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"user_names", "proxy refused user frontdesk-reception, then reception-desk-two",
         "proxy refused user frontdesk-reception, then reception-desk-two"},
        {"user_and_password", "via frontdesk-reception:pw1@ and reception-desk-two:long-pass-4711@",
         "via [redacted]@ and [redacted]@"},
        {"long_password_alone", "password long-pass-4711", "password [redacted]"},
        {"basic_token", "Basic " + base64("reception-desk-two:long-pass-4711"), "Basic [redacted]"},
        // Decoding takes the "%6" and the "a" after it into one escape.
        {"short_credentials_after_a_percent_sign", "%6%61%62%3A%63%64", "%6[redacted]"},
    };
    for (const Case& c : cases) EXPECT_EQ(without_secrets(c.text), c.expected) << c.name;
}

TEST(WithoutSecrets, TakesOutEveryHeldSecretAndTheProxyCredentials) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ScopedVariable clear_others_http("http_proxy", std::nullopt);
        ScopedVariable clear_others_https("https_proxy", std::nullopt);
        ScopedVariable clear_others_https_upper("HTTPS_PROXY", std::nullopt);
        ScopedVariable clear_others_all("all_proxy", std::nullopt);
        ScopedVariable clear_others_all_upper("ALL_PROXY", std::nullopt);
        ScopedVariable proxy(name, "http://kelo-user:pa%24%24word-42@127.0.0.1:3128");
        const std::string token = base64("kelo-user:pa$$word-42");
        const std::string page = "<pre>Basic " + token + "\r\nvia http://kelo-user:pa%24%24word-42@proxy " +
                                 "decoded pa$$word-42";
        EXPECT_EQ(without_secrets(page), "<pre>Basic [redacted]\r\nvia http://[redacted]@proxy decoded [redacted]")
            << name;
    }
    // HTTP_PROXY is one libcurl never reads: its credentials are never sent.
    ScopedVariable upper("HTTP_PROXY", "http://kelo-user:never-sent-42@127.0.0.1:3128");
    EXPECT_EQ(without_secrets("never-sent-42"), "never-sent-42");

    const std::pair<Secret, std::string> held[] = {
        {Secret::ConnectorKey, "kc_live_4d7e1a9c3b"}, {Secret::AnthropicKey, "sk-ant-8f2b6e0d5a"},
        {Secret::GeminiKey, "AIza3c9f7b1e2d"},      {Secret::SpeechKey, "dg_6a0e4c8b2f"},
        {Secret::RefreshToken, "rt.5b1d9f3a7e"},
    };
    std::string text;
    std::string expected;
    for (const auto& [kind, value] : held) {
        hold_secret(kind, value);
        text += value + " ";
        expected += "[redacted] ";
    }
    EXPECT_EQ(without_secrets(text), expected);
    // A secret held anew is held besides the ones before it: an echo of a request sent with an
    // earlier key is still taken out. An empty one holds nothing.
    hold_secret(Secret::RefreshToken, "rt.0c4a8e2f6b");
    hold_secret(Secret::ConnectorKey, "kc_live_second_7a1f");
    hold_secret(Secret::ConnectorKey, "");
    EXPECT_EQ(without_secrets("rt.5b1d9f3a7e rt.0c4a8e2f6b kc_live_4d7e1a9c3b kc_live_second_7a1f"),
              "[redacted] [redacted] [redacted] [redacted]");
}

// A value as short as a word is held in no form: matched whole in any case, it would take
// letters out of every text that holds them. Counted in characters, not bytes.
TEST(WithoutSecrets, AValueShorterThanTheLeastLengthIsNotHeld) {
    struct Case {
        const char* name;
        std::string key;
        bool held;
    };
    const Case cases[] = {
        {"five_letters", "abcde", false},
        {"seven_characters", "kc-9f8e", false},
        {"seven_characters_in_nine_bytes", "kc-\xc3\xa4" "7\xc3\xa9" "9", false},
        {"eight_characters", "kc-9f8e7", true},
        {"eight_characters_in_ten_bytes", "kc-\xc3\xa4" "7\xc3\xa9" "9f", true},
    };
    for (const Case& c : cases) {
        hold_secret(Secret::ConnectorKey, c.key);
        std::string capitalised = c.key;
        capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
        const std::string text = "echo: x" + c.key + "x " + capitalised + "-words";
        EXPECT_EQ(without_secrets(text), c.held ? "echo: x[redacted]x [redacted]-words" : text) << c.name;
    }
}

TEST(WithoutSecrets, HoldsSecretsWhileTheirHandleLives) {
    const std::string token = "TlRMTVNTUAADAAAAGAAYAEgAAAAYABgAYAAAAA";
    // "YTpi", the Basic token of "a:b", is too short to be held on its own.
    support::SecretHold hold = hold_secrets_while({token, "", "YTpi"});
    ASSERT_NE(hold, nullptr);
    support::SecretHold copy = hold;
    hold.reset();
    EXPECT_EQ(without_secrets("echo " + token + " YTpi"), "echo [redacted] YTpi");
    copy.reset();
    EXPECT_EQ(without_secrets("echo " + token), "echo " + token);
    EXPECT_EQ(hold_secrets_while({""}), nullptr);
    EXPECT_EQ(hold_secrets_while({"YTpi", "kc-9f8e"}), nullptr);
}

// With a thousand values of 8 characters held (short tokens), each is taken out in each form, and
// no other text is touched.
TEST(WithoutSecrets, EachOfAThousandShortValuesHeldIsTakenOut) {
    std::vector<std::string> values;
    for (int i = 0; i < 1000; ++i) values.push_back("t" + std::to_string(1000 + i).substr(1) + "-x9Q");
    const SecretHold hold = hold_secrets_while(values);
    ASSERT_NE(hold, nullptr);
    const std::string text = "a " + values[0] + " b T499-X9Q c " + base64(values[999]) + " d t1000-x9Q e t99-x9Q f " +
                             "%74%30%30%31-x9Q";
    EXPECT_EQ(without_secrets(text), "a [redacted] b [redacted] c [redacted]= d t1000-x9Q e t99-x9Q f [redacted]");
}

// A value longer than kMaxSecretBytesInEveryForm is looked for as it stands, in either letter
// case and escaped as any; its Base64 is not, as that of a value at the limit is.
TEST(WithoutSecrets, AValueOverTheLengthOfEveryFormIsLookedForAsItStands) {
    const auto value_of = [](std::size_t bytes) {
        std::string value;
        while (value.size() < bytes) value += "Yk3/Qx9-Lm2PzR7vT1wN8sJ4hD6gF0cB";
        value.resize(bytes);
        return value;
    };
    const std::string over = value_of(kMaxSecretBytesInEveryForm + 1);
    {
        const SecretHold hold = hold_secrets_while({over});
        const std::string piece = over.substr(2000, 20);
        std::string upper = piece;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(without_secrets("x " + piece + " y " + upper + " z"), "x [redacted] y [redacted] z");
        const std::string encoded = base64(over.substr(0, 30));
        EXPECT_EQ(without_secrets("b64 " + encoded), "b64 " + encoded);
    }
    const std::string at_the_limit = value_of(kMaxSecretBytesInEveryForm);
    const SecretHold hold = hold_secrets_while({at_the_limit});
    EXPECT_EQ(without_secrets("b64 " + base64(at_the_limit.substr(0, 30))), "b64 [redacted]");
}

}  // namespace
}  // namespace kelo::support
