/*
 * Reads the perioLayout value through a declarative record reader and supplies the words for the
 * sides in log lines.
 */
#include "workflow/jaw_layout.hpp"

namespace kelo::workflow {

namespace jr = support::json_read;

std::string_view side_name(UpperTopSide side) { return side == UpperTopSide::Palatal ? "Palatal" : "Buccal"; }

std::string_view side_name(LowerTopSide side) { return side == LowerTopSide::Lingual ? "Lingual" : "Buccal"; }

// A key that is absent leaves the member at its initial Buccal. The words accepted here are lower
// case, unlike the capitalised ones side_name returns, so a logged side cannot be fed back as
// input.
jr::Record<PerioJawLayout> PerioJawLayout::json_reader() {
    return jr::Record<PerioJawLayout>("struct PerioJawLayout")
        .defaulted("upperTop", &PerioJawLayout::upper_top,
                   jr::words<UpperTopSide>({{"buccal", UpperTopSide::Buccal}, {"palatal", UpperTopSide::Palatal}}))
        .defaulted("lowerTop", &PerioJawLayout::lower_top,
                   jr::words<LowerTopSide>({{"buccal", LowerTopSide::Buccal}, {"lingual", LowerTopSide::Lingual}}));
}

support::Result<std::optional<PerioJawLayout>, std::string> read_perio_layout(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<PerioJawLayout>{};
    // Built on the first call with a non-null value and reused afterwards; C++ makes this
    // initialisation thread-safe.
    static const jr::Record<PerioJawLayout> reader = PerioJawLayout::json_reader();
    auto layout = jr::read_value(value, reader);
    if (!layout) return support::err(std::move(layout).error().message);
    return std::optional<PerioJawLayout>(*layout);
}

}  // namespace kelo::workflow
