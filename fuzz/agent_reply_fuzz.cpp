// The desktop agent's model replies: the task analysis, a step, an element location, and an
// action read on its own.
//
// Properties: a reply is accepted only when the text from its first "{" to its last "}" is one
// JSON object, and not once anything but white space follows that object inside the braces;
// the record read is the one read from the same JSON written again by nlohmann (the value
// counts, not its spelling); an action read from text is the action read from its value, and
// its debug text is one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/action.hpp"
#include "agent/vision/replies.hpp"
#include "check.hpp"

namespace {

namespace agent = kelo::agent;
namespace vision = kelo::agent::vision;
namespace json_read = kelo::support::json_read;
using nlohmann::json;

template <class Parse>
void check_reply(std::string_view reply, Parse parse, const char* name) {
    auto read = parse(reply);
    if (!read) return;
    const auto object = vision::extract_json_object(reply);
    KELO_FUZZ_CHECK(object.has_value(), std::string(name) + " reads only a reply with braces");
    KELO_FUZZ_CHECK(kelo::fuzz::is_one_json_value(*object), std::string(name) + " accepts only one JSON value");
    const json value = json::parse(*object);
    KELO_FUZZ_CHECK(value.is_object(), std::string(name) + " accepts only an object");

    // The cut ends at the last "}", so the text after the object ends with one.
    std::string junk = kelo::fuzz::with_trailing_junk(*object);
    junk += '}';
    KELO_FUZZ_CHECK(!parse(junk), std::string(name) + " refuses text after the object");

    const std::string rewritten = value.dump();
    auto again = parse(rewritten);
    KELO_FUZZ_CHECK(again.ok(), std::string(name) + " reads the same JSON written again: " + rewritten);
    KELO_FUZZ_CHECK(*again == *read, std::string(name) + " reads the same record from the same JSON: " + rewritten);
}

void check_action(std::string_view text) {
    auto action = json_read::read_text(text, agent::action_reader());
    if (!action) return;
    KELO_FUZZ_CHECK(kelo::fuzz::is_one_json_value(text), "an accepted action is one JSON value");
    KELO_FUZZ_CHECK(!json_read::read_text(kelo::fuzz::with_trailing_junk(text), agent::action_reader()),
                    "text after the action is refused");
    auto from_value = json_read::read_value(json::parse(text), agent::action_reader());
    KELO_FUZZ_CHECK(from_value.ok(), "an action read from text reads from its value: " +
                                                (from_value ? std::string() : from_value.error().text()));
    KELO_FUZZ_CHECK(*from_value == *action, "an action read from text is the action read from its value");
    const std::string debug = agent::debug_text(*action);
    KELO_FUZZ_CHECK(debug.find('\n') == std::string::npos, "an action's debug text is one line: " + debug);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply = kelo::fuzz::as_text(data, size);
    check_reply(reply, [](std::string_view r) { return vision::parse_task_analysis(r); }, "the task analysis reader");
    check_reply(reply, [](std::string_view r) { return vision::parse_vlm_response(r); }, "the step reader");
    check_reply(reply, [](std::string_view r) { return vision::parse_element_location(r); }, "the element location reader");
    check_action(reply);
    return 0;
}
