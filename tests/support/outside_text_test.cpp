#include "support/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/secrets.hpp"

namespace kelo::support {
namespace {

// A peer's text with each character that would act on what the operator reads: the escape
// shows where it stood.
TEST(OutsideText, EscapesWhatActsOnDisplayAsTheLogDoes) {
    struct Case {
        const char* name;
        std::string written;
        std::string shown;
    };
    const Case cases[] = {
        {"ESC", "a\x1b[2Jb", R"(a\u{1b}[2Jb)"},
        {"BEL", "a\ab", R"(a\u{7}b)"},
        {"CR", "a\rb", R"(a\rb)"},
        {"LF", "a\nb", R"(a\nb)"},
        {"tab", "a\tb", R"(a\tb)"},
        {"NUL", std::string("a\0b", 3), R"(a\u{0}b)"},
        {"DEL", "a\x7f" "b", R"(a\u{7f}b)"},
        {"C1 CSI U+009B", "a\xc2\x9b" "31mb", R"(a\u{9b}31mb)"},
        {"right-to-left override U+202E", "a\xe2\x80\xae" "cba", R"(a\u{202e}cba)"},
        {"zero-width space U+200B", "a\xe2\x80\x8b" "b", R"(a\u{200b}b)"},
        {"left-to-right isolate U+2066", "a\xe2\x81\xa6" "b", R"(a\u{2066}b)"},
        {"byte order mark U+FEFF", "a\xef\xbb\xbf" "b", R"(a\u{feff}b)"},
        {"line separator U+2028", "a\xe2\x80\xa8" "b", R"(a\u{2028}b)"},
        {"ill-formed UTF-8", "a\xff" "b", R"(a\x{ff}b)"},
        {"printable text and a backslash of the peer's", "caf\xc3\xa9 \\u{1b} \xe2\x80\x94 ok", "caf\xc3\xa9 \\u{1b} \xe2\x80\x94 ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outside_text(c.written), c.shown) << c.name;
        EXPECT_EQ(quoted_outside_text(c.written, 4096), c.shown) << c.name;
    }
}

TEST(OutsideText, TakesTheSecretsOutBeforeEscaping) {
    hold_secret(Secret::ConnectorKey, "kc_live_4d7e1a9c3b");
    EXPECT_EQ(outside_text("echo: key=kc_live_4d7e1a9c3b\x1b[0m"), R"(echo: key=[redacted]\u{1b}[0m)");
}

// The bound holds the escapes too: a text of escapes is cut where the next one would pass it.
TEST(OutsideText, QuotedTextStaysWithinItsBound) {
    EXPECT_EQ(quoted_outside_text("abcdef", 6), "abcdef");
    EXPECT_EQ(quoted_outside_text("abcdefgh", 6), "abcdef\u2026 (8 bytes in all)");
    EXPECT_EQ(quoted_outside_text("ab\x1b" "cd", 6), "ab\u2026 (5 bytes in all)");
    EXPECT_EQ(quoted_outside_text("ab\x1b", 8), R"(ab\u{1b})");
    // Cut before a character, never inside one.
    EXPECT_EQ(quoted_outside_text("abcde\xc3\xa9", 6), "abcde\u2026 (7 bytes in all)");
    const std::string escapes(10000, '\x1b');
    const std::string quoted = quoted_outside_text(escapes, 4096);
    EXPECT_EQ(quoted.substr(0, 6), R"(\u{1b})");
    EXPECT_LE(quoted.size(), 4096 + std::string("\u2026 (10000 bytes in all)").size());
    EXPECT_TRUE(quoted.ends_with("\\u{1b}\u2026 (10000 bytes in all)")) << quoted.substr(quoted.size() - 40);
}

// The secrets are taken out before the cut: a key the cut would split leaves none of its first
// characters, and the count is of the peer's bytes.
TEST(OutsideText, TakesOutAKeyAcrossTheCut) {
    hold_secret(Secret::ConnectorKey, "kc-live-9f8e7d6c5b4a");
    const std::string key = "kc-live-9f8e7d6c5b4a";
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_bytes;
        std::string quoted;
    };
    const Case cases[] = {
        {"key_across_the_cut", std::string(4090, 'a') + key + " tail", 4096,
         std::string(4090, 'a') + "\u2026 (4115 bytes in all)"},
        {"whole_once_redacted", std::string(4080, 'a') + key + "xyz", 4096, std::string(4080, 'a') + "[redacted]xyz"},
        {"mark_within_the_bound", std::string(4000, 'a') + key + std::string(200, 'b'), 4096,
         std::string(4000, 'a') + "[redacted]" + std::string(86, 'b') + "\u2026 (4220 bytes in all)"},
        // Of a text many times the quote, a part of it is redacted: the key there is still out.
        {"long_text", std::string(60, 'a') + key + std::string(5000, 'b'), 64, std::string(60, 'a') + "\u2026 (5080 bytes in all)"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_outside_text(c.text, c.max_bytes), c.quoted) << c.name;
}

}  // namespace
}  // namespace kelo::support
