// How one UI Automation element is named: the automation layer's own selector, which workflow
// steps use to name the elements they act on. Every field is optional, and an absent or empty
// text places no condition, so a selector is built field by field:
//
//   uia::ElementSelector ok{.name = "OK", .control_type = "button"};
//
// The element searches (uia::tree) match it against a snapshot or the live tree; `parent` is
// carried into descriptions of the selector and compared by no search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo::uia {

struct ElementSelector {
    std::optional<std::string> name{};
    std::optional<std::string> class_name{};
    std::optional<std::string> automation_id{};
    std::optional<std::string> control_type{};
    std::optional<std::string> parent{};
    // Take the index-th match, counted from 0.
    std::optional<std::uint64_t> index{};

    friend bool operator==(const ElementSelector&, const ElementSelector&) = default;
};

}  // namespace kelo::uia
