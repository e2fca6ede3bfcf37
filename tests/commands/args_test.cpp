#include "commands/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo::commands {
namespace {

using nlohmann::json;

Args args_of(const char* command, json body) { return Args(command, framework::InvokeBody(std::move(body))); }

template <class T>
std::string error_of(const ArgResult<T>& r) {
    return r ? std::string("<ok>") : r.error();
}

struct RefusalCase {
    const char* name;
    const char* kind;  // which reader
    json value;
    std::string reason;
};

std::string refuse(const Args& a, const std::string& kind) {
    if (kind == "text") return error_of(a.text("k"));
    if (kind == "optional_text") return error_of(a.optional_text("k"));
    if (kind == "i64") return error_of(a.i64("k"));
    if (kind == "u64") return error_of(a.u64("k"));
    if (kind == "optional_i32") return error_of(a.optional_i32("k"));
    if (kind == "optional_bool") return error_of(a.optional_bool("k"));
    if (kind == "text_map") return error_of(a.text_map("k"));
    if (kind == "byte_array") return error_of(a.byte_array("k"));
    return "unknown kind";
}

TEST(Args, RefusalsCarryTheReadersDescription) {
    const std::vector<RefusalCase> cases = {
        {"text_from_number", "text", 5, "invalid type: integer `5`, expected a string"},
        {"text_from_null", "text", nullptr, "invalid type: null, expected a string"},
        {"optional_text_from_bool", "optional_text", true, "invalid type: boolean `true`, expected a string"},
        {"i64_from_string", "i64", "12", "invalid type: string \"12\", expected i64"},
        {"i64_from_fraction", "i64", 1.5, "invalid type: floating point `1.5`, expected i64"},
        {"i64_above_range", "i64", 9223372036854775808ULL, "invalid value: integer `9223372036854775808`, expected i64"},
        {"u64_negative", "u64", -1, "invalid value: integer `-1`, expected u64"},
        {"u64_fraction", "u64", 2.0, "invalid type: floating point `2.0`, expected u64"},
        {"i32_above_range", "optional_i32", 3000000000LL, "invalid value: integer `3000000000`, expected i32"},
        {"i32_below_range", "optional_i32", -2147483649LL, "invalid value: integer `-2147483649`, expected i32"},
        {"bool_from_string", "optional_bool", "true", "invalid type: string \"true\", expected a boolean"},
        {"map_from_array", "text_map", json::array(), "invalid type: sequence, expected a map"},
        {"map_with_number_value", "text_map", json{{"a", 1}}, "invalid type: integer `1`, expected a string"},
        {"bytes_from_object", "byte_array", json::object(), "invalid type: map, expected a sequence"},
        {"byte_above_255", "byte_array", json{1, 256}, "invalid value: integer `256`, expected u8"},
        {"byte_negative", "byte_array", json{-1}, "invalid value: integer `-1`, expected u8"},
    };
    for (const auto& c : cases) {
        const auto a = args_of("cmd", json{{"k", c.value}});
        EXPECT_EQ(refuse(a, c.kind), "invalid args `k` for command `cmd`: " + c.reason) << c.name;
    }
}

TEST(Args, AcceptedValuesAtTheEdgesOfEachRange) {
    const auto a = args_of("cmd", json{{"min64", INT64_MIN},
                                       {"max64", INT64_MAX},
                                       {"maxu64", UINT64_MAX},
                                       {"zero", 0},
                                       {"min32", INT32_MIN},
                                       {"max32", INT32_MAX},
                                       {"bytes", {0, 255}},
                                       {"map", {{"a", "x"}, {"b", ""}}},
                                       {"nul", nullptr}});
    EXPECT_EQ(*a.i64("min64"), INT64_MIN);
    EXPECT_EQ(*a.i64("max64"), INT64_MAX);
    EXPECT_EQ(*a.u64("maxu64"), UINT64_MAX);
    EXPECT_EQ(*a.u64("zero"), 0u);
    EXPECT_EQ(*a.optional_i32("min32"), INT32_MIN);
    EXPECT_EQ(*a.optional_i32("max32"), INT32_MAX);
    EXPECT_EQ(*a.byte_array("bytes"), (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(a.text_map("map")->at("b"), "");
    EXPECT_EQ(*a.any("nul"), nullptr);
}

TEST(Args, NullAndAbsentMeanNoneForOptionalKinds) {
    const auto a = args_of("cmd", json{{"t", nullptr}, {"n", nullptr}, {"b", nullptr}});
    for (const char* key : {"t", "absent"}) EXPECT_FALSE(a.optional_text(key)->has_value()) << key;
    for (const char* key : {"n", "absent"}) EXPECT_FALSE(a.optional_i32(key)->has_value()) << key;
    for (const char* key : {"b", "absent"}) EXPECT_FALSE(a.optional_bool(key)->has_value()) << key;
}

TEST(Args, MissingRequiredKeyAndBytesPayload) {
    const auto a = args_of("capture_window_screenshot", json::object());
    EXPECT_EQ(error_of(a.i64("hwnd")),
              "invalid args `hwnd` for command `capture_window_screenshot`: "
              "command capture_window_screenshot missing required key hwnd");
    EXPECT_EQ(error_of(a.any("payload")),
              "invalid args `payload` for command `capture_window_screenshot`: "
              "command capture_window_screenshot missing required key payload");

    const Args raw("voice_stt_send_pcm", framework::InvokeBody(framework::Bytes{1, 2, 3}));
    EXPECT_EQ(error_of(raw.byte_array("data")),
              "invalid args `data` for command `voice_stt_send_pcm`: "
              "command voice_stt_send_pcm expected a value for key data but the IPC call used a bytes payload");
    EXPECT_EQ(error_of(raw.optional_text("listenUrl")),
              "invalid args `listenUrl` for command `voice_stt_send_pcm`: "
              "command voice_stt_send_pcm expected a value for key listenUrl but the IPC call used a bytes payload");
}

TEST(Args, ArgumentsThatAreNotAnObjectLackEveryKey) {
    const auto a = args_of("cmd", json::array({1}));
    EXPECT_EQ(error_of(a.text("x")), "invalid args `x` for command `cmd`: command cmd missing required key x");
    EXPECT_FALSE(a.optional_text("x")->has_value());
}

}  // namespace
}  // namespace kelo::commands
