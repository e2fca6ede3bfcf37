/*
 * Feeds JSON bodies to the readers of a patient's detail and appointment page and compares the
 * record, written back as compact JSON, with an expected text. One string so shows what was kept,
 * converted or dropped, and in which order. A member of the wrong type is left out without failing
 * the document; only text that is not JSON gives an error. The malformed-body tests also install a
 * logger through log::set_logger and must remove it again, since it would otherwise stay in place
 * for later tests. Date joining and the integer and identifier rules are called directly as well.
 */
#include "kelo_connect/patients.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/json.hpp"

namespace kelo::kelo_connect::patients {
namespace {

using nlohmann::json;

// Keeps the text of each event and the value of its first field, not just a count. Both lists are
// guarded by one mutex, and the readers return copies made under it, so a caller holds no
// reference into a list that may still grow.
class WarningCounter : public log::Logger {
public:
    // Every level is accepted, so an empty message list means that nothing was logged at all, not
    // merely that no warning was.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& e) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(e.message);
        // The field is taken by position and its name is not looked at: the file check relies on
        // the file name being the first field. Events without fields are skipped, as front() on an
        // empty list is undefined.
        if (!e.fields.empty()) files_.push_back(e.fields.front().value);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> files() const {
        std::lock_guard lock(mutex_);
        return files_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<std::string> files_;
};

// A failure becomes text too, with "error: " in front, so a table row that unexpectedly fails
// shows its reason in the comparison.
std::string detail_of(const std::string& body) {
    auto d = parse_patient_detail(body);
    return d ? support::dump_compact(d->to_json()) : "error: " + d.error().display();
}

std::string page_of(const std::string& body) {
    auto p = parse_patient_appointment_page(body);
    return p ? support::dump_compact(p->to_json()) : "error: " + p.error().display();
}

TEST(PatientDetail, ReadsEachMemberByItsRule) {
    struct Case {
        const char* name;
        const char* body;
        const char* expected;
    };
    // An object of the right kind is kept even when empty, so "summary": {} stays while "summary":
    // [] vanishes. A plain id such as 12345 becomes {"persisted":"12345"}. Inside an identity
    // object, numbers must be JSON integers within 32 bits: 5000000000 is too large, 12.0 is a
    // float and "12" is text, so all three are dropped. Record members come out in a fixed order,
    // while objects inside passed-through lists have theirs sorted.
    const Case cases[] = {
        {"empty_object", R"({})", R"({})"},
        {"array_document", R"([1, 2])", R"({})"},
        {"text_document", R"("x")", R"({})"},
        {"number_document", R"(7)", R"({})"},
        {"null_document", R"(null)", R"({})"},
        {"summary_text", R"({"summary": "Ann"})", R"({})"},
        {"summary_array", R"({"summary": []})", R"({})"},
        {"summary_empty", R"({"summary": {}})", R"({"summary":{}})"},
        {"numeric_identity", R"({"summary": {"id": 12345}})", R"({"summary":{"id":{"persisted":"12345"}}})"},
        {"text_identity_trimmed", R"({"summary": {"id": "  12345 "}})", R"({"summary":{"id":{"persisted":"12345"}}})"},
        {"blank_identity", R"({"summary": {"id": "   "}})", R"({"summary":{}})"},
        {"boolean_identity", R"({"summary": {"id": true}})", R"({"summary":{}})"},
        {"identity_integers_only_as_json_integers",
         R"({"summary": {"id": {"persisted": "P", "siteId": 5000000000, "tableNumber": 12.0, "recordNumber": "12", "isBlank": true}}})",
         R"({"summary":{"id":{"persisted":"P","isBlank":true}}})"},
        {"identity_negative_site", R"({"summary": {"id": {"siteId": -7}}})", R"({"summary":{"id":{"siteId":-7}}})"},
        {"identity_empty_object", R"({"summary": {"id": {"other": 1}}})", R"({"summary":{"id":{}}})"},
        {"inactive_text", R"({"summary": {"isInactive": "true"}})", R"({"summary":{}})"},
        {"inactive_false", R"({"summary": {"isInactive": false}})", R"({"summary":{"isInactive":false}})"},
        {"code_empty_text", R"({"summary": {"code": ""}})", R"({"summary":{"code":""}})"},
        {"code_number", R"({"summary": {"code": 4}})", R"({"summary":{}})"},
        {"texts_not_trimmed", R"({"summary": {"firstName": " Ann ", "dateOfBirth": "01/02/1990", "sex": "x"}})",
         R"({"summary":{"firstName":" Ann ","dateOfBirth":"01/02/1990","sex":"x"}})"},
        {"phones_empty", R"({"summary": {"phones": {}}})", R"({"summary":{"phones":{}}})"},
        {"phones_array", R"({"summary": {"phones": ["1"]}})", R"({"summary":{}})"},
        {"phones_members", R"({"summary": {"phones": {"fax": "9", "mobile": "07", "home": "01"}}})",
         R"({"summary":{"phones":{"home":"01","mobile":"07"}}})"},
        {"summary_references", R"({"summary": {"usualDentist": {"code": "D", "x": 1}, "usualHygienist": "H"}})",
         R"({"summary":{"usualDentist":{"code":"D"}}})"},
        {"addresses", R"({"homeAddress": {"line1": "1 Road", "line5": "x", "postcode": 123}, "workAddress": "nowhere"})",
         R"({"homeAddress":{"line1":"1 Road"}})"},
        {"references", R"({"payor": {}, "doctor": {"displayName": "Dr"}, "gdp": 3, "healthFund": {"code": "HF"}})",
         R"({"payor":{},"doctor":{"displayName":"Dr"},"healthFund":{"code":"HF"}})"},
        {"pass_through_elements_and_sorted_members", R"({"recalls": [1, "two", {"zeta": 1, "alpha": {"y": 2, "b": 1}}]})",
         R"({"recalls":[1,"two",{"alpha":{"b":1,"y":2},"zeta":1}]})"},
        {"pass_through_object_absent", R"({"recalls": {"a": 1}})", R"({})"},
        {"pass_through_nulls_kept", R"({"contacts": [null, []]})", R"({"contacts":[null,[]]})"},
        {"unknown_members_dropped", R"({"bloodGroup": "A", "summary": {"nickname": "x", "email": "a@b"}})",
         R"({"summary":{"email":"a@b"}})"},
        {"member_order",
         R"({"clinicalFlags": [], "transactions": [], "contacts": [], "recalls": [], "recentAppointments": [],
             "healthFund": {}, "insuranceCompany": {}, "careGroup": {}, "ethnicity": {}, "gdp": {}, "doctor": {},
             "payor": {}, "referralPatient": {}, "payingPatient": {}, "workAddress": {}, "homeAddress": {}, "summary": {}})",
         R"({"summary":{},"homeAddress":{},"workAddress":{},"payingPatient":{},"referralPatient":{},"payor":{},)"
         R"("doctor":{},"gdp":{},"ethnicity":{},"careGroup":{},"insuranceCompany":{},"healthFund":{},)"
         R"("recentAppointments":[],"recalls":[],"contacts":[],"transactions":[],"clinicalFlags":[]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail_of(c.body), c.expected) << c.name;
}

TEST(PatientDetail, OnlyMalformedJsonFailsAndItLogsNothing) {
    auto logger = std::make_shared<WarningCounter>();
    log::set_logger(logger);
    // The three bodies are empty, unclosed, and a complete object followed by more text; the last
    // shows that the whole body must be JSON, not just its start.
    for (const char* body : {"", "{", "{\"summary\": {}} x"}) {
        const std::string out = detail_of(body);
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the JSON library's own wording open.
        EXPECT_EQ(out.rfind("error: validation error: invalid patient detail JSON: ", 0), 0u) << out;
    }
    // The logger is removed before the check, and the test's own shared pointer keeps it alive to
    // be read afterwards.
    log::set_logger(nullptr);
    EXPECT_TRUE(logger->messages().empty());
}

TEST(PatientAppointmentDate, JoinsTheTimeText) {
    struct Case {
        json date;
        json time;
        const char* expected;  // nullptr: date absent
    };
    // Time text replaces a time already in the date: 2026-05-01T00:00:00 with 14:05 gives
    // T14:05:00. With no usable time, a bare date gets midnight and a full one keeps its own time,
    // Z included. "09:30" gains seconds, but "9:30" is joined as it stands. Without a date text
    // there is no result, whatever the time.
    const Case cases[] = {
        {"2026-05-01", "09:30", "2026-05-01T09:30:00"},
        {"2026-05-01", "09:30:15", "2026-05-01T09:30:15"},
        {"2026-05-01T00:00:00", "14:05", "2026-05-01T14:05:00"},
        {"2026-05-01", nullptr, "2026-05-01T00:00:00"},
        {"2026-05-01", "   ", "2026-05-01T00:00:00"},
        {"2026-05-01T08:00:00Z", nullptr, "2026-05-01T08:00:00Z"},
        {"2026-05-01", "9:30", "2026-05-01T9:30"},
        {" 2026-05-01 ", " 09:30 ", "2026-05-01T09:30:00"},
        {"2026-05-01", 930, "2026-05-01T00:00:00"},
        {"   ", "09:30", nullptr},
        {nullptr, "09:30", nullptr},
        {20260501, "09:30", nullptr},
    };
    for (const Case& c : cases) {
        json item = json::object();
        // A null in the table means that the member is left out of the item, not that it is sent
        // as null.
        if (!c.date.is_null()) item["date"] = c.date;
        if (!c.time.is_null()) item["time"] = c.time;
        const auto a = normalize_patient_appointment(item);
        ASSERT_TRUE(a.has_value());
        if (c.expected == nullptr) {
            EXPECT_FALSE(a->date.has_value()) << item.dump();
        } else {
            EXPECT_EQ(a->date.value_or("<absent>"), c.expected) << item.dump();
        }
        // The time is written as it came.
        EXPECT_EQ(a->time, c.time.is_string() ? std::optional<std::string>(c.time.get<std::string>()) : std::nullopt);
    }
}

TEST(PatientAppointmentPage, ReadsItemsLimitsAndWarnings) {
    struct Case {
        const char* name;
        const char* body;
        const char* expected;
    };
    // items is written even when empty, but warnings only when a text is left in it. List entries
    // that are not objects are skipped without losing their neighbours. Unlike the numbers in an
    // identity, limit, nextCursor and durationMinutes may come as text: " 25 " gives 25 and "+12"
    // gives 12, while "12x", a lone sign, 25.0 and 3000000000 count as absent. An identifier may
    // be any number, so 12.5 becomes "12.5".
    const Case cases[] = {
        {"no_items", R"({})", R"({"items":[]})"},
        {"items_object", R"({"items": {"id": 1}})", R"({"items":[]})"},
        {"document_not_object", R"("page")", R"({"items":[]})"},
        {"text_and_two_objects", R"({"items": ["x", {"id": 77}, {"id": " A1 ", "durationMinutes": "45"}]})",
         R"({"items":[{"id":"77"},{"id":"A1","durationMinutes":45}]})"},
        {"limit_text_trimmed", R"({"limit": " 25 "})", R"({"items":[],"limit":25})"},
        {"limit_whole_float", R"({"limit": 25.0})", R"({"items":[]})"},
        {"limit_beyond_32_bits", R"({"limit": 3000000000})", R"({"items":[]})"},
        {"cursor_not_numeric", R"({"nextCursor": "abc"})", R"({"items":[]})"},
        {"cursor_trailing_letters", R"({"nextCursor": "12x"})", R"({"items":[]})"},
        {"cursor_signed_text", R"({"nextCursor": "+12"})", R"({"items":[],"nextCursor":12})"},
        {"lone_sign", R"({"limit": "-"})", R"({"items":[]})"},
        {"warnings_texts_only", R"({"warnings": ["late", 3]})", R"({"items":[],"warnings":["late"]})"},
        {"empty_warnings", R"({"warnings": []})", R"({"items":[]})"},
        {"appointment_members",
         R"({"items": [{"note": "n", "reason": "r", "location": "l", "room": "", "hygienist": {"code": "H"},
             "provider": {}, "status": "Booked", "durationMinutes": 30, "time": "9:00", "date": "2026-05-01",
             "patientId": 12.5, "id": "   ", "unknown": 1}]})",
         R"({"items":[{"patientId":"12.5","date":"2026-05-01T9:00","time":"9:00","durationMinutes":30,)"
         R"("status":"Booked","provider":{},"hygienist":{"code":"H"},"room":"","location":"l","reason":"r","note":"n"}]})"},
        {"status_number_absent", R"({"items": [{"status": 2, "room": 4}]})", R"({"items":[{}]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(page_of(c.body), c.expected) << c.name;
}

// Unlike the patient detail, a malformed appointment page is logged as well as returned as an
// error.
TEST(PatientAppointmentPage, MalformedBodyWarnsThenFails) {
    auto logger = std::make_shared<WarningCounter>();
    log::set_logger(logger);
    const std::string out = page_of("{\"items\": [");
    // Removed before the first check, so that the logger is gone whatever the checks below find.
    log::set_logger(nullptr);
    EXPECT_EQ(out.rfind("error: validation error: invalid patient appointments JSON: ", 0), 0u) << out;
    // Comparing the whole list also shows that there was exactly one event, and that its message
    // names the failure without quoting the body.
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"kelo-connect parse failure (body omitted)"});
    EXPECT_EQ(logger->files(), std::vector<std::string>{"kelo-connect-patient-appointments-last.json"});
}

TEST(PatientValueRules, IntegerAndIdentifierRules) {
    // The limits of a 32-bit integer are accepted and one above the upper limit is absent, not
    // wrapped or clamped. The LL literals put a 64-bit value into the JSON, so the reader's range
    // check decides.
    EXPECT_EQ(read_i32(json(2147483647)), 2147483647);
    EXPECT_EQ(read_i32(json(-2147483648LL)), -2147483648);
    EXPECT_EQ(read_i32(json(2147483648LL)), std::nullopt);
    EXPECT_EQ(read_i32(json("\u00a0-12\t")), -12);  // Unicode white space is trimmed
    EXPECT_EQ(read_i32(json("")), std::nullopt);
    EXPECT_EQ(read_i32(json("1 2")), std::nullopt);
    // Text goes through the same range check as a number, and the next line shows that true is not
    // read as 1.
    EXPECT_EQ(read_i32(json("99999999999")), std::nullopt);
    EXPECT_EQ(read_i32(json(true)), std::nullopt);
    // Numbers become their decimal text and texts are trimmed. A text left empty by the trimming
    // is absent, so a blank identifier cannot pass for a real one.
    EXPECT_EQ(read_text_id(json(42)), "42");
    EXPECT_EQ(read_text_id(json(-3)), "-3");
    EXPECT_EQ(read_text_id(json(" x ")), "x");
    EXPECT_EQ(read_text_id(json(" ")), std::nullopt);
    EXPECT_EQ(read_text_id(json::array()), std::nullopt);
}

}  // namespace
}  // namespace kelo::kelo_connect::patients
