/*
 * Checks how appointment JSON from the connector is normalised, one item, one response body or one
 * page at a time. Most tests are tables that run JSON through the parser and compare the compact
 * text written back, so a member that could not be used shows up as missing. Time texts have a
 * table of their own, because an appointment's date is built by joining its date and its time. Two
 * tests swap the global logger for a recording one to see what a failed parse logs, then set it to
 * null.
 */
#include "kelo_connect/appointments.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/json.hpp"

namespace kelo::kelo_connect::appointments {
namespace {

using nlohmann::json;

struct Recorded {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
};

// The tests keep a shared_ptr of their own to it, so what it gathered can still be read after it
// has been taken out as the global logger.
class RecordingLogger : public log::Logger {
public:
    // Accepts every level and target, so an empty list of events means that nothing was logged,
    // not that something was filtered out.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& e) override {
        std::lock_guard lock(mutex_);
        events_.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
    }
    std::vector<Recorded> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Recorded> events_;
};

std::string written(const json& item) {
    const auto a = normalize_appointment(item);
    return a ? support::dump_compact(a->to_json()) : "<nothing>";
}

// Two markers keep apart an item that is not an object and an object that yields no date.
std::string date_of(const json& item) {
    const auto a = normalize_appointment(item);
    if (!a) return "<not an object>";
    return a->date.value_or("<absent>");
}

// A usable time replaces the one in the date. Without it, a date that already has a time stays as
// it is, zone included, and a bare one gets T00:00:00. The date is neither checked nor trimmed:
// the number 20260528 and even false are taken as text. A missing or null date gives no date,
// whatever the time is.
TEST(AppointmentDate, JoinsTheDateWithEachFormOfTime) {
    struct Case {
        const char* name;
        json item;
        const char* date;
    };
    // Hours do not wrap at a day: "1.02:03:04.5" is one day and 2 hours, so 24 + 2 gives 26, and
    // its fraction is dropped. A bare number is minutes: 7385 is 123 x 60 + 5, so 123:05, and -90
    // divides toward zero into -1 and -30. Total minutes are rounded first, 90.5 to 91, so 01:31.
    // In an object an unusable member gives way to the next candidate: hours "x" to Hours 3, time
    // "bad" to display "11:45".
    const Case cases[] = {
        {"midnight_date_and_short_time", {{"date", "2026-05-28T00:00:00"}, {"time", "09:15"}}, "2026-05-28T09:15:00"},
        {"no_time_member", {{"date", "2026-05-28"}}, "2026-05-28T00:00:00"},
        {"zoned_date_without_usable_time", {{"date", "2026-05-28T10:00:00Z"}, {"time", "soon"}}, "2026-05-28T10:00:00Z"},
        {"time_text_is_trimmed", {{"date", "2026-05-28"}, {"time", "  09:15:30 "}}, "2026-05-28T09:15:30"},
        {"day_form_with_fraction", {{"date", "2026-05-28"}, {"time", "1.02:03:04.5"}}, "2026-05-28T26:03:04"},
        {"day_form_without_seconds", {{"date", "2026-05-28"}, {"time", "2.10:30"}}, "2026-05-28T58:30:00"},
        {"long_fraction_of_seconds", {{"date", "2026-05-28"}, {"time", "09:15:00.1234567"}}, "2026-05-28T09:15:00"},
        {"one_digit_hour_is_padded", {{"date", "2026-05-28"}, {"time", "9:05"}}, "2026-05-28T09:05:00"},
        {"four_digits_give_no_time", {{"date", "2026-05-28"}, {"time", "0930"}}, "2026-05-28T00:00:00"},
        {"bare_hour_gives_no_time", {{"date", "2026-05-28T08:00:00"}, {"time", "9"}}, "2026-05-28T08:00:00"},
        {"am_suffix_gives_no_time", {{"date", "2026-05-28"}, {"time", "9:05 AM"}}, "2026-05-28T00:00:00"},
        {"leading_dot_gives_no_time", {{"date", "2026-05-28"}, {"time", ".10:30"}}, "2026-05-28T00:00:00"},
        {"four_pieces_give_no_time", {{"date", "2026-05-28"}, {"time", "1:2:3:4"}}, "2026-05-28T00:00:00"},
        {"minutes_number", {{"date", "2026-05-28"}, {"time", 545}}, "2026-05-28T09:05:00"},
        {"negative_minutes_keep_their_sign", {{"date", "2026-05-28"}, {"time", -90}}, "2026-05-28T-1:-30:00"},
        {"minutes_beyond_a_day", {{"date", "2026-05-28"}, {"time", 7385}}, "2026-05-28T123:05:00"},
        {"fractional_number_gives_no_time", {{"date", "2026-05-28"}, {"time", 12.5}}, "2026-05-28T00:00:00"},
        {"huge_unsigned_gives_no_time", {{"date", "2026-05-28"}, {"time", 18446744073709551615u}}, "2026-05-28T00:00:00"},
        {"boolean_gives_no_time", {{"date", "2026-05-28"}, {"time", true}}, "2026-05-28T00:00:00"},
        {"null_time", {{"date", "2026-05-28"}, {"time", nullptr}}, "2026-05-28T00:00:00"},
        {"capitalised_duration", {{"date", "2026-05-28"}, {"time", {{"Hours", 9}, {"Minutes", 5}}}}, "2026-05-28T09:05:00"},
        {"days_and_hours", {{"date", "2026-05-28"}, {"time", {{"days", 1}, {"hours", 2}}}}, "2026-05-28T26:00:00"},
        {"duration_parts_as_texts", {{"date", "2026-05-28"}, {"time", {{"hours", "7"}, {"seconds", "+9"}}}}, "2026-05-28T07:00:09"},
        {"unusable_lower_name_falls_to_capitalised", {{"date", "2026-05-28"}, {"time", {{"hours", "x"}, {"Hours", 3}}}},
         "2026-05-28T03:00:00"},
        {"total_minutes_rounded_half_away", {{"date", "2026-05-28"}, {"time", {{"hours", 0}, {"TotalMinutes", 90.5}}}},
         "2026-05-28T01:31:00"},
        {"total_minutes_text", {{"date", "2026-05-28"}, {"time", {{"totalMinutes", "61.2"}}}}, "2026-05-28T01:01:00"},
        {"unreadable_total_minutes_text_moves_on", {{"date", "2026-05-28"}, {"time", {{"totalMinutes", "x"}, {"TotalMinutes", 30}}}},
         "2026-05-28T00:30:00"},
        {"value_text_in_object", {{"date", "2026-05-28"}, {"time", {{"value", "10:00"}}}}, "2026-05-28T10:00:00"},
        {"time_text_before_value_text", {{"date", "2026-05-28"}, {"time", {{"time", "bad"}, {"display", "11:45"}}}},
         "2026-05-28T11:45:00"},
        {"object_without_any_member", {{"date", "2026-05-28"}, {"time", json::object()}}, "2026-05-28T00:00:00"},
        {"number_date", {{"date", 20260528}}, "20260528T00:00:00"},
        {"boolean_date", {{"date", false}, {"time", "09:00"}}, "falseT09:00:00"},
        {"date_text_is_not_trimmed", {{"date", " 2026-05-28"}}, " 2026-05-28T00:00:00"},
        {"null_date", {{"date", nullptr}, {"time", "09:00"}}, "<absent>"},
        {"no_date", {{"time", "09:00"}}, "<absent>"},
    };
    for (const Case& c : cases) EXPECT_EQ(date_of(c.item), c.date) << c.name;
}

// Only the date takes on the normalised time. The time member is passed on as it came, and a null
// is written as null, not left out.
TEST(AppointmentDate, TimeKeepsTheConnectorsValue) {
    EXPECT_EQ(written({{"date", "2026-05-28"}, {"time", "09:15"}}), R"({"date":"2026-05-28T09:15:00","time":"09:15"})");
    EXPECT_EQ(written({{"date", "2026-05-28"}, {"time", nullptr}}), R"({"date":"2026-05-28T00:00:00","time":null})");
    // No date is made from a time alone. Hours comes out before Minutes because nlohmann::json
    // keeps object keys sorted.
    const json object_time = json::parse(R"({"time": {"Minutes": 5, "Hours": 9}})");
    EXPECT_EQ(written(object_time), R"({"time":{"Hours":9,"Minutes":5}})");
}

TEST(AppointmentMembers, EachMemberByItsOwnRule) {
    struct Case {
        const char* name;
        const char* item;
        const char* expected;
    };
    // Length and status take JSON integers or digits in text, within 32 bits: 45.0, "45.0" and "
    // 45" are dropped, and so is 2147483648, one past the largest. An id given as text is trimmed
    // into persisted, while a persisted already inside an object keeps its blanks. An empty object
    // stays as {}, but a value of the wrong kind removes the member. The last row lists the
    // members in reverse, to show that the order written does not follow the input.
    const Case cases[] = {
        {"empty_object", R"({})", R"({})"},
        {"unknown_members_dropped", R"({"colour": "red", "dentist": {"code": "D1", "grade": 2}})", R"({"dentist":{"code":"D1"}})"},
        {"length_number_or_text", R"({"length": 45, "status": "45"})", R"({"length":45,"status":45})"},
        {"length_with_blank", R"({"length": " 45"})", R"({})"},
        {"length_decimal_text", R"({"length": "45.0"})", R"({})"},
        {"length_fraction", R"({"length": 45.5})", R"({})"},
        {"length_whole_float", R"({"length": 45.0})", R"({})"},
        {"length_beyond_32_bits", R"({"length": 2147483648})", R"({})"},
        {"status_negative_text", R"({"status": "-2147483648"})", R"({"status":-2147483648})"},
        {"numeric_id", R"({"id": 123})", R"({"id":{"persisted":"123"}})"},
        {"blank_text_id", R"({"id": "   "})", R"({})"},
        {"trimmed_text_id", R"({"patientId": " P7 "})", R"({"patientId":{"persisted":"P7"}})"},
        {"empty_object_id", R"({"id": {}})", R"({"id":{}})"},
        {"boolean_id", R"({"id": true})", R"({})"},
        {"identity_object",
         R"({"id": {"persisted": " x ", "siteId": "3", "tableNumber": 4.0, "recordNumber": -7, "isBlank": false}})",
         R"({"id":{"persisted":" x ","siteId":3,"recordNumber":-7,"isBlank":false}})"},
        {"empty_dentist", R"({"dentist": {}})", R"({"dentist":{}})"},
        {"text_dentist", R"({"dentist": "Dr Who"})", R"({})"},
        {"references_keep_blanks", R"({"room": {"code": " R1 ", "displayName": 5}})", R"({"room":{"code":" R1 "}})"},
        {"blank_chart_item", R"({"chartItemId": "  "})", R"({})"},
        {"chart_item_trimmed", R"({"chartItemId": " C9 "})", R"({"chartItemId":"C9"})"},
        {"chart_item_number", R"({"chartItemId": 9})", R"({})"},
        {"service_keeps_blanks", R"({"service": " scale "})", R"({"service":" scale "})"},
        {"patient_person",
         R"({"patient": {"id": 5, "firstName": "Ann", "lastName": "Lee", "extra": 1}})",
         R"({"patient":{"id":{"persisted":"5"},"firstName":"Ann","lastName":"Lee"}})"},
        {"patient_not_object", R"({"patient": "Ann Lee"})", R"({})"},
        {"last_of_repeated_member", R"({"length": 10, "length": 20})", R"({"length":20})"},
        {"declared_key_order",
         R"({"service": "s", "bookingReason": {}, "location": {}, "room": {}, "bookedProvider": {}, "hygienist": {},
             "dentist": {}, "patient": {}, "patientId": 1, "status": 1, "length": 1, "time": "1:00", "date": "d",
             "chartItemId": "c", "id": 1})",
         R"({"id":{"persisted":"1"},"chartItemId":"c","date":"dT01:00:00","time":"1:00","length":1,"status":1,)"
         R"("patientId":{"persisted":"1"},"patient":{},"dentist":{},"hygienist":{},"bookedProvider":{},"room":{},)"
         R"("location":{},"bookingReason":{},"service":"s"})"},
    };
    for (const Case& c : cases) {
        // The items are kept as text and parsed here because a repeated member, as in {"length":
        // 10, "length": 20}, cannot be held in a json object.
        auto a = parse_appointment_response(c.item);
        ASSERT_TRUE(a.ok()) << c.name;
        EXPECT_EQ(support::dump_compact(a->to_json()), c.expected) << c.name;
    }
}

TEST(AppointmentResponse, FailsOnlyForMalformedOrNonObjectBodies) {
    auto logger = std::make_shared<RecordingLogger>();
    log::set_logger(logger);
    const auto not_json = parse_appointment_response("{\"id\": ");
    ASSERT_FALSE(not_json.ok());
    // rfind from position 0 tests for a prefix. What follows it is the JSON parser's own message,
    // which the test leaves open.
    EXPECT_EQ(not_json.error().display().rfind("validation error: invalid appointment JSON: ", 0), 0u)
        << not_json.error().display();
    const auto array = parse_appointment_response("[]");
    ASSERT_FALSE(array.ok());
    EXPECT_EQ(array.error(), KeloConnectError::validation("appointment response must be an object"));
    // The single read logs no parse-failure warning.
    EXPECT_TRUE(logger->events().empty());
    log::set_logger(nullptr);
}

// Unlike a single response, a page takes any well-formed body: an array gives an empty page, not
// an error.
TEST(AppointmentPage, KeepsObjectItemsAndTextWarnings) {
    struct Case {
        const char* name;
        const char* body;
        const char* expected;
    };
    // items is written even when empty, warnings only when at least one text is left. Of [3,
    // {"status": 1}, null, {}] the two objects stay in their order, the empty one included.
    const Case cases[] = {
        {"empty_object", R"({})", R"({"items":[]})"},
        {"not_an_object", R"([{"id": 1}])", R"({"items":[]})"},
        {"items_not_an_array", R"({"items": {"id": 1}, "limit": 5})", R"({"items":[],"limit":5})"},
        {"non_objects_dropped", R"({"items": [3, {"status": 1}, null, {}]})", R"({"items":[{"status":1},{}]})"},
        {"limit_and_cursor", R"({"items": [], "limit": "25", "nextCursor": 50})", R"({"items":[],"limit":25,"nextCursor":50})"},
        {"unusable_limit_and_cursor", R"({"limit": 2.5, "nextCursor": "abc"})", R"({"items":[]})"},
        {"text_warnings_in_order", R"({"warnings": ["a", 2, "b"]})", R"({"items":[],"warnings":["a","b"]})"},
        {"empty_warnings_not_written", R"({"warnings": []})", R"({"items":[]})"},
        {"warnings_not_an_array", R"({"warnings": "a"})", R"({"items":[]})"},
    };
    for (const Case& c : cases) {
        auto page = parse_appointment_page(c.body);
        ASSERT_TRUE(page.ok()) << c.name;
        EXPECT_EQ(support::dump_compact(page->to_json()), c.expected) << c.name;
    }
}

TEST(AppointmentPage, MalformedBodyWarnsWithItsLengthOnly) {
    auto logger = std::make_shared<RecordingLogger>();
    log::set_logger(logger);
    // The array and the outer object are not closed, so parsing fails at the end of the text.
    const std::string body = R"({"items": [{"patient": "secret"})";
    const auto page = parse_appointment_page(body);
    // Taken out before the assertions, since a failing ASSERT leaves the test at once.
    log::set_logger(nullptr);

    ASSERT_FALSE(page.ok());
    const std::string display = page.error().display();
    EXPECT_EQ(display.rfind("validation error: invalid response JSON: ", 0), 0u) << display;
    const auto events = logger->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "kelo_lib::kelo_connect::debug_log");
    EXPECT_EQ(events[0].message, "kelo-connect parse failure (body omitted)");
    // The exact count guards the indexing below and would also reveal a further field that carried
    // the body.
    ASSERT_EQ(events[0].fields.size(), 3u);
    EXPECT_EQ(events[0].fields[0].name, "file");
    EXPECT_EQ(events[0].fields[0].value, "kelo-connect-appointments-last.json");
    EXPECT_EQ(events[0].fields[1].name, "parse_error");
    EXPECT_EQ(display, "validation error: invalid response JSON: " + events[0].fields[1].value);
    EXPECT_EQ(events[0].fields[2].name, "body_len");
    EXPECT_EQ(events[0].fields[2].value, std::to_string(body.size()));
}

TEST(TimeText, ReadsPlainAndDayForms) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr: no time
    };
    // Two characters are the least width, so "+9:-5" gives 09:-5:00. Unreadable seconds count as
    // zero in the day form "0.1:2:x", but an empty third piece spoils the plain "9:5:". Unreadable
    // hours or days, or a day count too large for an integer, give no time. Fractions are cut off,
    // not rounded: 3.9 seconds become 03.
    const Case cases[] = {
        {"09:15", "09:15:00"},     {"09:15:07", "09:15:07"},   {"+9:-5", "09:-5:00"},     {"1.02:03:04.5", "26:03:04"},
        {"2.10:30", "58:30:00"},   {"0.1:2:x", "01:02:00"},    {"1.x:30", nullptr},       {"9", nullptr},
        {"", nullptr},             {"9:", nullptr},            {"9:5:", nullptr},         {"a.10:30", nullptr},
        {"99999999999999999999.1:00", nullptr},                {"12.5", nullptr},         {"1:2:3.9", "01:02:03"},
    };
    for (const Case& c : cases) {
        const auto t = normalize_time_text(c.text);
        if (c.expected == nullptr) {
            EXPECT_FALSE(t.has_value()) << c.text << " gave " << t.value_or("");
        } else {
            EXPECT_EQ(t.value_or("<none>"), c.expected) << c.text;
        }
    }
}

}  // namespace
}  // namespace kelo::kelo_connect::appointments
