/*
 * Pins down the text an AgentError shows: a fixed prefix for its kind, followed by the message
 * unchanged. A table of errors is compared with full expected strings, the system error case is
 * checked separately, and a last test compares the prefixes with one another.
 */
#include "error/agent_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kelo::error {
namespace {

using Kind = AgentError::Kind;

struct DisplayCase {
    const char* name;
    AgentError error;
    std::string expected;
};

// The odd rows guard against tidying: an empty message keeps the prefix's trailing blank, and
// quotes, spaces and newlines come through as they are.
TEST(AgentError, DisplayIsPrefixThenMessageVerbatim) {
    const std::vector<DisplayCase> cases = {
        {"uia_with_nested_colon", AgentError::ui_automation("Failed to create UIAutomation: Class not registered"),
         "UI Automation error: Failed to create UIAutomation: Class not registered"},
        {"empty_message_keeps_blank", AgentError::exact_pms_not_found(""), "Exact PMS not found: "},
        {"no_trimming_or_quoting", AgentError::system("  \"x\"\n"), "System error:   \"x\"\n"},
        {"nested_prefix_kept", AgentError::window("Failed to focus Exact window"),
         "Window error: Failed to focus Exact window"},
        {"json_wraps_reader_text", AgentError(JsonError{"expected value at line 1 column 1"}),
         "JSON error: expected value at line 1 column 1"},
        {"http", AgentError(HttpError{"connection refused"}), "HTTP error: connection refused"},
        {"image", AgentError(ImageError{"bad PNG"}), "Image error: bad PNG"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.expected) << c.name;
}

TEST(AgentError, IoErrorCarriesTheSystemText) {
    AgentError e(IoError{std::make_error_code(std::errc::no_such_file_or_directory)});
    EXPECT_EQ(e.kind(), Kind::Io);
    // The number comes from ENOENT, so on Linux the text ends in "(os error 2)".
    EXPECT_EQ(e.display(), "IO error: No such file or directory (os error " + std::to_string(ENOENT) + ")");
}

TEST(AgentError, EveryDisplayStartsWithExactlyOnePrefix) {
    // Covers the kinds numbered 0 to 19; the bound has to follow the enum when a kind is added.
    for (int k = 0; k < 20; ++k) {
        const auto kind = static_cast<Kind>(k);
        const auto prefix = AgentError::prefix(kind);
        ASSERT_TRUE(prefix.ends_with(": ")) << prefix;
        int matches = 0;
        for (int other = 0; other < 20; ++other) {
            if (std::string_view(prefix).starts_with(AgentError::prefix(static_cast<Kind>(other)))) ++matches;
        }
        // A prefix always matches itself, so 1 means that no other kind shares it or begins it; a
        // duplicate would give 2.
        EXPECT_EQ(matches, 1) << prefix;
    }
}

}  // namespace
}  // namespace kelo::error
