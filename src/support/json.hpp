// Writing JSON. Records go out in their declared key order (build them as
// nlohmann::ordered_json); free-form values go out with object keys sorted at every level
// (nlohmann::json keeps its keys sorted). Text is written compactly the way the program's
// peers expect it: no blanks, shortest round-trip numbers, and never an exception.
//
//   nlohmann::ordered_json body;
//   body["maxOutputTokens"] = 512;
//   body["temperature"] = f32_json(0.95f);           // written 0.95, not 0.949999988079071
//   body["responseSchema"] = to_ordered(schema);     // a free-form value: keys sorted
//   std::string text = dump_compact(body);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/float_text.hpp"
#include "support/result.hpp"

namespace kelo::support {

// A free-form value with its object keys sorted at every level (an nlohmann::json already is).
nlohmann::json sorted(const nlohmann::ordered_json& value);
inline nlohmann::json sorted(const nlohmann::json& value) { return value; }
// A free-form value to embed in a record: its keys come out sorted at every level.
nlohmann::ordered_json to_ordered(const nlohmann::json& value);

// A record member that may be absent: its value, or JSON null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// How deeply arrays and objects may nest in a JSON text from outside that is read with
// nlohmann's own reader (parse_json, parse_or_discarded): the strict reader's limit too. A
// deeper text is refused while it is parsed, before its value exists, so that no later walk of a
// value (copying, converting, writing it) can run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Why parse_json read no value.
enum class JsonRefusal {
    NotJson,  // not one JSON value with white space around it, or a NUL byte in the text
    TooDeep,  // arrays and objects nested deeper than kMaxJsonDepth
};

// nlohmann's own read of a text that may hold one JSON value. Text with a NUL byte holds none:
// the library would end the text there and take what comes before.
Result<nlohmann::json, JsonRefusal> parse_json(std::string_view text);

// The same, discarded when the text holds no value (or one nested too deeply).
nlohmann::json parse_or_discarded(std::string_view text);

// Compact JSON text. Invalid UTF-8 in strings is written as U+FFFD; NaN and infinities as null;
// floats in their shortest round-trip form (1.0, 0.1, 1e300).
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// `utf8` (valid UTF-8) as a JSON string, quotes included, appended to `out`: '"', '\\' and the
// control characters escaped (\n, \u001f), every other byte as it is, as nlohmann's dump writes it.
void append_json_string(std::string& out, std::string_view utf8);

// Compact text with object keys sorted at every level.
std::string to_sorted_string(const nlohmann::json& value);
std::string to_sorted_string(const nlohmann::ordered_json& value);

// A 32-bit float as a JSON number: the double whose shortest text is the float's shortest
// text, so that dump_compact (and nlohmann's own dump) writes 0.95f as 0.95; null for NaN and
// infinities. The written text equals format_f32_shortest for every value from 1e-5 up to 1e13
// and zero; beyond that only the layout differs (the digits are the same).
nlohmann::ordered_json f32_json(float value);

}  // namespace kelo::support
