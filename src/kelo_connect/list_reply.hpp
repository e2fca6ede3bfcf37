// How the body of a connector list reply ({"items": [...], "limit": n, "nextCursor": n,
// "warnings": [...]}) is read in bounded memory.
//
// A whole document costs some 100 bytes a value (a bare {} item is three bytes of text), so a
// reply is never held as one: the body is read as a stream of JSON events, each element of
// "items" is built on its own, handed to the list's reader and dropped, and every other member
// is kept only as far as a page reads it. The items, the values they hold and the warnings are
// counted as they come, and a reply past a bound is refused at that point, before more of it is
// built. A member named twice counts with its later value, as in a parsed document.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelo::kelo_connect::list_reply {

// The elements of "items" one list reply may hold: ten times the largest page a command asks
// for. Each becomes a record of up to a kilobyte, whatever little text it took.
inline constexpr std::size_t kMaxListItems = 2'000;
// The JSON values the items of one list reply may hold in all (every number, text, array and
// object, the items themselves included): a hundred for each item at the bound. Each costs
// about 100 bytes while it is read, and a value a record keeps as it came (an appointment's
// "time") as long as the page lives.
inline constexpr std::size_t kMaxListValues = 200'000;
// The elements of "warnings" one list reply may hold.
inline constexpr std::size_t kMaxListWarnings = kMaxListItems;

// What a list's reader is told while the body is read.
struct ItemSink {
    // One element of "items", in order: built whole, valid only during the call.
    std::function<void(const nlohmann::json& element)> item;
    // Another "items" member begins: the page holds the later one's elements only.
    std::function<void()> restart;
};

// The members of a list reply other than its items, as far as a page reads them.
struct Members {
    bool is_object = false;                   // the body is a JSON object
    std::optional<nlohmann::json> limit;      // present only when it is not an array or object
    std::optional<nlohmann::json> next_cursor;
    // "nextCursor" holds a value other than null, of any type or size (an opaque text, a time
    // stamp past 32 bits, an object): the list may go on past this page.
    bool next_cursor_given = false;
    std::vector<std::string> warnings;        // the texts of "warnings", when it is an array
};

struct Failure {
    bool not_json = false;  // the body is not JSON; `text` is the JSON reader's description
    std::string text;       // else the reply is past a bound, and `text` says which
};

// Reads `body`, naming the reply `name` in the bound texts ("appointments response must hold at
// most 2000 items"). A body that is not JSON fails with not_json, also when it passes a bound
// before its error.
support::Result<Members, Failure> read(std::string_view body, std::string_view name, const ItemSink& sink);

}  // namespace kelo::kelo_connect::list_reply
