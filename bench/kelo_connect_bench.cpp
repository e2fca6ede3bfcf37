// A full page of the appointment search (200 items, every member the connector sends, the time
// of day in each of its shapes): read and normalised into records and written as the reply
// JSON, against a bare nlohmann parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelo_connect/appointments.hpp"
#include "support/json.hpp"

namespace {

using namespace kelo;

// Gives a JSON value ready to paste in, quotes included where it is a string. The remainder of i
// by 4 picks the shape: 0 gives "08:00", 1 gives "0.09:05:00.0000000", 2 gives the bare number
// 490, and 3 an object with hours 11, minutes 15 and totalMinutes 675.
std::string time_member(int i) {
    switch (i % 4) {
        case 0: return fmt::format(R"("{:02}:{:02}")", 8 + i % 9, (i * 5) % 60);
        case 1: return fmt::format(R"("0.{:02}:{:02}:00.0000000")", 8 + i % 9, (i * 5) % 60);
        case 2: return std::to_string(480 + i * 5);
        default: return fmt::format(R"({{"hours": {}, "minutes": {}, "totalMinutes": {}}})", 8 + i % 9, (i * 5) % 60,
                                    (8 + i % 9) * 60 + (i * 5) % 60);
    }
}

std::string appointment_page(int count) {
    std::string out = R"({"items": [)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        // The placeholders are numbered because several repeat, and doubled braces come out as
        // single ones. Item 3 gets the day 04, length "60", status 3, patient 10003 and provider
        // DR0. The day stays within 1 to 28, so it is valid in whichever month is used.
        out += fmt::format(
            R"({{"id": {{"persisted": "APT-{0}", "siteId": 1, "tableNumber": 42, "recordNumber": {0}, "isBlank": false}},)"
            R"( "chartItemId": " CI{0} ", "date": "2026-05-{1:02}T00:00:00", "time": {2}, "length": "{3}", "status": {4},)"
            R"( "patientId": {5}, "patient": {{"id": "P{5}", "code": "C{5}", "firstName": "Ann", "lastName": "Lee {0}",)"
            R"( "displayName": "Ann Lee {0}"}}, "dentist": {{"code": "DR{6}", "displayName": "Dr Smith"}},)"
            R"( "hygienist": {{"code": "HY1", "displayName": "Jo Hygienist"}}, "bookedProvider": {{"code": "DR{6}"}},)"
            R"( "room": {{"code": "R{6}", "displayName": "Surgery {6}"}}, "location": {{"code": "MAIN", "displayName": "Main"}},)"
            R"( "bookingReason": {{"code": "EXAM", "displayName": "Examination"}}, "service": "Check-up", "colour": "#ff8800"}})",
            i, 1 + i % 28, time_member(i), 15 + i % 4 * 15, i % 5, 10000 + i, i % 3);
    }
    // Appended as it stands, not formatted, so its braces are single. The limit and cursor are
    // fixed and don't follow `count`.
    out += R"(], "limit": 200, "nextCursor": 200, "warnings": ["partial day"]})";
    return out;
}

// Built on the first call and shared by the three benchmarks, which fetch it before their timed
// loops.
const std::string& page_text() {
    static const std::string text = appointment_page(200);
    return text;
}

void set_counters(benchmark::State& state) {
    // The 200 must match the count page_text() asks for, or the item rate is wrong.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

// The baseline: what BM_AppointmentPageRead takes beyond this is the cost of making records.
void BM_AppointmentPageBareParse(benchmark::State& state) {
    const std::string& text = page_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    set_counters(state);
}
BENCHMARK(BM_AppointmentPageBareParse);

void BM_AppointmentPageRead(benchmark::State& state) {
    const std::string& text = page_text();
    for (auto _ : state) {
        auto page = kelo_connect::appointments::parse_appointment_page(text);
        benchmark::DoNotOptimize(page);
    }
    set_counters(state);
}
BENCHMARK(BM_AppointmentPageRead);

void BM_AppointmentPageReadAndWrite(benchmark::State& state) {
    const std::string& text = page_text();
    for (auto _ : state) {
        auto page = kelo_connect::appointments::parse_appointment_page(text);
        // Needs a page that parsed, so changes to the generated text must stay acceptable to the
        // parser.
        std::string reply = support::dump_compact(page->to_json());
        benchmark::DoNotOptimize(reply);
    }
    // The byte rate counts the text read, not the reply written.
    set_counters(state);
}
BENCHMARK(BM_AppointmentPageReadAndWrite);

}  // namespace
