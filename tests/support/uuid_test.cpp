/*
 * Checks that generated ids have the version 4 form and survive parsing and writing, and that the
 * parser accepts a fixed set of spellings and nothing close to them. Whatever spelling is read,
 * to_string() writes lower case with hyphens.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelo::support {
namespace {

TEST(UuidV4, IsLowerCaseHyphenatedVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        // Index 14 is the first digit of the third group and holds the version; index 19 starts
        // the fourth, where the variant bits 10 leave 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        const auto parsed = parse_uuid(id);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->to_string(), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ParseUuid, AcceptsTheUsualFormsInEitherCase) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-BB680E5FE0C8"}) {
        const auto parsed = parse_uuid(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->to_string(), canonical) << text;
    }
}

TEST(ParseUuid, RefusesOtherShapes) {
    // Many of these are one step from a valid form: a digit short or over, or a hyphen moved while
    // the length stays 36. Braces need the hyphenated form, and the urn prefix has to be in lower
    // case although the digits needn't be.
    for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
                             "67e5504410b1-426f-9247-bb680e5fe0c8-", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                             "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                             "(67e55044-10b1-426f-9247-bb680e5fe0c8)", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
        EXPECT_FALSE(parse_uuid(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace kelo::support
