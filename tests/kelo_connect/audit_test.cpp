/*
 * Checks what is logged about connector calls: the audit record, built from already rendered
 * parameter strings, and the warning for a body that fails to parse. Both logging tests open a
 * capture, make one call and then read the events, so the count of one belongs to that call. The
 * notation test compares returned strings and needs no capture.
 */
#include "kelo_connect/audit.hpp"

#include <gtest/gtest.h>

#include "kelo_connect/connector_fixture.hpp"
#include "kelo_connect/debug_log.hpp"

namespace kelo::kelo_connect {
namespace {

TEST(ConnectAudit, OneInfoRecordWithOpAndParamsAndNoMessage) {
    testing::ScopedLogCapture logs;
    audit::record("getAppointmentTreatmentNotes", audit::group({audit::text("A7"), audit::number(50)}));
    const auto events = logs->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "audit.kelo_connect");
    EXPECT_EQ(events[0].message, "");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].name, "op");
    EXPECT_EQ(events[0].fields[0].value, "getAppointmentTreatmentNotes");
    EXPECT_EQ(events[0].fields[1].name, "params");
    EXPECT_EQ(events[0].fields[1].value, R"(("A7", 50))");
}

TEST(ConnectAudit, ParamsInDebugNotation) {
    struct Case {
        std::string rendered;
        const char* expected;
    };
    // Each text is quoted and its quote, backslash, newline and tab become two visible characters,
    // so a value cannot break the record's line. An absent optional gives None, and a present one
    // keeps its value untrimmed inside Some, as the leading space of " 2026-05-28" shows.
    const Case cases[] = {
        {audit::text("A7"), R"("A7")"},
        {audit::text("say \"hi\"\\\n\t"), R"("say \"hi\"\\\n\t")"},
        {audit::optional_text(std::nullopt), "None"},
        {audit::optional_text(std::string(" 2026-05-28")), R"(Some(" 2026-05-28"))"},
        {audit::optional_bool(false), "Some(false)"},
        {audit::optional_number(-5), "Some(-5)"},
        {audit::group({audit::optional_text(std::nullopt), audit::optional_text(std::nullopt), audit::optional_text(std::nullopt),
                       audit::optional_text(std::nullopt), audit::optional_text(std::nullopt), audit::number(50)}),
         "(None, None, None, None, None, 50)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rendered, c.expected);
}

TEST(ConnectDebugLog, TheParseFailureWarningOmitsTheBody) {
    testing::ScopedLogCapture logs;
    debug_log::log_parse_failure("kelo-connect-appointments-last.json", "{\"secret\":", "EOF while parsing");
    const auto events = logs->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "kelo_lib::kelo_connect::debug_log");
    EXPECT_EQ(events[0].message, "kelo-connect parse failure (body omitted)");
    EXPECT_EQ(events[0].field("file"), "kelo-connect-appointments-last.json");
    EXPECT_EQ(events[0].field("parse_error"), "EOF while parsing");
    // The body {"secret": has 10 bytes; its length is logged in place of its text.
    EXPECT_EQ(events[0].field("body_len"), "10");
    EXPECT_EQ(events[0].all_text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kelo::kelo_connect
