// Which of the two rows of each jaw Exact's perio chart dialog shows on top, as the operator
// set it in the web interface; start_workflow receives it as perioLayout.
//
// Read from an object {"upperTop": "palatal", "lowerTop": "buccal"} (both optional, other keys
// ignored) or an array of up to two sides in that order; a side missing there is buccal. A side
// is its word exactly, or an object whose one key is the word with the value null.
//
// It lives here, beside the run context that holds it, so that the context needs nothing of the
// perio chart entry above it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace kelo::workflow {

enum class UpperTopSide : std::uint8_t { Buccal = 0, Palatal = 1 };
enum class LowerTopSide : std::uint8_t { Buccal = 0, Lingual = 1 };

// "Buccal", "Palatal", "Lingual": how a side shows in log lines.
std::string_view side_name(UpperTopSide side);
std::string_view side_name(LowerTopSide side);

struct PerioJawLayout {
    UpperTopSide upper_top = UpperTopSide::Buccal;
    LowerTopSide lower_top = LowerTopSide::Buccal;

    // The strict reader ("struct PerioJawLayout"); messages such as "unknown variant `top`,
    // expected `buccal` or `palatal`".
    static support::json_read::Record<PerioJawLayout> json_reader();

    bool operator==(const PerioJawLayout&) const = default;
};

// The perioLayout argument: null gives nothing; anything else is read strictly, failing with
// the reader's message (no position).
support::Result<std::optional<PerioJawLayout>, std::string> read_perio_layout(const nlohmann::json& value);

}  // namespace kelo::workflow
