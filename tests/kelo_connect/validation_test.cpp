/*
 * Checks the rules an appointment search must pass, first one at a time (provider code, date
 * range, date and time forms) and then together through check_search. The combined tests fix which
 * failure is reported when several apply, and what the resulting query holds when a bound is left
 * out. Texts are compared in full, so changing a message's wording breaks these tests.
 */
#include "kelo_connect/validation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelo::kelo_connect::validation {
namespace {

// Drops the query and keeps only whether the search passed, or the first failure's text. What the
// query holds is compared in the last test.
std::string outcome(const AppointmentSearchArgs& args) {
    auto r = check_search(args);
    return r ? "ok" : r.error().display();
}

// Shared with the search rows below, so the provider check alone and check_search must give the
// same words.
constexpr const char* kProviderText = "validation error: provider code must be 1-32 alphanumeric characters (._- allowed)";

TEST(ProviderCode, MatchesTheWholeUntrimmedText) {
    struct Case {
        std::string code;
        bool ok;
    };
    // The length limit is inclusive: 32 characters pass and 33 fail. Blanks at either end are
    // refused and not trimmed. The row ending in a newline matters because in some pattern
    // dialects an end anchor also matches just before a final newline, which would let it through.
    const Case cases[] = {
        {"DR1", true},
        {"dr.smith_2", true},
        {"A-B", true},
        {"DR-1.a_2", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"", false},
        {"DR 1", false},
        {" DR1", false},
        {"DR1 ", false},
        {"DR1\n", false},
        {"Dr\xc3\xa9", false},  // a letter outside ASCII
    };
    for (const Case& c : cases) {
        const auto r = validate_provider_code(c.code);
        EXPECT_EQ(r.ok(), c.ok) << '"' << c.code << '"';
        // Only a failed result has an error to read, so the text is compared for the refused codes
        // alone.
        if (!r.ok()) {
            EXPECT_EQ(r.error().display(), kProviderText);
        }
    }
}

TEST(DateRange, OrderBeforeSpan) {
    struct Case {
        // Either bound may be absent. With one bound missing there is no order or span to check,
        // so even a lone 1999 date passes.
        std::optional<std::string> from;
        std::optional<std::string> to;
        const char* expected;
    };
    // The span is the difference in days, not the count of days touched: 1 May to 31 May is 30 and
    // passes, 1 June makes it 31. A range of one day is 0. 15 February to 17 March 2026 is 13 + 17
    // = 30. A reversed range gets the order message, not the span one.
    const Case cases[] = {
        {"2026-05-01", "2026-05-31", "ok"},
        {"2026-05-01", "2026-06-01", "validation error: date range must not exceed 30 days"},
        {"2026-05-01", "2026-05-01", "ok"},
        {"2026-05-02", "2026-05-01", "validation error: 'to' must be on or after 'from'"},
        {"2026-05-02", "2027-05-01", "validation error: date range must not exceed 30 days"},
        {"2026-02-15", "2026-03-17", "ok"},  // 30 days across a short month
        {"2026-05-01", std::nullopt, "ok"},
        {std::nullopt, "1999-01-01", "ok"},
        {" 2026-05-01 ", "  ", "ok"},  // a blank bound counts as not given
    };
    for (const Case& c : cases) {
        const auto r = validate_date_range(c.from, c.to, 30);
        EXPECT_EQ(r.ok() ? std::string("ok") : r.error().display(), c.expected)
            << c.from.value_or("-") << " .. " << c.to.value_or("-");
    }
}

// A date must exist in the calendar as well as fit the form: 29 February passes in 2028, a leap
// year, but 30 February 2026 does not.
TEST(DateAndTimeForms, FollowThePatterns) {
    EXPECT_TRUE(parse_date("2026-05-28"));
    EXPECT_TRUE(parse_date("2028-02-29"));
    EXPECT_FALSE(parse_date("2026-02-30"));
    EXPECT_FALSE(parse_date("2026-13-01"));
    EXPECT_FALSE(parse_date("2026-05-28T00:00:00"));
    EXPECT_FALSE(parse_date("28-05-2026"));
    EXPECT_FALSE(parse_date(""));
    // The value is a day number counted from 1970-01-01 as 0.
    EXPECT_EQ(*parse_date("1970-01-02"), 1);
    EXPECT_TRUE(is_time_of_day("09:15:00"));
    EXPECT_TRUE(is_time_of_day("23:59:59"));
    // Seconds are required and fractions refused. The hour ends at 23, so 24:00:00 is not accepted
    // as midnight.
    EXPECT_FALSE(is_time_of_day("09:15"));
    EXPECT_FALSE(is_time_of_day("24:00:00"));
    EXPECT_FALSE(is_time_of_day("09:60:00"));
    EXPECT_FALSE(is_time_of_day("09:15:00.5"));
}

TEST(SearchChecks, StopAtTheFirstFailureInOrder) {
    struct Case {
        const char* name;
        AppointmentSearchArgs args;
        const char* expected;
    };
    // Where two arguments are bad, the message shows which check ran first: the limit before the
    // date, the time before 'from', the date before the range, the range before the provider.
    // Blank dates fail here, although validate_date_range by itself takes a blank bound as not
    // given. With only a date of 28 May and 'to' of 1 May, 'from' becomes 28 May and the range is
    // reversed. From 18 April to a date of 28 May is 12 + 28 = 40 days, too long, while from 28
    // April it is exactly 30. A status is not range-checked, so -99999 passes.
    const Case cases[] = {
        {"no_arguments", {}, "ok"},
        {"limit_zero", {.limit = 0}, "validation error: limit must be between 1 and 200"},
        {"limit_negative", {.limit = -4}, "validation error: limit must be between 1 and 200"},
        {"limit_201_before_bad_date", {.date = "nope", .limit = 201}, "validation error: limit must be between 1 and 200"},
        {"limits_1_and_200", {.limit = 200}, "ok"},
        {"impossible_date", {.date = "2026-02-30"}, "validation error: 'date' must be YYYY-MM-DD (e.g. 2026-05-28)"},
        {"blank_date", {.date = "  "}, "validation error: 'date' must be YYYY-MM-DD (e.g. 2026-05-28)"},
        {"date_with_blank", {.date = " 2026-05-28"}, "ok"},
        {"short_time", {.time = "09:15"}, "validation error: 'time' must be HH:mm:ss (e.g. 09:15:00)"},
        {"bad_time_before_bad_from", {.from = "x", .time = "9"}, "validation error: 'time' must be HH:mm:ss (e.g. 09:15:00)"},
        {"empty_from", {.from = ""}, "validation error: 'from' must be YYYY-MM-DD (e.g. 2026-05-28)"},
        {"bad_to", {.to = "2026/05/01"}, "validation error: 'to' must be YYYY-MM-DD (e.g. 2026-05-28)"},
        {"bad_date_before_reversed_range", {.date = "x", .from = "2026-05-02", .to = "2026-05-01"},
         "validation error: 'date' must be YYYY-MM-DD (e.g. 2026-05-28)"},
        {"reversed_range", {.from = "2026-05-02", .to = "2026-05-01"}, "validation error: 'to' must be on or after 'from'"},
        {"thirty_one_days", {.from = "2026-05-01", .to = "2026-06-01"}, "validation error: date range must not exceed 30 days"},
        // A bound left out is filled from the date before the range is checked.
        {"to_before_the_date", {.date = "2026-05-28", .to = "2026-05-01"}, "validation error: 'to' must be on or after 'from'"},
        {"date_after_from_by_40_days", {.date = "2026-05-28", .from = "2026-04-18"},
         "validation error: date range must not exceed 30 days"},
        {"date_after_from_by_30_days", {.date = " 2026-05-28", .from = "2026-04-28"}, "ok"},
        {"to_after_the_date_by_31_days", {.date = "2026-05-28", .to = "2026-06-28"},
         "validation error: date range must not exceed 30 days"},
        {"from_after_the_date", {.date = "2026-05-28", .from = "2026-05-29"}, "validation error: 'to' must be on or after 'from'"},
        {"range_before_provider", {.from = "2026-05-01", .to = "2026-06-01", .provider = ""},
         "validation error: date range must not exceed 30 days"},
        {"empty_provider", {.provider = ""}, kProviderText},
        {"provider_behind_space", {.provider = " DR1"}, kProviderText},
        {"provider_33", {.provider = std::string(33, 'x')}, kProviderText},
        {"any_status", {.provider = "DR-1.a_2", .status = -99999}, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.args), c.expected) << c.name;
}

// The leading blank is accepted by the check but not removed: it reaches the query in the date and
// in both bounds filled from it. A limit not given becomes 50.
TEST(SearchChecks, QueryKeepsTextsAsReceivedAndFallsBackToTheDate) {
    auto only_date = check_search({.date = " 2026-05-28"});
    ASSERT_TRUE(only_date.ok());
    EXPECT_EQ(*only_date, (AppointmentSearchQuery{.date = " 2026-05-28", .from = " 2026-05-28", .to = " 2026-05-28", .limit = 50}));

    // A bound that was given stays, and only the missing one takes the date: 'from' remains 1 May
    // and 'to' becomes 28 May. The given limit of 7 replaces the default.
    auto from_only = check_search({.date = "2026-05-28", .from = "2026-05-01", .status = 2, .limit = 7});
    ASSERT_TRUE(from_only.ok());
    EXPECT_EQ(*from_only, (AppointmentSearchQuery{.date = "2026-05-28", .from = "2026-05-01", .to = "2026-05-28",
                                                  .status = 2, .limit = 7}));

    // With no date there is nothing to fill the bounds from. The result must equal a default-built
    // query, so defaults set in the struct and those set by check_search have to agree.
    auto nothing = check_search({});
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(*nothing, AppointmentSearchQuery{});
}

}  // namespace
}  // namespace kelo::kelo_connect::validation
