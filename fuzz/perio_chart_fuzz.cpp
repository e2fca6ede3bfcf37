// The strict JSON reader, on its own and reading the dictated perio chart as the web
// interface sends it (the text of the run variable perio_data).
//
// Properties: the reader accepts exactly the texts that are one JSON value with white space
// around it (no NUL, no byte order mark, at most 127 levels deep), gives the value nlohmann
// reads from them, and refuses anything after the value; its own syntax checker agrees. A
// chart read from text is the chart read from the same JSON as a value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "support/json_syntax.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"
#include "workflow/perio/chart.hpp"

namespace {

namespace json_read = kelo::support::json_read;
namespace perio = kelo::workflow::perio;
using kelo::fuzz::is_one_json_value;
using kelo::fuzz::is_plain_json;
using kelo::fuzz::with_trailing_junk;

void check_strict_reader(std::string_view text) {
    auto value = json_read::parse(text);
    const auto syntax = json_read::find_syntax_error(text);
    if (!value) {
        KELO_FUZZ_CHECK(!is_plain_json(text), "JSON text is accepted: " + value.error().text());
        KELO_FUZZ_CHECK(syntax.has_value(), "the syntax checker finds the fault the reader met: " + value.error().text());
        return;
    }
    KELO_FUZZ_CHECK(is_one_json_value(text), "an accepted text is one JSON value");
    KELO_FUZZ_CHECK(!json_read::parse(with_trailing_junk(text)), "text after the value is refused");
    KELO_FUZZ_CHECK(*value == nlohmann::json::parse(text), "the value is the one nlohmann reads");
    KELO_FUZZ_CHECK(!syntax.has_value(), "the syntax checker accepts what the reader accepts: " +
                                             (syntax ? syntax->message : std::string()));
}

void check_chart(std::string_view text) {
    const nlohmann::json variable = std::string(text);
    auto chart = perio::read_perio_value(&variable);
    if (!chart || !*chart) return;

    // The text is trimmed of Unicode white space before it is read.
    const std::string_view trimmed = kelo::support::trim_unicode_whitespace(text);
    KELO_FUZZ_CHECK(is_one_json_value(trimmed), "an accepted chart is one JSON value");
    const nlohmann::json junk = with_trailing_junk(trimmed);
    auto with_junk = perio::read_perio_value(&junk);
    KELO_FUZZ_CHECK(!with_junk, "text after the chart is refused");

    const nlohmann::json value = nlohmann::json::parse(trimmed);
    auto from_value = perio::read_perio_value(&value);
    KELO_FUZZ_CHECK(from_value && *from_value && **from_value == **chart, "the chart read from its value is the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kelo::fuzz::as_text(data, size);
    check_strict_reader(text);
    check_chart(text);
    return 0;
}
