/*
 * Pins down how JSON text from the model becomes an AgentAction, which texts are refused and with
 * what message, and how actions print. Tables of cases go through json_read::read_text with
 * action_reader; expect_reads compares the value that comes out, and fault_of reduces a refusal to
 * its bare message. Target cases are wrapped in a click, because an action reads its target from a
 * buffered copy; element_target_reader is also called directly to show where the two routes
 * differ. Messages are compared letter by letter, so new wording in the reader must be matched
 * here. The tests share no state and need no order.
 */
#include "agent/action.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelo::agent {
namespace {

namespace json_read = support::json_read;
using namespace action;
using namespace target;

struct ReadCase {
    const char* name;
    std::string json;
    AgentAction expected;
};

struct FaultCase {
    const char* name;
    std::string json;
    std::string message;  // without the position
};

// Gives the fault's message without its position. When the text is read after all, the result is
// the action in angle brackets instead, which matches none of the expected messages, so the
// comparison fails and shows what was read; error() is thus asked for only when there is one.
std::string fault_of(const std::string& json) {
    const auto r = json_read::read_text(json, action_reader());
    return r ? "<read: " + debug_text(*r) + ">" : r.error().message;
}

// A refused text has no value to dereference, so the fatal ASSERT leaves this function before *r
// is reached. It leaves only this function, not the calling test, so the loop goes on and later
// rows are still checked.
void expect_reads(const ReadCase& c) {
    const auto r = json_read::read_text(c.json, action_reader());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_TRUE(*r == c.expected) << c.name << ": read " << debug_text(*r) << ", expected " << debug_text(c.expected);
}

// A target as the model writes it: inside a click (where it is read as a buffered copy).
std::string in_click(const std::string& target) { return R"({"type": "click", "target": )" + target + "}"; }

// --- actions ----------------------------------------------------------------------------------

TEST(ActionReader, ReadsEveryVariantFromItsObjectForm) {
    const ElementTarget save = ByName{"Save"};
    // Twelve rows, one for each tag that the unknown-variant message lists; a new action type
    // needs a row here and its tag in those messages. The keys of a combination stay one text,
    // "ctrl+shift+s", and are not split into a list.
    const ReadCase cases[] = {
        {"click", in_click(R"({"type": "by_name", "name": "Save"})"), Click{save}},
        {"double_click", R"({"type": "double_click", "target": {"type": "by_name", "name": "Save"}})", DoubleClick{save}},
        {"right_click", R"({"type": "right_click", "target": {"type": "by_name", "name": "Save"}})", RightClick{save}},
        {"type", R"({"type": "type", "target": {"type": "by_automation_id", "automation_id": "15"}, "text": "Hello", "clear_first": true})",
         Type{ByAutomationId{"15"}, "Hello", true}},
        {"key_combo_is_one_text", R"({"type": "key_combo", "keys": "ctrl+shift+s"})", KeyCombo{"ctrl+shift+s"}},
        {"scroll", R"({"type": "scroll", "target": {"type": "by_coordinates", "x": 640, "y": 400}, "direction": "down", "amount": 3})",
         Scroll{ByCoordinates{640, 400}, ScrollDirection::Down, 3}},
        {"wait", R"({"type": "wait", "milliseconds": 500})", Wait{500}},
        {"launch_app", R"({"type": "launch_app", "app_name": "Notepad", "executable": "notepad.exe", "arguments": "a.txt"})",
         LaunchApp{"Notepad", "notepad.exe", "a.txt"}},
        {"focus_window", R"({"type": "focus_window", "window_title_contains": "Untitled"})", FocusWindow{"Untitled"}},
        {"done", R"({"type": "done", "result": "Saved"})", Done{"Saved"}},
        {"error", R"({"type": "error", "message": "No window", "recoverable": false})", Error{"No window", false}},
        {"ask_user", R"({"type": "ask_user", "question": "Which file?"})", AskUser{"Which file?"}},
    };
    for (const auto& c : cases) expect_reads(c);
}

// A tag may follow the fields it decides about, so members met before it must be kept until the
// variant is known. Only then can the reader tell which members belong to the action and which are
// to be skipped, whatever their type.
TEST(ActionReader, TagStandsAnywhereAndUnknownMembersAreSkipped) {
    const ElementTarget save = ByName{"Save"};
    // Keys are matched by exact case: "Target": 5 is skipped like an unknown member instead of
    // counting as a second target or as one of the wrong type. For launch_app an absent optional
    // and a null one both give an empty optional. Numbers are tested at the ends of their type,
    // 4294967295 for the u32 wait and -2147483648 for the i32 amount, and a direction given as a
    // one-key map is read from its key when the value is null or an empty map.
    const ReadCase cases[] = {
        {"tag_last", R"({"target": {"name": "Save", "type": "by_name"}, "type": "click"})", Click{save}},
        {"tag_between", R"({"text": "", "type": "type", "clear_first": false, "target": {"type": "by_name", "name": "Save"}})",
         Type{save, "", false}},
        {"members_of_other_variants_skipped",
         R"({"type": "click", "confidence": 0.9, "app_name": [1, {"x": null}], "target": {"type": "by_name", "name": "Save"}, "Target": 5})",
         Click{save}},
        {"launch_without_optionals", R"({"type": "launch_app", "app_name": "Notepad"})", LaunchApp{"Notepad", {}, {}}},
        {"launch_optionals_null", R"({"type": "launch_app", "app_name": "Notepad", "executable": null, "arguments": null})",
         LaunchApp{"Notepad", {}, {}}},
        {"empty_texts", R"({"type": "done", "result": ""})", Done{""}},
        {"text_kept_as_is", R"({"type": "ask_user", "question": "  line\none \"q\"  "})", AskUser{"  line\none \"q\"  "}},
        {"wait_zero", R"({"type": "wait", "milliseconds": 0})", Wait{0}},
        {"wait_u32_max", R"({"type": "wait", "milliseconds": 4294967295})", Wait{std::numeric_limits<std::uint32_t>::max()}},
        {"scroll_negative_amount", R"({"type": "scroll", "target": {"type": "by_name", "name": "Save"}, "direction": "up", "amount": -5})",
         Scroll{save, ScrollDirection::Up, -5}},
        {"scroll_i32_limits", R"({"type": "scroll", "target": ["by_coordinates", -2147483648, 2147483647], "direction": "left", "amount": -2147483648})",
         Scroll{ByCoordinates{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
                ScrollDirection::Left, std::numeric_limits<std::int32_t>::min()}},
        {"direction_as_map_with_null", R"({"type": "scroll", "target": {"type": "by_name", "name": "Save"}, "direction": {"right": null}, "amount": 0})",
         Scroll{save, ScrollDirection::Right, 0}},
        {"direction_as_map_with_empty_map", R"({"type": "scroll", "target": {"type": "by_name", "name": "Save"}, "direction": {"left": {}}, "amount": 1})",
         Scroll{save, ScrollDirection::Left, 1}},
    };
    for (const auto& c : cases) expect_reads(c);
}

// In the array form the tag comes first and the fields follow by position, without names. A
// position cannot be left out, so launch_app takes null for the missing executable in order to
// reach its arguments: null gives an empty optional and "-n" the arguments.
TEST(ActionReader, ReadsTheArrayForm) {
    // Both forms can be mixed: an array action may hold an object target, as in the type row. In
    // [2, 1, 2] the first 2 is the target's tag by number, which picks by_coordinates, and the
    // rest are x = 1 and y = 2.
    const ReadCase cases[] = {
        {"wait", R"(["wait", 250])", Wait{250}},
        {"nested_target_array", R"(["click", ["by_name", "Save"]])", Click{ByName{"Save"}}},
        {"type_in_field_order", R"(["type", {"type": "by_index", "control_type": "Edit", "index": 0}, "hi", true])",
         Type{ByIndex{"Edit", 0}, "hi", true}},
        {"scroll", R"(["scroll", [2, 1, 2], "right", 7])", Scroll{ByCoordinates{1, 2}, ScrollDirection::Right, 7}},
        {"optionals_need_their_element", R"(["launch_app", "Notepad", null, "-n"])", LaunchApp{"Notepad", {}, "-n"}},
        {"error", R"(["error", "stuck", true])", Error{"stuck", true}},
    };
    for (const auto& c : cases) expect_reads(c);
}

// A value of the wrong kind is an "invalid type", while a number of the right kind but out of
// range is an "invalid value"; the message quotes the number as read. Kinds are not converted into
// each other, so "500" for a number, 1 for true and 3.0 for 3 are all refused.
TEST(ActionReader, RefusesMalformedActions) {
    const std::string click_target = R"("target": {"type": "by_name", "name": "a"})";
    // Several missing fields are reported one at a time, by field order and not by what the text
    // holds: an action of type with only clear_first names target, not text. 5e2 equals 500 but is
    // read as the floating point 500.0 and refused for a u32. In arrays the reported length leaves
    // the tag out, so ["click"] has length 0 and ["wait", 1, 2] length 2. Too few elements name
    // the variant and its size; too many are reported as a plain sequence.
    const FaultCase cases[] = {
        // the whole value and its tag
        {"plain_string", R"("wait")", "invalid type: string \"wait\", expected internally tagged enum AgentAction"},
        {"null", "null", "invalid type: null, expected internally tagged enum AgentAction"},
        {"number", "3", "invalid type: integer `3`, expected internally tagged enum AgentAction"},
        {"empty_object", "{}", "missing field `type`"},
        {"empty_array", "[]", "missing field `type`"},
        {"tag_in_capitals", R"({"type": "Click"})",
         "unknown variant `Click`, expected one of `click`, `double_click`, `right_click`, `type`, `key_combo`, `scroll`, "
         "`wait`, `launch_app`, `focus_window`, `done`, `error`, `ask_user`"},
        {"tag_not_trimmed", R"({"type": " wait", "milliseconds": 1})",
         "unknown variant ` wait`, expected one of `click`, `double_click`, `right_click`, `type`, `key_combo`, `scroll`, "
         "`wait`, `launch_app`, `focus_window`, `done`, `error`, `ask_user`"},
        {"tag_as_number", R"({"type": 3, "milliseconds": 1})", "invalid type: integer `3`, expected variant identifier"},
        {"tag_null", R"({"type": null})", "invalid type: null, expected variant identifier"},
        {"tag_key_case_differs", R"({"Type": "wait", "milliseconds": 1})", "missing field `type`"},
        {"two_tags", R"({"type": "wait", "milliseconds": 1, "type": "wait"})", "duplicate field `type`"},
        {"two_fields", R"({"type": "wait", "milliseconds": 1, "milliseconds": 1})", "duplicate field `milliseconds`"},
        // missing fields, in field order; booleans are never defaulted
        {"type_without_clear_first", R"({"type": "type", )" + click_target + R"(, "text": "x"})", "missing field `clear_first`"},
        {"type_with_only_clear_first", R"({"type": "type", "clear_first": true})", "missing field `target`"},
        {"error_without_recoverable", R"({"type": "error", "message": "m"})", "missing field `recoverable`"},
        {"launch_without_name", R"({"type": "launch_app", "executable": "a.exe"})", "missing field `app_name`"},
        // type rules
        {"text_null", R"({"type": "done", "result": null})", "invalid type: null, expected a string"},
        {"text_number", R"({"type": "focus_window", "window_title_contains": 1})", "invalid type: integer `1`, expected a string"},
        {"keys_as_list", R"({"type": "key_combo", "keys": ["ctrl", "s"]})", "invalid type: sequence, expected a string"},
        {"arguments_as_list", R"({"type": "launch_app", "app_name": "cmd", "arguments": ["/c", "dir"]})",
         "invalid type: sequence, expected a string"},
        {"bool_as_string", R"({"type": "error", "message": "m", "recoverable": "false"})",
         "invalid type: string \"false\", expected a boolean"},
        {"bool_as_number", R"({"type": "type", )" + click_target + R"(, "text": "x", "clear_first": 1})",
         "invalid type: integer `1`, expected a boolean"},
        {"wait_negative", R"({"type": "wait", "milliseconds": -1})", "invalid value: integer `-1`, expected u32"},
        {"wait_beyond_u32", R"({"type": "wait", "milliseconds": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"wait_fraction", R"({"type": "wait", "milliseconds": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        {"wait_exponent", R"({"type": "wait", "milliseconds": 5e2})", "invalid type: floating point `500.0`, expected u32"},
        {"wait_as_string", R"({"type": "wait", "milliseconds": "500"})", "invalid type: string \"500\", expected u32"},
        {"amount_beyond_i32", R"({"type": "scroll", )" + click_target + R"(, "direction": "up", "amount": 2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"amount_below_i32", R"({"type": "scroll", )" + click_target + R"(, "direction": "up", "amount": -2147483649})",
         "invalid value: integer `-2147483649`, expected i32"},
        {"amount_written_3_0", R"({"type": "scroll", )" + click_target + R"(, "direction": "up", "amount": 3.0})",
         "invalid type: floating point `3.0`, expected i32"},
        // directions
        {"direction_capitalised", R"({"type": "scroll", )" + click_target + R"(, "direction": "Down", "amount": 1})",
         "unknown variant `Down`, expected one of `up`, `down`, `left`, `right`"},
        {"direction_map_key_capitalised", R"({"type": "scroll", )" + click_target + R"(, "direction": {"Up": null}, "amount": 1})",
         "unknown variant `Up`, expected one of `up`, `down`, `left`, `right`"},
        {"direction_map_with_value", R"({"type": "scroll", )" + click_target + R"(, "direction": {"up": 1}, "amount": 1})",
         "invalid type: integer `1`, expected unit"},
        {"direction_map_with_map", R"({"type": "scroll", )" + click_target + R"(, "direction": {"up": {"by": 2}}, "amount": 1})",
         "invalid type: map, expected unit"},
        {"direction_empty_map", R"({"type": "scroll", )" + click_target + R"(, "direction": {}, "amount": 1})",
         "invalid value: map, expected map with a single key"},
        {"direction_two_keys", R"({"type": "scroll", )" + click_target + R"(, "direction": {"up": null, "down": null}, "amount": 1})",
         "invalid value: map, expected map with a single key"},
        {"direction_number", R"({"type": "scroll", )" + click_target + R"(, "direction": 1, "amount": 1})",
         "invalid type: integer `1`, expected string or map"},
        {"direction_list", R"({"type": "scroll", )" + click_target + R"(, "direction": ["up"], "amount": 1})",
         "invalid type: sequence, expected string or map"},
        // array form
        {"array_click_without_target", R"(["click"])", "invalid length 0, expected struct variant AgentAction::Click with 1 element"},
        {"array_type_short", R"(["type", ["by_name", "a"], "x"])", "invalid length 2, expected struct variant AgentAction::Type with 3 elements"},
        {"array_launch_without_optionals", R"(["launch_app", "Notepad"])",
         "invalid length 1, expected struct variant AgentAction::LaunchApp with 3 elements"},
        {"array_wait_long", R"(["wait", 1, 2])", "invalid length 2, expected 1 element in sequence"},
        {"array_error_long", R"(["error", "m", true, 1])", "invalid length 3, expected 2 elements in sequence"},
        {"array_tag_unknown", R"(["pause", 1])",
         "unknown variant `pause`, expected one of `click`, `double_click`, `right_click`, `type`, `key_combo`, `scroll`, "
         "`wait`, `launch_app`, `focus_window`, `done`, `error`, `ask_user`"},
        {"array_field_wrong", R"(["wait", "1"])", "invalid type: string \"1\", expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.json), c.message) << c.name;
}

// A position tells when the reader noticed the fault, which is not always where the faulty text
// stands. Tag faults are raised at the tag itself; field faults come only at the action's closing
// bracket, because the fields are read from the buffered copy.
TEST(ActionReader, PositionsOfFaults) {
    const auto text_of = [](const std::string& json) {
        const auto r = json_read::read_text(json, action_reader());
        return r ? std::string("<read>") : r.error().text();
    };
    // The tag is checked where it stands ...
    EXPECT_EQ(text_of("{\"milliseconds\": 1,\n \"type\": \"Wait\", \"x\": 2}"),
              "unknown variant `Wait`, expected one of `click`, `double_click`, `right_click`, `type`, `key_combo`, "
              "`scroll`, `wait`, `launch_app`, `focus_window`, `done`, `error`, `ask_user` at line 2 column 15");
    // Column 23 is the closing quote of the second "type" key, so the duplicate is refused on its
    // key and the value "done" plays no part.
    EXPECT_EQ(text_of(R"({"type": "wait", "type": "done"})"), "duplicate field `type` at line 1 column 23");
    EXPECT_EQ(text_of("{\"result\": \"x\"\n}"), "missing field `type` at line 2 column 1");
    // ... the variant's fields, nested target included, once the whole action has been read.
    EXPECT_EQ(text_of("{\"type\": \"wait\",\n \"milliseconds\": 1.5}"),
              "invalid type: floating point `1.5`, expected u32 at line 2 column 21");
    EXPECT_EQ(text_of("{\"type\": \"click\", \"target\": {\"type\": \"by_name\"},\n \"x\": 1}"),
              "missing field `name` at line 2 column 8");
    EXPECT_EQ(text_of(R"(["click"])"), "invalid length 0, expected struct variant AgentAction::Click with 1 element at line 1 column 9");
    // Syntax comes first.
    EXPECT_EQ(text_of(R"({"type": "wait", "milliseconds": 1,})"), "trailing comma at line 1 column 36");
}

// target_of gives a pointer into the action, or null for an action without a target. It has to
// accept both a changeable and a const action, and callers must test for null before using the
// result.
TEST(ActionReader, TargetOfNamesTheElementOfElementActionsOnly) {
    AgentAction click = Click{ByName{"Save"}};
    ASSERT_NE(target_of(click), nullptr);
    *target_of(click) = ByCoordinates{3, 4};
    // The write went through the pointer; reading the action itself shows that the pointer leads
    // to its own target and not to a copy.
    EXPECT_TRUE(std::get<Click>(click).target == ElementTarget(ByCoordinates{3, 4}));

    // Together with the click above these are the five actions that hold a target. They are const,
    // so the loop uses target_of in its read-only form.
    const AgentAction with_target[] = {DoubleClick{ByName{"a"}}, RightClick{ByName{"a"}}, Type{ByName{"a"}, "t", false},
                                       Scroll{ByName{"a"}, ScrollDirection::Up, 1}};
    for (const AgentAction& a : with_target) {
        ASSERT_NE(target_of(a), nullptr) << debug_text(a);
        EXPECT_TRUE(*target_of(a) == ElementTarget(ByName{"a"})) << debug_text(a);
    }
    // The remaining seven of the twelve actions; an action type added with a target belongs in the
    // list above, one without in this one.
    const AgentAction without_target[] = {KeyCombo{"ctrl+s"}, Wait{1},   LaunchApp{"n", {}, {}}, FocusWindow{"w"},
                                          Done{"d"},          Error{"e", true}, AskUser{"q"}};
    for (const AgentAction& a : without_target) EXPECT_EQ(target_of(a), nullptr) << debug_text(a);
}

// --- targets ----------------------------------------------------------------------------------

TEST(TargetReader, ReadsEveryVariantAndForm) {
    // A target's tag may be its name or, inside an action, its number in the order of the tag
    // list, counting from 0: 0 is by_name, 2 by_coordinates, 4 by_index. Members of other target
    // types are skipped whatever their type, so automation_id: 5 does not matter beside a name.
    // Coordinates are not held to a screen size, so -5 and 20000 read, and index takes the full
    // unsigned 64 bits.
    const ReadCase cases[] = {
        {"by_name", in_click(R"({"type": "by_name", "name": "Save"})"), Click{ByName{"Save"}}},
        {"by_name_extra_key_ignored", in_click(R"({"type": "by_name", "name": "Save", "automation_id": 5})"), Click{ByName{"Save"}}},
        {"by_name_tag_number", in_click(R"({"type": 0, "name": "Save"})"), Click{ByName{"Save"}}},
        {"by_name_array", in_click(R"(["by_name", "Save"])"), Click{ByName{"Save"}}},
        {"by_name_array_tag_number", in_click(R"([0, "Save"])"), Click{ByName{"Save"}}},
        {"by_name_empty", in_click(R"({"type": "by_name", "name": ""})"), Click{ByName{""}}},
        {"by_automation_id", in_click(R"({"automation_id": "btnSave", "type": "by_automation_id"})"), Click{ByAutomationId{"btnSave"}}},
        {"by_coordinates", in_click(R"({"type": "by_coordinates", "x": 500, "y": 300})"), Click{ByCoordinates{500, 300}}},
        {"by_coordinates_off_screen", in_click(R"({"type": 2, "x": -5, "y": 20000})"), Click{ByCoordinates{-5, 20000}}},
        {"by_description", in_click(R"({"type": "by_description", "description": "Save button"})"), Click{ByDescription{"Save button"}}},
        {"by_index", in_click(R"({"type": "by_index", "control_type": "Button", "index": 1})"), Click{ByIndex{"Button", 1}}},
        {"by_index_u64_max", in_click(R"([4, "Button", 18446744073709551615])"),
         Click{ByIndex{"Button", std::numeric_limits<std::uint64_t>::max()}}},
    };
    for (const auto& c : cases) expect_reads(c);

    // Read on its own (not inside an action), the usual forms read the same.
    const auto direct = json_read::read_text(R"({"name": "Save", "type": "by_name", "x": 1})", element_target_reader());
    // Here the target is the outermost value, so no action has buffered it. The member x belongs
    // to another target type and is skipped on this route too.
    ASSERT_TRUE(direct.ok()) << direct.error().text();
    EXPECT_TRUE(*direct == ElementTarget(ByName{"Save"}));
}

TEST(TargetReader, RefusesMalformedTargets) {
    const std::string tags = "expected one of `by_name`, `by_automation_id`, `by_coordinates`, `by_description`, `by_index`";
    // Number tags fail in two ways: 5 and 7 are indexes in kind but lie outside 0 to 4, an
    // "invalid value", whereas -1 and 0.0 are not taken as indexes at all and give an "invalid
    // type". A second type member is refused even if it repeats the first value. With both
    // coordinates missing, x is named, being first in field order. Lengths again leave out the
    // tag: ["by_coordinates", 500] has length 1.
    const FaultCase cases[] = {
        {"bare_string", in_click(R"("Save")"), "invalid type: string \"Save\", expected internally tagged enum ElementTarget"},
        {"number", in_click("5"), "invalid type: integer `5`, expected internally tagged enum ElementTarget"},
        {"boolean", in_click("true"), "invalid type: boolean `true`, expected internally tagged enum ElementTarget"},
        {"null", in_click("null"), "invalid type: null, expected internally tagged enum ElementTarget"},
        {"no_tag", in_click(R"({"name": "Save"})"), "missing field `type`"},
        {"empty_array", in_click("[]"), "missing field `type`"},
        {"two_tags", in_click(R"({"type": "by_name", "name": "a", "type": "by_name"})"), "duplicate field `type`"},
        {"tag_unknown", in_click(R"({"type": "ByName", "name": "a"})"), "unknown variant `ByName`, " + tags},
        {"tag_number_5", in_click(R"({"type": 5})"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"tag_number_7_in_array", in_click("[7, 1]"), "invalid value: integer `7`, expected variant index 0 <= i < 5"},
        {"tag_negative", in_click(R"({"type": -1})"), "invalid type: integer `-1`, expected variant identifier"},
        {"tag_fraction", in_click(R"({"type": 0.0})"), "invalid type: floating point `0.0`, expected variant identifier"},
        {"by_name_without_name", in_click(R"({"type": "by_name"})"), "missing field `name`"},
        {"name_twice", in_click(R"({"type": "by_name", "name": "a", "name": "a"})"), "duplicate field `name`"},
        {"automation_id_missing", in_click(R"({"type": "by_automation_id", "name": "a"})"), "missing field `automation_id`"},
        {"y_missing", in_click(R"({"type": "by_coordinates", "x": 1})"), "missing field `y`"},
        {"x_first_missing", in_click(R"({"type": "by_coordinates"})"), "missing field `x`"},
        {"description_missing", in_click(R"({"type": "by_description"})"), "missing field `description`"},
        {"control_type_missing", in_click(R"({"type": "by_index", "index": 0})"), "missing field `control_type`"},
        {"index_missing", in_click(R"({"type": "by_index", "control_type": "Button"})"), "missing field `index`"},
        {"x_fraction", in_click(R"({"type": "by_coordinates", "x": 1.0, "y": 2})"), "invalid type: floating point `1.0`, expected i32"},
        {"x_exponent", in_click(R"({"type": "by_coordinates", "x": 1e3, "y": 2})"), "invalid type: floating point `1000.0`, expected i32"},
        {"x_beyond_i32", in_click(R"({"type": "by_coordinates", "x": 2147483648, "y": 2})"), "invalid value: integer `2147483648`, expected i32"},
        {"y_as_string", in_click(R"({"type": "by_coordinates", "x": 1, "y": "300"})"), "invalid type: string \"300\", expected i32"},
        {"index_negative", in_click(R"({"type": "by_index", "control_type": "Button", "index": -1})"), "invalid value: integer `-1`, expected u64"},
        {"name_number", in_click(R"({"type": "by_name", "name": 5})"), "invalid type: integer `5`, expected a string"},
        {"array_by_name_short", in_click(R"(["by_name"])"), "invalid length 0, expected struct variant ElementTarget::ByName with 1 element"},
        {"array_by_automation_id_short", in_click(R"(["by_automation_id"])"),
         "invalid length 0, expected struct variant ElementTarget::ByAutomationId with 1 element"},
        {"array_by_coordinates_short", in_click(R"(["by_coordinates", 500])"),
         "invalid length 1, expected struct variant ElementTarget::ByCoordinates with 2 elements"},
        {"array_by_description_short", in_click("[3]"), "invalid length 0, expected struct variant ElementTarget::ByDescription with 1 element"},
        {"array_by_index_short", in_click(R"(["by_index", "Button"])"),
         "invalid length 1, expected struct variant ElementTarget::ByIndex with 2 elements"},
        {"array_by_coordinates_long", in_click(R"(["by_coordinates", 1, 2, 3])"), "invalid length 3, expected 2 elements in sequence"},
        {"array_by_name_long", in_click(R"(["by_name", "a", "b"])"), "invalid length 2, expected 1 element in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.json), c.message) << c.name;
}

TEST(TargetReader, TagNumberOnlyInsideAnAction) {
    // The number form belongs to the buffered copy an action's fields are read from; a target
    // read from text by itself names its variant by tag only.
    const auto r = json_read::read_text(R"({"type": 0, "name": "Save"})", element_target_reader());
    ASSERT_FALSE(r.ok());
    // Column 10 is the 0 itself: read directly from text, the tag is checked in place. The same
    // object inside a click reads as by_name in ReadsEveryVariantAndForm.
    EXPECT_EQ(r.error().text(), "invalid type: integer `0`, expected variant identifier at line 1 column 10");
}

// --- debug texts ------------------------------------------------------------------------------

TEST(DebugText, ActionsTargetsAndDirections) {
    struct Case {
        AgentAction action;
        const char* text;
    };
    // An optional prints as Some("...") or None, which keeps an absent executable apart from a
    // given one. -2147483647 - 1 spells the smallest 32-bit int because 2147483648 alone does not
    // fit an int, and the minus sign would be applied only after that.
    const Case cases[] = {
        {Wait{500}, "Wait { milliseconds: 500 }"},
        {KeyCombo{"ctrl+s"}, "KeyCombo { keys: \"ctrl+s\" }"},
        {Scroll{ByCoordinates{640, 400}, ScrollDirection::Down, 3},
         "Scroll { target: ByCoordinates { x: 640, y: 400 }, direction: Down, amount: 3 }"},
        {LaunchApp{"Notepad", "notepad.exe", {}}, "LaunchApp { app_name: \"Notepad\", executable: Some(\"notepad.exe\"), arguments: None }"},
        {LaunchApp{"cmd", {}, "/c dir"}, "LaunchApp { app_name: \"cmd\", executable: None, arguments: Some(\"/c dir\") }"},
        {Click{ByName{"Save"}}, "Click { target: ByName { name: \"Save\" } }"},
        {DoubleClick{ByAutomationId{"btnSave"}}, "DoubleClick { target: ByAutomationId { automation_id: \"btnSave\" } }"},
        {RightClick{ByDescription{"Save button"}}, "RightClick { target: ByDescription { description: \"Save button\" } }"},
        {Type{ByIndex{"Button", 1}, "hi", true}, "Type { target: ByIndex { control_type: \"Button\", index: 1 }, text: \"hi\", clear_first: true }"},
        {Scroll{ByCoordinates{-5, 0}, ScrollDirection::Up, -2147483647 - 1},
         "Scroll { target: ByCoordinates { x: -5, y: 0 }, direction: Up, amount: -2147483648 }"},
        {Scroll{ByName{""}, ScrollDirection::Left, 0}, "Scroll { target: ByName { name: \"\" }, direction: Left, amount: 0 }"},
        {Scroll{ByName{"x"}, ScrollDirection::Right, 1}, "Scroll { target: ByName { name: \"x\" }, direction: Right, amount: 1 }"},
        {FocusWindow{"Untitled - Notepad"}, "FocusWindow { window_title_contains: \"Untitled - Notepad\" }"},
        {Done{""}, "Done { result: \"\" }"},
        {Error{"No window", false}, "Error { message: \"No window\", recoverable: false }"},
        {AskUser{"Which file?"}, "AskUser { question: \"Which file?\" }"},
        {Wait{4294967295U}, "Wait { milliseconds: 4294967295 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.action), c.text);

    // Targets and directions can be printed by themselves too, in the form they have inside an
    // action. The index is the largest unsigned 64-bit value; printed as signed it would come out
    // as -1.
    EXPECT_EQ(debug_text(ElementTarget(ByIndex{"Button", 18446744073709551615ULL})),
              "ByIndex { control_type: \"Button\", index: 18446744073709551615 }");
    EXPECT_EQ(debug_text(ScrollDirection::Up), "Up");
    EXPECT_EQ(debug_text(ScrollDirection::Down), "Down");
}

TEST(DebugText, TextsAreQuotedOnOneLine) {
    // The zero byte is added as a char because a literal turned into a std::string would stop
    // before it. "\x01" stands in a literal of its own since a hex escape takes all hex digits
    // that follow: written as "\x01caf" it would swallow c, a and f.
    const std::string typed = std::string("say \"hi\"\nC:\\tmp\t\r") + '\0' + "\x01" + "caf\xC3\xA9";
    const std::string text = debug_text(Type{ByName{"a\"b"}, typed, false});
    EXPECT_EQ(text, "Type { target: ByName { name: \"a\\\"b\" }, text: \"say \\\"hi\\\"\\nC:\\\\tmp\\t\\r\\0\\u{1}caf\xC3\xA9\", "
                    "clear_first: false }");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The same escaping applies in other action types and inside Some(...), where the inner quotes
    // are escaped and the outer ones belong to the form.
    EXPECT_EQ(debug_text(LaunchApp{"a\nb", "\"x\"", {}}),
              "LaunchApp { app_name: \"a\\nb\", executable: Some(\"\\\"x\\\"\"), arguments: None }");
}

// Runs reader and printer together. JSON's \n is turned into a real line feed by the reader and
// back into the two characters \n by debug_text, the array target comes out with its field names,
// and the skipped confidence does not appear.
TEST(DebugText, ReadActionsShowAsTheyWereWritten) {
    const auto r = json_read::read_text(
        R"({"type": "type", "target": ["by_index", "Edit", 2], "text": "line\none", "clear_first": true, "confidence": 1})",
        action_reader());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(debug_text(*r), "Type { target: ByIndex { control_type: \"Edit\", index: 2 }, text: \"line\\none\", clear_first: true }");
}

}  // namespace
}  // namespace kelo::agent
