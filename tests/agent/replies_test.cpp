/*
 * Checks how text replies that carry a JSON object are turned into step, element location and task
 * analysis values, and pins the exact error text when they are not. The tests follow the path of a
 * reply: the object is cut out of the surrounding prose, the cut is read as JSON, and its members
 * are matched to the fields of the result. A fault in the cut gives one fixed message, while a
 * later fault names the kind of reply and a line and column. Most tests are tables whose case name
 * is printed on failure, and failure_of reduces a result to one string for comparison.
 */
#include "agent/vision/replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelo::agent::vision {
namespace {

using error::AgentError;

// Turns a result into one comparable string, so a table can state just the expected text. It uses
// EXPECT rather than ASSERT because GoogleTest's ASSERT macros return without a value and so only
// work in void functions.
template <class T>
std::string failure_of(const support::Result<T, AgentError>& r) {
    // A reply that was read unexpectedly yields this marker, which matches none of the expected
    // error texts, so the comparison fails visibly and error() is not called on a success.
    if (r) return "<read>";
    EXPECT_EQ(r.error().kind(), AgentError::Kind::VlmApi);
    return r.error().display();
}

// The two literals join into a single line of JSON. The action is a nested object with a nested
// target, so a cut that stopped at the first closing brace would break it.
const std::string kStep =
    R"({"reasoning": "The Save button is visible", "action": {"type": "click", "target": {"type": "by_name", "name": "Save"}}, )"
    R"("confidence": 0.9, "next_expected_state": "The dialog closes"})";

// --- cutting the object out of the reply ------------------------------------------------------

TEST(Replies, ExtractCutsFromTheFirstOpeningToTheLastClosingBrace) {
    // An empty object means that no cut is expected. The cut goes by brace characters alone,
    // without regard to strings or nesting: two objects come back as one piece with the prose
    // between them, and a brace in a trailing smiley extends the cut. Rejecting such a piece is
    // left to the JSON reading that follows.
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> object;
    };
    const Case cases[] = {
        {"bare", R"({"a": 1})", R"({"a": 1})"},
        {"fenced_with_prose", "Here you go:\n```json\n{\"a\": {\"b\": 2}}\n```\nHope that helps.", "{\"a\": {\"b\": 2}}"},
        {"two_objects", R"({"a": 1} and {"b": 2})", R"({"a": 1} and {"b": 2})"},
        {"braces_in_strings_count", R"(Use {"a": "}"} not "{")", R"({"a": "}"})"},
        {"closing_brace_in_prose_after", R"({"a": 1} :-})", R"({"a": 1} :-})"},
        {"just_braces", "{}", "{}"},
        {"no_opening", R"("a": 1})", std::nullopt},
        {"no_closing", R"({"a": 1)", std::nullopt},
        {"closing_before_opening", "} then {", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto cut = extract_json_object(c.reply);
        // Presence is compared first, so a cut that is missing or unexpected is reported by
        // itself; the contents are compared only when both sides have a value.
        EXPECT_EQ(cut.has_value(), c.object.has_value()) << c.name;
        if (cut && c.object) {
            EXPECT_EQ(*cut, *c.object) << c.name;
        }
    }
    // The cut is a view into the reply itself.
    const std::string reply = "x {} y";
    // Both sides are character pointers, so EXPECT_EQ compares addresses, not text: the brace sits
    // at index 2 of "x {} y". The reply is a named variable because the view is only good while
    // the string it points into lives.
    EXPECT_EQ(extract_json_object(reply)->data(), reply.data() + 2);
}

// --- step replies -----------------------------------------------------------------------------

TEST(Replies, ReadsAStepReplyWrappedInProse) {
    // The newlines and code fences lie outside the outermost braces, so they never reach the JSON
    // reader.
    const auto step = parse_vlm_response("I will save the file.\n```json\n" + kStep + "\n```\nLet me know.");
    ASSERT_TRUE(step.ok()) << step.error().display();
    EXPECT_EQ(step->reasoning, "The Save button is visible");
    // The comparison is wrapped in EXPECT_TRUE, with debug_text supplying the readable action if
    // it fails.
    EXPECT_TRUE(step->action == AgentAction(action::Click{target::ByName{"Save"}})) << debug_text(step->action);
    EXPECT_FLOAT_EQ(step->confidence, 0.9F);
    EXPECT_EQ(step->next_expected_state, "The dialog closes");
}

TEST(Replies, StepReplyOptionalAndUnknownMembers) {
    // Shared tail of the replies below. The confidence is deliberately last and a single digit,
    // since the out-of-range reply further down replaces just that final character.
    const std::string rest = R"("action": {"type": "wait", "milliseconds": 250}, "confidence": 1)";
    // Three ways to end up without an expected state: the member is absent, it is null, or it is
    // absent among unknown members. The unknown ones are skipped even when they hold nested
    // values. Confidence is written as the integer 1 and still reads as a float.
    for (const std::string& reply : {R"({"reasoning": "r", )" + rest + "}",
                                    R"({"reasoning": "r", )" + rest + R"(, "next_expected_state": null})",
                                    R"({"thoughts": {"deep": [1, 2]}, "reasoning": "r", "explanation": "again", )" + rest + "}"}) {
        const auto step = parse_vlm_response(reply);
        ASSERT_TRUE(step.ok()) << reply << ": " << step.error().display();
        EXPECT_EQ(step->next_expected_state, std::nullopt) << reply;
        EXPECT_TRUE(step->action == AgentAction(action::Wait{250})) << reply;
        EXPECT_FLOAT_EQ(step->confidence, 1.0F);
    }
    // No range is checked.
    const auto odd = parse_vlm_response(R"({"reasoning": "", )" + rest.substr(0, rest.size() - 1) + "-3.5}");
    ASSERT_TRUE(odd.ok()) << odd.error().display();
    EXPECT_FLOAT_EQ(odd->confidence, -3.5F);
}

TEST(Replies, StepReplyFaults) {
    // This text is 45 characters long, and the columns expected below depend on that. For the
    // missing confidence: 19 characters up to the action, 45 for it and 1 for the closing brace
    // put the fault at column 65.
    const std::string wait = R"("action": {"type": "wait", "milliseconds": 1})";
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    };
    // Positions count from the opening brace of the cut, not from the start of the reply: "Step: "
    // does not shift column 84 in closing_brace_in_prose_after. A missing field is reported at the
    // object's closing brace, a repeated one at the end of the second key, and a wrong type at the
    // end of the value. Inside an action, a bad number is reported at the action's closing brace
    // (column 47, not 46), but an unknown tag at the end of the tag itself.
    const Case cases[] = {
        {"no_opening_brace", "I cannot see the screen.", "VLM API error: No JSON found in response"},
        {"closing_before_opening", "Sorry } I failed {", "VLM API error: No JSON found in response"},
        {"no_closing_brace", R"({"reasoning": "r")", "VLM API error: No JSON found in response"},
        {"no_confidence", R"({"reasoning": "r", )" + wait + "}",
         "VLM API error: Failed to parse VLM response: missing field `confidence` at line 1 column 65"},
        {"no_action", R"({"reasoning": "r", "confidence": 0.5})",
         "VLM API error: Failed to parse VLM response: missing field `action` at line 1 column 37"},
        {"reasoning_repeated_with_equal_value", R"({"reasoning": "r", "reasoning": "r", )" + wait + R"(, "confidence": 1})",
         "VLM API error: Failed to parse VLM response: duplicate field `reasoning` at line 1 column 30"},
        {"confidence_as_string", R"({"reasoning": "r", )" + wait + R"(, "confidence": "0.9"})",
         "VLM API error: Failed to parse VLM response: invalid type: string \"0.9\", expected f32 at line 1 column 85"},
        {"expected_state_not_text", R"({"reasoning": "r", )" + wait + R"(, "confidence": 1, "next_expected_state": 3})",
         "VLM API error: Failed to parse VLM response: invalid type: integer `3`, expected a string at line 1 column 107"},
        {"action_fault_at_the_action_end", "{\"reasoning\": \"r\",\n \"action\": {\"type\": \"wait\", \"milliseconds\": -1},\n \"confidence\": 1}",
         "VLM API error: Failed to parse VLM response: invalid value: integer `-1`, expected u32 at line 2 column 47"},
        {"action_unknown_tag", R"({"reasoning": "r", "action": {"type": "press"}, "confidence": 1})",
         "VLM API error: Failed to parse VLM response: unknown variant `press`, expected one of `click`, `double_click`, "
         "`right_click`, `type`, `key_combo`, `scroll`, `wait`, `launch_app`, `focus_window`, `done`, `error`, `ask_user` "
         "at line 1 column 45"},
        {"two_objects", R"({"reasoning": "r", )" + wait + R"(, "confidence": 1} {"reasoning": "again"})",
         "VLM API error: Failed to parse VLM response: trailing characters at line 1 column 84"},
        {"closing_brace_in_prose_after", R"(Step: {"reasoning": "r", )" + wait + R"(, "confidence": 1} (done})",
         "VLM API error: Failed to parse VLM response: trailing characters at line 1 column 84"},
        // What follows the object matters only once the object itself reads.
        {"faulty_object_then_text", R"({"reasoning": 5} is what I think })",
         "VLM API error: Failed to parse VLM response: invalid type: integer `5`, expected a string at line 1 column 15"},
        {"syntax_error", R"({"reasoning": "r", })", "VLM API error: Failed to parse VLM response: trailing comma at line 1 column 20"},
        {"empty_object", "{}", "VLM API error: Failed to parse VLM response: missing field `reasoning` at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(parse_vlm_response(c.reply)), c.error) << c.name;
}

// --- element locations ------------------------------------------------------------------------

TEST(Replies, ReadsElementLocations) {
    const auto found = parse_element_location(
        "```json\n{\"x\": 10, \"y\": -4, \"width\": 80, \"height\": 24, \"confidence\": 1, \"description\": \"Save button\"}\n```");
    ASSERT_TRUE(found.ok()) << found.error().display();
    // A negative y is a valid position, and the integer confidence 1 reads as 1.0.
    EXPECT_EQ(*found, (ElementLocation{10, -4, 80, 24, 1.0F, "Save button"}));

    // The locator's not-found answer reads like any other; the caller decides by the confidence.
    const auto none = parse_element_location(
        R"({"description": "No such element", "x": 0, "y": 0, "width": 0, "height": 0, "confidence": 0.0})");
    // The members come in another order than above and the box has no area; neither stops the
    // reading.
    ASSERT_TRUE(none.ok()) << none.error().display();
    EXPECT_EQ(*none, (ElementLocation{0, 0, 0, 0, 0.0F, "No such element"}));
}

TEST(Replies, ElementLocationFaults) {
    // The argument is pasted in as raw JSON, so a string value has to bring its own quotes. Six
    // characters precede it, which puts the end of the value at column 6 plus its length: 10 for
    // 10.5 and 9 for 1e2.
    const auto with_x = [](const std::string& x) {
        return R"({"x": )" + x + R"(, "y": 1, "width": 2, "height": 3, "confidence": 0.8, "description": "d"})";
    };
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    };
    // Any fraction or exponent makes a number floating point, so 1e2 is refused although it is
    // whole, and the message shows it as 100.0. The value 2147483648 is one past the i32 maximum.
    // When several members are missing, the first in field order is named, here x, whatever order
    // the reply uses.
    const Case cases[] = {
        {"x_fraction", with_x("10.5"), "invalid type: floating point `10.5`, expected i32 at line 1 column 10"},
        {"x_exponent", with_x("1e2"), "invalid type: floating point `100.0`, expected i32 at line 1 column 9"},
        {"x_beyond_i32", with_x("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
        {"x_as_string", with_x("\"10\""), "invalid type: string \"10\", expected i32 at line 1 column 10"},
        {"x_null", with_x("null"), "invalid type: null, expected i32 at line 1 column 10"},
        {"no_description", R"({"x": 1, "y": 1, "width": 2, "height": 3, "confidence": 0.8})", "missing field `description` at line 1 column 60"},
        {"first_missing_in_field_order", R"({"description": "d", "confidence": 1})", "missing field `x` at line 1 column 37"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(parse_element_location(c.reply)), "VLM API error: Failed to parse element location: " + c.error)
            << c.name;
    }
    // Without braces the cut fails before any parsing, so the message lacks the "Failed to parse
    // element location" part.
    EXPECT_EQ(failure_of(parse_element_location("No element found.")), "VLM API error: No JSON found in response");
}

// --- task analyses ----------------------------------------------------------------------------

std::string analysis(const std::string& application, const std::string& rest = R"("initial_steps": ["Open", "Type"])") {
    return R"({"target_application": )" + application +
           R"(, "task_summary": "Write a note", "requires_app_launch": true, "confidence": 0.75, )" + rest + "}";
}

TEST(Replies, ReadsTaskAnalyses) {
    const auto full = parse_task_analysis(
        "Analysis:\n" +
        analysis(R"({"name": "Notepad", "executable": "notepad.exe", "window_title_hint": "Notepad", "app_type": "text_editor"})"));
    ASSERT_TRUE(full.ok()) << full.error().display();
    // The aggregate is filled in field order, with the steps before the confidence, while the
    // reply gives the confidence first.
    EXPECT_EQ(*full, (TaskAnalysis{TargetApplication{"Notepad", "notepad.exe", "Notepad", AppType::TextEditor}, "Write a note",
                                   true, {"Open", "Type"}, 0.75F}));

    struct Case {
        const char* name;
        std::string reply;
        TargetApplication application;
        std::vector<std::string> steps;
    };
    const std::vector<std::string> steps = {"Open", "Type"};
    // Absent and null optionals both read as empty. The app type may be a plain string or a map of
    // its name to null, and the application may be an array holding name, executable, window title
    // hint and app type in that order. An empty list of steps is valid; only leaving the member
    // out is a fault.
    const Case cases[] = {
        {"no_optionals", analysis(R"({"name": "Edge", "app_type": "browser"})"), {"Edge", {}, {}, AppType::Browser}, steps},
        {"null_optionals", analysis(R"({"name": "Files", "executable": null, "window_title_hint": null, "app_type": "file_explorer"})"),
         {"Files", {}, {}, AppType::FileExplorer}, steps},
        {"app_type_as_map", analysis(R"({"name": "Excel", "app_type": {"office": null}})"), {"Excel", {}, {}, AppType::Office}, steps},
        {"application_as_array", analysis(R"(["Exact", "exact.exe", null, "custom"])"), {"Exact", "exact.exe", {}, AppType::Custom}, steps},
        {"no_initial_steps", analysis(R"({"name": "Edge", "app_type": "browser"})", R"("initial_steps": [])"),
         {"Edge", {}, {}, AppType::Browser}, {}},
    };
    for (const auto& c : cases) {
        const auto r = parse_task_analysis(c.reply);
        // ASSERT stops the whole test here, since the lines below look into the result and need it
        // to hold a value.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(r->target_application, c.application) << c.name;
        EXPECT_EQ(r->initial_steps, c.steps) << c.name;
        EXPECT_TRUE(r->requires_app_launch) << c.name;
    }
}

TEST(Replies, TaskAnalysisFaults) {
    const std::string edge = R"({"name": "Edge", "app_type": "browser"})";
    const std::string kinds = "expected one of `browser`, `text_editor`, `file_explorer`, `office`, `custom`";
    struct Case {
        const char* name;
        std::string reply;
        std::string error;  // without the position
    };
    // A renamed member counts as unknown and is skipped, so "steps" surfaces as a missing
    // initial_steps. App types are matched with exact case. An array one element short reports its
    // length, while one element too many reports trailing characters. The repeated application is
    // caught at its second key, before the other missing members are noticed. The launch flag case
    // is written out in full because the helper always sends true.
    const Case cases[] = {
        {"no_initial_steps", analysis(edge, R"("steps": [])"), "missing field `initial_steps`"},
        {"initial_steps_null", analysis(edge, R"("initial_steps": null)"), "invalid type: null, expected a sequence"},
        {"initial_step_not_text", analysis(edge, R"("initial_steps": ["Open", 2])"), "invalid type: integer `2`, expected a string"},
        {"app_type_capitalised", analysis(R"({"name": "Edge", "app_type": "Browser"})"), "unknown variant `Browser`, " + kinds},
        {"app_type_outside_the_five", analysis(R"({"name": "Term", "app_type": "terminal"})"), "unknown variant `terminal`, " + kinds},
        {"app_type_missing", analysis(R"({"name": "Edge"})"), "missing field `app_type`"},
        {"name_missing", analysis(R"({"app_type": "browser"})"), "missing field `name`"},
        {"application_as_string", analysis(R"("Notepad")"), "invalid type: string \"Notepad\", expected struct TargetApplication"},
        {"application_array_short", analysis(R"(["Edge", null, null])"),
         "invalid length 3, expected struct TargetApplication with 4 elements"},
        {"application_array_long", analysis(R"(["Edge", null, null, "browser", 1])"), "trailing characters"},
        {"launch_flag_as_string",
         R"({"target_application": {"name": "Edge", "app_type": "browser"}, "task_summary": "s", "requires_app_launch": "true", )"
         R"("initial_steps": [], "confidence": 1})",
         "invalid type: string \"true\", expected a boolean"},
        {"application_repeated", R"({"target_application": )" + edge + R"(, "target_application": )" + edge + "}",
         "duplicate field `target_application`"},
    };
    const std::string prefix = "VLM API error: Failed to parse task analysis: ";
    for (const auto& c : cases) {
        const std::string failure = failure_of(parse_task_analysis(c.reply));
        ASSERT_EQ(failure.rfind(prefix + c.error + " at line 1 column ", 0), 0u) << c.name << ": " << failure;
    }
    // One case is checked with its column: 23 characters lead up to the application and 38 more
    // reach the end of "Browser", which gives 61.
    EXPECT_EQ(failure_of(parse_task_analysis(analysis(R"({"name": "Edge", "app_type": "Browser"})"))),
              prefix + "unknown variant `Browser`, " + kinds + " at line 1 column 61");
    // An array at the top level holds no braces, so it fails in the cut and not as a wrong type.
    EXPECT_EQ(failure_of(parse_task_analysis("[1, 2]")), "VLM API error: No JSON found in response");
}

}  // namespace
}  // namespace kelo::agent::vision
