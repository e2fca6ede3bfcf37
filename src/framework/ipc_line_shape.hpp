// The careful reading of a request line that the one pass of the JSON reader could not take:
// where its brackets nest too deep, its top-level keys and the id as written, and the escapes of
// half a surrogate pair, found in one walk over the text before it is parsed again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::framework::ipc {

// The top-level keys whose repeats are refused: of two, the JSON reader keeps the second, while
// whoever reads the line (a log, a trace, a person) sees the first.
enum class TopKey { Other, Id, Cmd, Args, Bytes };

// How many times each of them is given.
struct TopKeys {
    std::size_t id = 0;
    std::size_t cmd = 0;
    std::size_t args = 0;
    std::size_t bytes = 0;

    void count(TopKey key) {
        switch (key) {
            case TopKey::Id: ++id; break;
            case TopKey::Cmd: ++cmd; break;
            case TopKey::Args: ++args; break;
            case TopKey::Bytes: ++bytes; break;
            case TopKey::Other: break;
        }
    }
};

// A key's name as the JSON reader reads it.
TopKey top_key(std::string_view name);

// One walk over the text, before it is parsed: whether its brackets outside strings nest deeper
// than the limit; the top-level "id", "cmd", "args" and "bytes" keys, and the text of the last
// "id"'s value when that is a number or a string (so that a number goes back exactly as written,
// and the id of a text that is refused can still be told when it came before what was wrong); and
// the escapes of half a surrogate pair in its strings. Only the first top-level value counts: what
// follows it is trailing text.
struct Shape {
    bool too_deep = false;
    std::size_t too_deep_at = 0;
    TopKeys keys;
    bool has_id = false;  // the value of the last "id" key is a number or a string...
    bool id_is_number = false;
    std::size_t id_at = 0;   // ...written from here
    std::size_t id_end = 0;  // to here
    std::vector<std::size_t> lone_surrogates;  // where each escape of half a pair ("\ud800") begins
};

Shape shape_of(std::string_view text);

// The text with every escape of half a surrogate pair written as U+FFFD's, as a text from
// Windows with an unpaired surrogate reads (a web view writes one when its text was cut inside an
// emoji); the escapes are as long as before, so every position stays where it was.
std::string with_lone_surrogates_replaced(std::string_view line, const std::vector<std::size_t>& escapes);

}  // namespace kelo::framework::ipc
