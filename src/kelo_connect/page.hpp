// One page of a connector list: the items it holds, its size and cursor, and its warnings.
//
// The appointment search and a patient's appointment list answer with the same page around
// different items: {"items": [...], "limit": n, "nextCursor": n, "warnings": [...]}. A page is
// read leniently: items that do not read are dropped, and a limit, cursor or warning of an
// unusable type is simply absent. Only a body that is not JSON fails, after the parse-failure
// warning that names the reply; valid JSON that is not an object gives an empty page.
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

// What tells one list's reply from another's when it is not JSON.
struct Reply {
    std::string_view label;         // names the reply in the parse-failure warning
    std::string_view invalid_json;  // the error text, followed by the JSON reader's description
};

// Reads a page body: `read_item` turns one element of "items" into an item or nothing,
// `read_number` reads "limit" and "nextCursor" by the list's own integer rules.
template <class Item, class ReadItem, class ReadNumber>
support::Result<Page<Item>, KeloConnectError> parse(std::string_view body, const Reply& reply, ReadItem read_item,
                                                     ReadNumber read_number) {
    auto parsed = reply_json::parse(body);
    if (!parsed) {
        debug_log::log_parse_failure(reply.label, body, parsed.error());
        std::string text(reply.invalid_json);
        text += parsed.error();
        return support::err(KeloConnectError::validation(std::move(text)));
    }
    const nlohmann::json& document = *parsed;
    Page<Item> page;
    if (const nlohmann::json* items = reply_json::member(document, "items"); items != nullptr && items->is_array()) {
        page.items.reserve(items->size());
        for (const nlohmann::json& element : *items) {
            if (auto item = read_item(element)) page.items.push_back(std::move(*item));
        }
    }
    page.limit = reply_json::member_by(document, "limit", read_number);
    page.next_cursor = reply_json::member_by(document, "nextCursor", read_number);
    page.warnings = reply_json::string_elements(document, "warnings");
    return page;
}

}  // namespace kelo::kelo_connect::page
