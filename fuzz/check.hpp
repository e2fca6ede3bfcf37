// What every fuzz target shares: the input as text, property checks that keep a failing input,
// and the JSON facts the readers are held to.
//
// A failed check prints the property and aborts; libFuzzer then writes the input out as a
// crash file, so a property failure is reported and reproduced the same way as a crash.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelo::fuzz {

[[noreturn]] inline void property_failed(const char* file, int line, const char* condition, std::string_view what) {
    std::fprintf(stderr, "\n%s:%d: property failed: %.*s\n  check: %s\n", file, line, static_cast<int>(what.size()),
                 what.data(), condition);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text JSON readers are tried with after a value they accepted: a NUL byte hides what
// follows it from a reader that takes NUL for the end of its input.
inline std::string with_trailing_junk(std::string_view text) {
    std::string out(text);
    out.append("\0x", 2);
    return out;
}

// Exactly one JSON value with only JSON white space around it, by nlohmann's grammar, and no
// NUL byte anywhere (nlohmann stops reading at one).
inline bool is_one_json_value(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    return nlohmann::json::accept(text.begin(), text.end());
}

// The deepest nesting of arrays and objects, counted outside strings; for texts that are JSON.
inline int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

inline bool is_hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return false;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

inline unsigned hex4(std::string_view text, std::size_t at) { return static_cast<unsigned>(std::stoul(std::string(text.substr(at, 4)), nullptr, 16)); }

// The text with every escape of half a surrogate pair inside a string (a high half not followed
// by a low one, or a low half alone) written \uFFFD, as the IPC request reader and the readers of
// a peer's JSON read it.
inline std::string with_lone_surrogates_replaced(std::string_view line) {
    std::string out(line);
    bool in_string = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!in_string) {
            in_string = out[i] == '"';
            continue;
        }
        if (out[i] == '"') {
            in_string = false;
        } else if (out[i] == '\\' && i + 1 < out.size()) {
            if (out[i + 1] == 'u' && is_hex4(out, i + 2)) {
                const unsigned unit = hex4(out, i + 2);
                const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 8 <= out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' && is_hex4(out, i + 8) &&
                                  hex4(out, i + 8) >= 0xDC00 && hex4(out, i + 8) <= 0xDFFF;
                if (pair) {
                    i += 11;
                    continue;
                }
                if (unit >= 0xD800 && unit <= 0xDFFF) out.replace(i + 2, 4, "FFFD");
                i += 5;
            } else {
                ++i;
            }
        }
    }
    return out;
}

inline bool starts_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

// Texts every strict reader of the program must take as JSON: one value, no byte order mark
// (JSON text has none), nested no deeper than the strict reader's 127 levels.
inline bool is_plain_json(std::string_view text) {
    return is_one_json_value(text) && !starts_with_bom(text) && nesting_depth(text) <= 127;
}

}  // namespace kelo::fuzz

#define KELO_FUZZ_CHECK(condition, what) \
    ((condition) ? static_cast<void>(0) : ::kelo::fuzz::property_failed(__FILE__, __LINE__, #condition, (what)))
