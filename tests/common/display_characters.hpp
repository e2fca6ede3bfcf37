// The characters a peer can put into a text to act on what the operator reads rather than be
// read: controls that a terminal obeys (ESC, BEL, the C1 CSI), that break or rewrite a line
// (CR, LF), that cut a C string short (NUL) or that show as nothing (DEL), and the format
// characters that reorder a line (U+202E) or hide text in it (U+200B). Each row holds the
// character, how an error text or an event shows it (the log's escape), and how kelo-ipc
// writes it in a JSON string.
//
//   for (const auto& c : display::characters()) {
//       ... a peer answers "before" + c.raw + "after" ...
//       EXPECT_EQ(text, "... before" + c.shown + "after ...") << c.name;
//   }
#pragma once

#include <string>
#include <vector>

namespace kelo::display {

struct Character {
    const char* name;
    std::string raw;
    std::string shown;       // in error texts and events
    std::string json_escape;  // in kelo-ipc's output
};

inline std::vector<Character> characters() {
    return {
        {"ESC", "\x1b", R"(\u{1b})", R"(\u001b)"},
        {"BEL", "\a", R"(\u{7})", R"(\u0007)"},
        {"CR", "\r", R"(\r)", R"(\r)"},
        {"LF", "\n", R"(\n)", R"(\n)"},
        {"NUL", std::string(1, '\0'), R"(\u{0})", R"(\u0000)"},
        {"DEL", "\x7f", R"(\u{7f})", R"(\u007f)"},
        {"C1 CSI U+009B", "\xc2\x9b", R"(\u{9b})", R"(\u009b)"},
        {"right-to-left override U+202E", "\xe2\x80\xae", R"(\u{202e})", R"(\u202e)"},
        {"zero-width space U+200B", "\xe2\x80\x8b", R"(\u{200b})", R"(\u200b)"},
    };
}

}  // namespace kelo::display
