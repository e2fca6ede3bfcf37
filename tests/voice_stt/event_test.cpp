#include "voice_stt/event.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/json.hpp"

namespace kelo::voice_stt {
namespace {

std::string written(const VoiceSttEvent& event) { return support::dump_compact(event.to_json()); }

TEST(VoiceSttEvent, EachKindIsWrittenWithItsFieldsInOrder) {
    EXPECT_EQ(written(VoiceSttEvent::open()), R"({"kind":"open"})");
    EXPECT_EQ(written(VoiceSttEvent::closed()), R"({"kind":"closed"})");
    EXPECT_EQ(written(VoiceSttEvent::error("Connection reset by peer")),
              R"({"kind":"error","message":"Connection reset by peer"})");
    VoiceSttEvent both{"message", nlohmann::json{{"b", 1}}, std::string("m")};
    EXPECT_EQ(written(both), R"({"kind":"message","data":{"b":1},"message":"m"})");
}

TEST(VoiceSttEvent, ServiceTextIsReadAsOneJsonValue) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"object_keys_sorted", R"({"type":"Results","channel":{"alternatives":[{"transcript":"hi","confidence":0.98}]},"is_final":true})",
         R"({"kind":"message","data":{"channel":{"alternatives":[{"confidence":0.98,"transcript":"hi"}]},"is_final":true,"type":"Results"}})"},
        {"null_is_kept_as_data", "null", R"({"kind":"message","data":null})"},
        {"surrounding_white_space", " \n\t[1,2.5,\"x\"]\r\n ", R"({"kind":"message","data":[1,2.5,"x"]})"},
        {"scalar", "42", R"({"kind":"message","data":42})"},
        {"not_json", "not json", R"({"kind":"message"})"},
        {"two_values", "1 2", R"({"kind":"message"})"},
        {"truncated", R"({"type":)", R"({"kind":"message"})"},
        {"empty", "", R"({"kind":"message"})"},
        // A transcript cut inside a surrogate pair: its half reads as U+FFFD.
        {"half_a_surrogate_pair", R"({"transcript":"ok \ud83e"})", "{\"kind\":\"message\",\"data\":{\"transcript\":\"ok \xEF\xBF\xBD\"}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(VoiceSttEvent::from_service_text(c.text)), c.expected) << c.name;
}

// A value nested deeper than the limit is never built: the message is the "error" event that
// ends the receiver, at any depth past the limit; at the limit it is relayed.
TEST(VoiceSttEvent, AServiceTextNestedTooDeeplyIsAnError) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const VoiceSttEvent at_limit = VoiceSttEvent::from_service_text(nested(support::kMaxJsonDepth));
    EXPECT_EQ(at_limit.kind, "message");
    EXPECT_EQ(written(at_limit), R"({"kind":"message","data":)" + nested(support::kMaxJsonDepth) + "}");
    for (const std::size_t depth : {support::kMaxJsonDepth + 1, std::size_t{30000}}) {
        const VoiceSttEvent event = VoiceSttEvent::from_service_text(nested(depth));
        EXPECT_TRUE(event.is_error()) << depth;
        EXPECT_EQ(written(event), R"({"kind":"error","message":"the service sent a message nested deeper than 127 levels"})")
            << depth;
    }
    // Broken JSON is still a message without data, also when it is deep.
    EXPECT_EQ(written(VoiceSttEvent::from_service_text(std::string(100, '['))), R"({"kind":"message"})");
}

}  // namespace
}  // namespace kelo::voice_stt
