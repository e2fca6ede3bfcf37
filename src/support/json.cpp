/*
 * Converts, writes and parses JSON values. One recursive template copies between the sorted and
 * the insertion-ordered nlohmann types, and another writes either type as compact text, so key
 * order depends only on the container passed in. Strings and doubles go through this project's own
 * formatting instead of the library's dump. Parsing feeds a JsonBuilder through the SAX interface
 * and reports why a text was refused.
 */
#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "support/json_builder.hpp"
#include "support/utf.hpp"

namespace kelo::support {
namespace {

// Rebuilds the value level by level. The target type decides the key order: nlohmann::json sorts
// its keys, ordered_json keeps them as inserted.
template <class To, class From>
To convert(const From& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            To out = To::object();
            for (const auto& [key, member] : value.items()) out[key] = convert<To>(member);
            return out;
        }
        case nlohmann::json::value_t::array: {
            To out = To::array();
            for (const auto& element : value) out.push_back(convert<To>(element));
            return out;
        }
        case nlohmann::json::value_t::string: return value.template get<std::string>();
        case nlohmann::json::value_t::boolean: return value.template get<bool>();
        case nlohmann::json::value_t::number_integer: return value.template get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return value.template get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return value.template get<double>();
        case nlohmann::json::value_t::binary: return To::binary(value.get_binary());
        case nlohmann::json::value_t::null:
        // A discarded value turns into a plain null here, so the mark of a failed parse does not
        // survive a conversion.
        case nlohmann::json::value_t::discarded: return nullptr;
    }
    return nullptr;
}

// append_json_string copies bytes from 0x20 up as they are, so text of unknown encoding passes
// through utf8_lossy first.
void write_string(std::string& out, const std::string& text) { append_json_string(out, utf8_lossy(text)); }

template <class Json>
void write(std::string& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, key);
                out.push_back(':');
                write(out, member);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write(out, element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string: write_string(out, value.template get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
        // A whole double keeps its ".0" and so reads back as a float, not an integer; NaN and
        // infinities come out as null.
        case nlohmann::json::value_t::number_float: out += format_f64_shortest(value.template get<double>()); return;
        case nlohmann::json::value_t::binary: {
            // Written as nlohmann writes it; the program never sends binary values.
            out += "{\"bytes\":[";
            bool first = true;
            for (const auto b : value.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                out += std::to_string(b);
            }
            out += "],\"subtype\":";
            out += value.get_binary().has_subtype() ? std::to_string(value.get_binary().subtype()) : "null";
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; return;
    }
}

}  // namespace

// Appends the quotes as well. The input must already be valid UTF-8, since nothing is checked
// here.
void append_json_string(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : utf8) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the test for
        // control characters below; the unsigned copy prevents that.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

nlohmann::json sorted(const nlohmann::ordered_json& value) { return convert<nlohmann::json>(value); }

nlohmann::ordered_json to_ordered(const nlohmann::json& value) { return convert<nlohmann::ordered_json>(value); }

std::string dump_compact(const nlohmann::json& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string to_sorted_string(const nlohmann::json& value) { return dump_compact(value); }

// The conversion sorts objects at every depth, so equal content gives the same text whatever the
// insertion order.
std::string to_sorted_string(const nlohmann::ordered_json& value) { return dump_compact(sorted(value)); }

nlohmann::ordered_json f32_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    const std::string text = format_f32_shortest(value);
    double number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);  // locale-independent
    return number;
}

Result<nlohmann::json, JsonRefusal> parse_json(std::string_view text) {
    // The library's lexer takes a NUL byte for the end of input, so without this test anything
    // after one would be silently ignored.
    if (text.find('\0') != std::string_view::npos) return err(JsonRefusal::NotJson);
    nlohmann::json value;
    JsonBuilder builder(value, {});
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return value;
    // The builder is asked for the reason, since sax_parse returns just false both for bad syntax
    // and for a text the builder stopped because of its depth.
    return err(builder.too_deep() ? JsonRefusal::TooDeep : JsonRefusal::NotJson);
}

// Failure is told by is_discarded(), which keeps it apart from the valid text "null"; the reason
// for the refusal is lost.
nlohmann::json parse_or_discarded(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return nlohmann::json(nlohmann::json::value_t::discarded);
    return std::move(value).value();
}

}  // namespace kelo::support
