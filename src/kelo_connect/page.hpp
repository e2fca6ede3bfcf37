// One page of a connector list: the items it holds, its size and cursor, and its warnings.
//
// The appointment search and a patient's appointment list answer with the same page around
// different items: {"items": [...], "limit": n, "nextCursor": n, "warnings": [...]}. A page is
// read leniently: items that do not read are dropped, and a limit, cursor or warning of an
// unusable type is simply absent. Only a body that is not JSON fails, after the parse-failure
// warning that names the reply, and one past the bounds of list_reply (kMaxListItems items,
// kMaxListValues values in them, kMaxListWarnings warnings); valid JSON that is not an object
// gives an empty page.
//
// Written JSON: "items" always ("[]" when empty), "limit" and "nextCursor" when present,
// "warnings" when not empty, in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_connect/debug_log.hpp"
#include "kelo_connect/error.hpp"
#include "kelo_connect/list_reply.hpp"
#include "kelo_connect/reply_json.hpp"
#include "support/result.hpp"

namespace kelo::kelo_connect::page {

template <class Item>
struct Page {
    std::vector<Item> items;
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> next_cursor;
    std::vector<std::string> warnings;

    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Item& item : items) list.push_back(item.to_json());
        out["items"] = std::move(list);
        reply_json::put(out, "limit", limit);
        reply_json::put(out, "nextCursor", next_cursor);
        if (!warnings.empty()) out["warnings"] = warnings;
        return out;
    }
};

// What tells one list's reply from another's when it is not JSON or past a bound.
struct Reply {
    std::string_view label;         // names the reply in the parse-failure warning
    std::string_view invalid_json;  // the error text, followed by the JSON reader's description
    std::string_view name;          // names the reply in the text of a bound it passes
};

// Reads a page body: `read_item` turns one element of "items" into an item or nothing,
// `read_number` reads "limit" and "nextCursor" by the list's own integer rules. The elements are
// read one at a time (list_reply), and a reply past one of its bounds fails with the Validation
// text that names it.
template <class Item, class ReadItem, class ReadNumber>
support::Result<Page<Item>, KeloConnectError> parse(std::string_view body, const Reply& reply, ReadItem read_item,
                                                     ReadNumber read_number) {
    Page<Item> page;
    const list_reply::ItemSink sink{[&](const nlohmann::json& element) {
                                        if (auto item = read_item(element)) page.items.push_back(std::move(*item));
                                    },
                                    [&] { page.items = {}; }};
    auto members = list_reply::read(body, reply.name, sink);
    if (!members) {
        if (!members.error().not_json) return support::err(KeloConnectError::validation(std::move(members.error().text)));
        debug_log::log_parse_failure(reply.label, body, members.error().text);
        std::string text(reply.invalid_json);
        text += members.error().text;
        return support::err(KeloConnectError::validation(std::move(text)));
    }
    if (members->limit) page.limit = read_number(*members->limit);
    if (members->next_cursor) page.next_cursor = read_number(*members->next_cursor);
    page.warnings = std::move(members->warnings);
    return page;
}

}  // namespace kelo::kelo_connect::page
