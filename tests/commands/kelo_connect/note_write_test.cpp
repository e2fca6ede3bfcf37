// The note write against a connector that keeps its notes: the POST goes out once, whatever it
// is answered; after an answer that leaves the note's fate open the notes read tell whether it
// was stored, and a note the connector stored is never reported as failed. Each row checks the
// reply, the POSTs the connector received and the notes it holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/kelo_connect/data_command_fixture.hpp"
#include "fakes/note_connector.hpp"
#include "kelo_connect/note_write.hpp"

namespace kelo::kelo_connect::testing {
namespace {

using fakes::HttpReply;
using fakes::NoteConnector;
using namespace std::chrono_literals;

constexpr const char* kNoteWrite = "kelo_connect_write_appointment_treatment_note";
constexpr const char* kAppointmentNotes = "/api/v1/appointments/A7/treatment-notes";
constexpr const char* kNoteText = "Scale and polish, patient anxious";

// A gateway's answer after the connector took too long (504) or dropped the connection (502).
HttpReply late_gateway(int status) {
    HttpReply reply = HttpReply::text(status, "<html><body>gateway</body></html>", "text/html");
    reply.delay = 20ms;
    return reply;
}

// The reply as the command writes it: the note with its five keys, then the lists.
std::string write_result(const json& id, json changed_fields, json warnings, const json& sent = {{"note", kNoteText}}) {
    auto member = [&](const char* key) { return sent.contains(key) ? sent[key] : json(nullptr); };
    nlohmann::ordered_json note = {{"id", id}, {"text", member("note")}, {"date", member("date")},
                                   {"providerId", member("providerId")}, {"serviceCode", member("serviceCode")}};
    nlohmann::ordered_json result = {{"item", note}, {"changedFields", changed_fields}, {"warnings", warnings}};
    return result.dump();
}

// Reported written from the notes read after the answer.
std::string written_json(const std::string& id, const std::string& warning, const json& sent = {{"note", kNoteText}}) {
    return write_result(id, json::array(), json::array({warning}), sent);
}

// A 3xx with a page and a Location of the notes themselves, so that a redirect followed would
// show as one more read (303) or POST (307, 308).
HttpReply redirect(int status) {
    HttpReply reply = HttpReply::text(status, "<html><body>gateway</body></html>", "text/html");
    reply.headers.push_back({"Location", kAppointmentNotes});
    return reply;
}

std::string saved_despite(int status) {
    return "the connector answered " + std::to_string(status) + " to the write, but the note was saved";
}

// The connector's own 200 reply.
std::string stored_json(const std::string& id) { return write_result(id, json::array({"text"}), json::array()); }

constexpr const char* kMayHaveBeenSaved =
    "the note may have been saved: look at the appointment's treatment notes before writing it again";

std::string may_have_been_saved(int status) {
    return "error: server error (" + std::to_string(status) + "): " + kMayHaveBeenSaved +
           "; the connector answered: <html><body>gateway</body></html>";
}

// After a 500, 502 or 503 whose notes read shows nothing new; the connector's body follows.
std::string probably_not_saved(int status) {
    return "error: server error (" + std::to_string(status) + "): the connector answered " + std::to_string(status) +
           " to the write and the appointment's notes show no new note, so the note was probably not saved; the "
           "connector may still store it: look at the appointment's treatment notes before writing it again";
}
constexpr const char* kGatewayBody = "; the connector answered: <html><body>gateway</body></html>";

class NoteWriteAgainstAConnector : public DataCommandTest {
protected:
    std::shared_ptr<NoteConnector> connector(NoteConnector::Script script) {
        return NoteConnector::install(server_, kAppointmentNotes, std::move(script));
    }

    std::string write_note(const json& request = {{"note", kNoteText}}) {
        return call(kNoteWrite, {{"appointmentId", "A7"}, {"request", request}});
    }
};

NoteConnector::Post stores(HttpReply reply) { return {.stores = true, .reply = std::move(reply)}; }
NoteConnector::Post unstored(HttpReply reply) { return {.stores = false, .reply = std::move(reply)}; }

const json kPlainRequest = {{"note", kNoteText}};

// One write; the POST always goes out once.
struct Row {
    const char* name;
    NoteConnector::Script script;
    std::string expected;
    std::vector<std::string> held;  // the texts the connector holds afterwards
    json request = kPlainRequest;
    std::optional<std::size_t> reads = std::nullopt;
};

void check(const Row& row, const std::string& reply, const NoteConnector& connector) {
    EXPECT_EQ(reply, row.expected) << row.name;
    EXPECT_EQ(connector.posted(), 1u) << row.name;
    EXPECT_EQ(connector.texts(), row.held) << row.name;
    if (row.reads) {
        EXPECT_EQ(connector.reads(), *row.reads) << row.name;
    }
}

TEST_F(NoteWriteAgainstAConnector, TheConnectorsAnswersAndWhatItStored) {
    const std::string note = kNoteText;
    const json with_members = {{"note", kNoteText}, {"providerId", "P1"}, {"serviceCode", "D1110"}, {"date", "2026-03-02"}};
    const HttpReply ok = HttpReply::status_only(200);
    const Row rows[] = {
        {"stored_200", {.posts = {stores(ok)}}, stored_json("n1"), {note}},
        {"stored_then_504", {.posts = {stores(late_gateway(504))}}, written_json("n1", saved_despite(504)), {note}},
        {"stored_then_502", {.posts = {stores(late_gateway(502))}}, written_json("n1", saved_despite(502)), {note}},
        // Nothing stored, and nothing sent again: a second POST would have been stored.
        {"503_unstored", {.posts = {unstored(HttpReply::status_only(503)), stores(ok)}}, probably_not_saved(503), {}},
        {"502_unstored", {.posts = {unstored(late_gateway(502)), stores(ok)}}, probably_not_saved(502) + kGatewayBody, {}},
        {"500_unstored", {.posts = {unstored(HttpReply::text(500, "db down"))}}, probably_not_saved(500) + "; the connector answered: db down", {}},
        {"502_unstored_then_stored_504", {.posts = {unstored(HttpReply::status_only(502)), stores(late_gateway(504))}}, probably_not_saved(502), {}},
        // The connector stores after its own 503, once the notes were read: stored once.
        {"late_store_after_503", {.posts = {{.stores = true, .reply = HttpReply::status_only(503), .stores_late = true}}}, probably_not_saved(503), {note}},
        // A 504 says only that the gateway stopped waiting, whatever the notes show.
        {"504_unstored", {.posts = {unstored(late_gateway(504))}}, may_have_been_saved(504), {}},
        // The read after the 502 fails, and again 250 ms later.
        {"read_after_fails", {.posts = {stores(late_gateway(502))}, .failing_reads = {1, 2}}, may_have_been_saved(502), {note}, kPlainRequest, 3},
        // No list from before: a note written then cannot be told from an older one, but a
        // list without any note shows that nothing was stored.
        {"read_before_fails_stored", {.posts = {stores(late_gateway(502))}, .failing_reads = {0, 1}}, may_have_been_saved(502), {note}},
        {"read_before_fails_unstored", {.posts = {unstored(HttpReply::status_only(503)), stores(ok)}, .failing_reads = {0, 1}}, probably_not_saved(503), {}},
        // A new note that holds other than what was sent is not taken for this one.
        {"other_text_then_504",
         {.posts = {{.stores = true, .reply = late_gateway(504), .rewrite = [](const std::string&) { return std::string("Scale, polish"); }}}},
         may_have_been_saved(504), {"Scale, polish"}},
        {"other_date_then_504", {.posts = {{.stores = true, .reply = late_gateway(504), .changes = {{"date", "2026-03-03T00:00:00"}}}}},
         may_have_been_saved(504), {note}, {{"note", kNoteText}, {"date", "2026-03-02"}}},
        {"chart_item_listed_otherwise",
         {.posts = {{.stores = true, .reply = late_gateway(504), .changes = {{"chartItemId", "C9"}}}}, .lists_chart_item_ids = true},
         may_have_been_saved(504), {note}, {{"note", kNoteText}, {"chartItemId", "C1"}}},
        // Another workstation wrote the same text for another provider while this POST failed.
        {"second_workstation_other_provider", {.posts = {{.reply = late_gateway(502), .foreign = json{{"text", kNoteText}, {"providerId", "B2"}}}}},
         may_have_been_saved(502), {note}, {{"note", kNoteText}, {"providerId", "P1"}}},
        {"members_match", {.posts = {stores(late_gateway(504))}}, written_json("n1", saved_despite(504), with_members), {note}, with_members},
        {"chart_item_listed_the_same", {.posts = {stores(late_gateway(504))}, .lists_chart_item_ids = true},
         written_json("n1", saved_despite(504)), {note}, {{"note", kNoteText}, {"chartItemId", "C1"}}},
        // replace false: the connector appends the text to the note there was; no new note,
        // but a changed one.
        {"appended_then_502",
         {.posts = {{.stores = true, .reply = late_gateway(502), .appends_to = "n1"}}, .notes = {{{"id", "n1"}, {"text", "Earlier"}}}},
         may_have_been_saved(502), {"Earlier\n" + note}, {{"note", kNoteText}, {"replace", false}}},
        // The connector stores the note after the gateway gave up: the read finds nothing.
        {"late_store_after_504", {.posts = {{.stores = true, .reply = late_gateway(504), .stores_late = true}}}, may_have_been_saved(504), {note}},
        // A 2xx that cannot be read, never re-read.
        {"200_empty", {.posts = {stores(HttpReply::json(200, ""))}},
         "error: validation error: the connector answered 200, so the note was saved, but its reply could not be read: "
         "invalid PMS treatment note write JSON: EOF while parsing a value at line 1 column 0", {note}, kPlainRequest, 1},
        {"200_html", {.posts = {stores(HttpReply::text(200, "<html><body>Saved</body></html>", "text/html"))}},
         "error: validation error: the connector answered 200, so the note was saved, but its reply could not be read: "
         "invalid PMS treatment note write JSON: expected value at line 1 column 1", {note}, kPlainRequest, 1},
        {"201_location_only", {.posts = {stores([] { auto r = HttpReply::status_only(201); r.headers = {{"Location", "/n1"}}; return r; }())}},
         std::string("error: server error (201): ") + kMayHaveBeenSaved, {note}, kPlainRequest, 1},
        // A redirect is not followed and leaves the write as open as a 504: a 303 says the POST
        // was acted on, and the notes show whether it stored the note.
        {"stored_then_303", {.posts = {stores(redirect(303))}}, written_json("n1", saved_despite(303)), {note}, kPlainRequest, 2},
        {"stored_then_307", {.posts = {stores(redirect(307))}}, written_json("n1", saved_despite(307)), {note}, kPlainRequest, 2},
        {"unstored_302", {.posts = {unstored(redirect(302))}}, may_have_been_saved(302), {}, kPlainRequest, 2},
        {"unstored_301", {.posts = {unstored(redirect(301))}}, may_have_been_saved(301), {}, kPlainRequest, 2},
        {"unstored_308", {.posts = {unstored(redirect(308))}}, may_have_been_saved(308), {}, kPlainRequest, 2},
        // A short start of the text sent could be another writer's note: no proof.
        {"cut_short_then_303", {.posts = {{.stores = true, .reply = redirect(303), .rewrite = [](const std::string& t) { return t.substr(0, 12); }}}},
         may_have_been_saved(303), {"Scale and po"}, kPlainRequest, 2},
    };
    for (const Row& row : rows) {
        auto notes = connector(row.script);
        check(row, write_note(row.request), *notes);
    }
}

// Refusals, and the statuses that say the request was not applied, are the command's usual
// errors at once: the notes are not read again.
TEST_F(NoteWriteAgainstAConnector, AnAnswerThatTheRequestWasNotAppliedIsTheErrorAtOnce) {
    const std::pair<HttpReply, const char*> answers[] = {
        {HttpReply::status_only(400), "error: validation error: Invalid request"},
        {HttpReply::status_only(401), "error: unauthorized"},
        {HttpReply::status_only(403), "error: validation error: PMS write operation is disabled or forbidden"},
        {HttpReply::status_only(404), "error: not found"},
        {HttpReply::status_only(408), "error: server error (408): request failed"},
        {HttpReply::text(409, "note locked"), "error: server error (409): note locked"},
        {HttpReply::status_only(429), "error: server error (429): request failed"},
    };
    for (const auto& [answer, expected] : answers) {
        auto notes = connector({.posts = {unstored(answer)}});
        check({std::to_string(answer.status).c_str(), {}, expected, {}, kPlainRequest, 1}, write_note(), *notes);
    }
}

// A connector, or a gateway at its address, that answers 407 itself (no proxy between): its
// answer like any other 4xx, never a proxy's refusal that sent nothing, though the note is stored.
TEST_F(NoteWriteAgainstAConnector, A407FromTheConnectorItselfIsItsAnswer) {
    auto notes = connector({.posts = {stores(HttpReply::text(407, "<html><body>sign in</body></html>", "text/html"))}});
    check({"407", {}, "error: server error (407): <html><body>sign in</body></html>", {kNoteText}, kPlainRequest, 1}, write_note(), *notes);
}

// The connector stores the note in the practice system's own form (line ends, trailing blanks,
// NFC, a date-time for a date, the service code's case, a provider id as a number), cut to its
// field or HTML-escaped: after a 200, a 502 and a 504 alike it is the written note, kept as the
// connector gave it, with a warning where its text was cut or escaped. The characters are code
// points: the long text has 400 in 420 bytes.
TEST_F(NoteWriteAgainstAConnector, ANoteStoredInThePracticeSystemsOwnForm) {
    const std::string line = "F\xC3\xBCllung 36 mesial, Patientin \xC3\xA4ngstlich. ";  // 40 characters
    std::string long_text;
    for (int i = 0; i < 10; ++i) long_text += line;
    std::string cut;
    for (int i = 0; i < 6; ++i) cut += line;
    cut += "F\xC3\xBCllung 36 mesi";  // 255 characters
    const std::string escaped = "Scale & polish <LL6>, \"ok\", it's fine";
    const std::string other_text = "the connector stored the note with other text than was sent";
    struct Case {
        const char* name;
        json sent;    // over the base request
        json stored;  // the members the connector stores otherwise, by its own keys
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"crlf", {{"note", "Scale\nPolish\n"}}, {{"text", "Scale\r\nPolish\r\n"}}, {}},
        {"lone_cr", {{"note", "Scale\nPolish"}}, {{"text", "Scale\rPolish"}}, {}},
        {"trailing_blanks", {{"note", "Scale\nPolish"}}, {{"text", "Scale \t\nPolish  "}}, {}},
        {"last_line_feed_cut", {{"note", "Scale\nPolish\n\n"}}, {{"text", "Scale\nPolish"}}, {}},
        {"nfc_of_nfd", {{"note", "Cafe\xCC\x81 chat"}}, {{"text", "Caf\xC3\xA9 chat"}}, {}},
        {"date_as_date_time", json::object(), {{"date", "2026-03-04T09:00:00Z"}}, {}},
        {"date_day_month_year", json::object(), {{"date", "04/03/2026"}}, {}},
        {"service_code_upper_case", {{"serviceCode", "d1110"}}, {{"serviceCode", "D1110"}}, {}},
        {"provider_as_a_number", {{"providerId", "7"}}, {{"providerId", 7}}, {}},
        // Counted as compared: the text sent ends in a blank.
        {"cut_255_of_400", {{"note", long_text}}, {{"text", cut}}, {other_text + " (255 of 399 characters)"}},
        {"html_escaped", {{"note", escaped}}, {{"text", "Scale &amp; polish &lt;LL6&gt;, &quot;ok&quot;, it&#39;s fine"}},
         {other_text + " (61 of 37 characters)"}},
        // The forms an editor or a practice system's own field writes: the same text.
        {"tab_as_spaces", {{"note", "Scale\tand polish"}}, {{"text", "Scale    and polish"}}, {}},
        {"leading_blanks_trimmed", {{"note", "Plan:\n  - scale\n  - polish"}}, {{"text", "Plan:\n- scale\n- polish"}}, {}},
        {"runs_of_spaces", {{"note", "Scale  and   polish"}}, {{"text", "Scale and polish"}}, {}},
        {"line_separator", {{"note", "Scale\nPolish"}}, {{"text", "Scale\xE2\x80\xA8Polish"}}, {}},
        {"paragraph_separator", {{"note", "Scale\nPolish"}}, {{"text", "Scale\xE2\x80\xA9Polish"}}, {}},
        {"br", {{"note", "Scale\nPolish\nReview"}}, {{"text", "Scale<br>Polish<br/>Review"}}, {}},
        {"br_spaced", {{"note", "Scale\nPolish"}}, {{"text", "Scale<br />Polish"}}, {}},
        {"paragraphs", {{"note", "Scale\nPolish"}}, {{"text", "<p>Scale</p><p>Polish</p>"}}, {}},
        {"nbsp_named", {{"note", "12\xC2\xA0mm"}}, {{"text", "12&nbsp;mm"}}, {}},
        {"nbsp_numeric", {{"note", "12\xC2\xA0mm"}}, {{"text", "12&#160;mm"}}, {}},
        {"spaces_as_nbsp", {{"note", "Scale and polish"}}, {{"text", "Scale\xC2\xA0" "and\xC2\xA0polish"}}, {}},
        {"byte_order_mark", json::object(), {{"text", std::string("\xEF\xBB\xBF") + kNoteText}}, {}},
        {"service_code_with_blanks", json::object(), {{"serviceCode", " D1110\t"}}, {}},
    };
    const json base = {{"note", kNoteText}, {"providerId", "P1"}, {"serviceCode", "D1110"}, {"date", "2026-03-04"}};
    for (const Case& c : cases) {
        json request = base;
        request.update(c.sent);
        // The note as the reply shows it: a member of another type is left out.
        json shown = request;
        for (const auto& [key, value] : c.stored.items()) shown[key == "text" ? "note" : key] = value.is_string() ? value : json(nullptr);
        for (const int status : {200, 502, 504}) {
            const std::string name = std::string(c.name) + " " + std::to_string(status);
            const HttpReply answer = status == 200 ? HttpReply::status_only(200) : late_gateway(status);
            auto notes = connector({.posts = {{.stores = true, .reply = answer, .changes = c.stored}}});
            std::vector<std::string> warnings = c.warnings;
            if (status != 200) warnings.insert(warnings.begin(), saved_despite(status));
            const json changed = status == 200 ? json::array({"text"}) : json::array();
            EXPECT_EQ(write_note(request), write_result("n1", changed, warnings, shown)) << name;
            EXPECT_EQ(notes->posted(), 1u) << name;
            EXPECT_EQ(notes->notes().size(), 1u) << name;
        }
    }
}

// A connector that answers 200 with the note as it stored it, other than it was sent (a field of
// the practice system too short for the text, another date): still written, the note kept as
// the connector gave it, with a warning for each member it changed after the connector's own
// warnings. The characters are code points: the sent text has 45 in 49 bytes.
TEST_F(NoteWriteAgainstAConnector, ANoteStoredOtherwiseThanSentSaysSo) {
    const std::string sent = "F\xC3\xBCllung 36 mesial \xE2\x80\x93 Patientin \xC3\xA4ngstlich, gut.";
    const std::string cut = sent.substr(0, 32);  // 29 characters
    auto cut_short = [cut](const std::string&) { return cut; };
    auto other_text_of = [](const std::string& counts) {
        return "the connector stored the note with other text than was sent (" + counts + " characters)";
    };
    const std::string other_text = other_text_of("29 of 45");
    const json full = {{"note", sent}, {"providerId", "P1"}, {"serviceCode", "D1110"}, {"date", "2026-03-02"}};
    auto as_stored = [&](json changes) {
        json stored = full;
        stored.update(changes);
        return stored;
    };
    auto written = [&](const json& stored, json changed_fields, json warnings) {
        return write_result("n1", std::move(changed_fields), std::move(warnings), stored);
    };
    const json text_changed = json::array({"text"});
    const HttpReply ok = HttpReply::status_only(200);
    const Row rows[] = {
        {"cut_short", {.posts = {{.stores = true, .reply = ok, .rewrite = cut_short}}}, written(as_stored({{"note", cut}}), text_changed, {other_text}), {cut}, full},
        // The connector's own warning comes first.
        {"cut_short_with_a_warning_of_its_own",
         {.posts = {{.stores = true,
                     .reply = HttpReply::json(200, json{{"item", {{"id", "n1"}, {"text", cut}}}, {"warnings", {"text cut to 29"}}}.dump()),
                     .rewrite = cut_short}}},
         written({{"note", cut}}, json::array(), {"text cut to 29", other_text}), {cut}, {{"note", sent}}},
        {"other_text", {.posts = {{.stores = true, .reply = ok, .rewrite = [](const std::string&) { return std::string("Kontrolle"); }}}},
         written(as_stored({{"note", "Kontrolle"}}), text_changed, {other_text_of("9 of 45")}),
         {"Kontrolle"}, full},
        {"another_date", {.posts = {{.stores = true, .reply = ok, .changes = {{"date", "2026-03-03T00:00:00"}}}}},
         written(as_stored({{"date", "2026-03-03T00:00:00"}}), text_changed, {"the connector stored the note with another date than was sent"}), {sent}, full},
        {"another_service_code", {.posts = {{.stores = true, .reply = ok, .changes = {{"serviceCode", "D1111"}}}}},
         written(as_stored({{"serviceCode", "D1111"}}), text_changed, {"the connector stored the note with another service code than was sent"}), {sent}, full},
        {"text_and_provider_otherwise", {.posts = {{.stores = true, .reply = ok, .rewrite = cut_short, .changes = {{"providerId", "P2"}}}}},
         written(as_stored({{"note", cut}, {"providerId", "P2"}}), text_changed, {other_text, "the connector stored the note with another provider than was sent"}),
         {cut}, full},
        // A member the reply gives as null or leaves out is no difference, nor one not sent.
        {"provider_and_service_null", {.posts = {{.stores = true, .reply = ok, .changes = {{"providerId", nullptr}, {"serviceCode", nullptr}}}}},
         written(as_stored({{"providerId", nullptr}, {"serviceCode", nullptr}}), text_changed, json::array()), {sent}, full},
        {"provider_left_out", {.posts = {stores(HttpReply::json(200, json{{"item", {{"id", "n1"}, {"text", sent}}}}.dump()))}},
         written({{"note", sent}}, json::array(), json::array()), {sent}, full},
        {"provider_not_sent", {.posts = {{.stores = true, .reply = ok, .changes = {{"providerId", "P9"}}}}},
         written({{"note", sent}, {"providerId", "P9"}}, text_changed, json::array()), {sent}, {{"note", sent}}},
    };
    for (const Row& row : rows) {
        auto notes = connector(row.script);
        check(row, write_note(row.request), *notes);
    }
}

// Another writer stores a note on the appointment while the POST is answered unclearly (502,
// 504, a dropped connection) and Kelo's note is not stored: a note whose text is a start of the
// text sent too short to be told from chance, one letter, empty, blank or without a text is not
// taken for it. A start the connector cut at kLeastCutLength code points or more is.
TEST_F(NoteWriteAgainstAConnector, AnotherWritersNoteIsNoProofOfTheWrite) {
    const std::string short_note = "Scaling done. Review in 3 months.";
    const std::string long_note = short_note +
                                  " Patient reports sensitivity at 36 with cold drinks; advised a desensitising toothpaste, "
                                  "fluoride varnish applied.";  // 147 characters
    ASSERT_EQ(long_note.size(), 147u);
    const std::size_t least = note_write::kLeastCutLength;
    auto foreign = [](json note) { return NoteConnector::Post{.reply = {}, .foreign = std::move(note)}; };
    auto cut_to = [](std::size_t length) { return [length](const std::string& t) { return t.substr(0, length); }; };
    const std::string reset = "error sending request: Failure when receiving data from the peer";
    const std::string broke_off = "the write's connection failed before its answer came whole (" + reset + ")";
    struct Answer {
        const char* name;
        HttpReply reply;
        std::string open;   // the error when the notes do not tell
        std::string saved;  // the warning of a note found
    };
    const Answer answers[] = {
        {"502", late_gateway(502), may_have_been_saved(502), saved_despite(502)},
        {"504", late_gateway(504), may_have_been_saved(504), saved_despite(504)},
        {"dropped", HttpReply::reset(), std::string("error: network error: ") + kMayHaveBeenSaved + "; " + broke_off,
         broke_off + ", but the note was saved"},
    };
    struct Case {
        const char* name;
        std::string sent;
        NoteConnector::Post post;
        std::vector<std::string> held;
        std::optional<std::string> found = std::nullopt;  // the id of the note taken for the written one
        std::vector<std::string> warnings = {};          // after the answer's
    };
    const std::string other_text = "the connector stored the note with other text than was sent";
    const Case cases[] = {
        {"start_of_a_short_note", short_note, foreign({{"text", "Scaling done."}}), {"Scaling done."}},
        {"start_of_a_long_note", long_note, foreign({{"text", "Scaling done."}}), {"Scaling done."}},
        {"start_one_short_of_the_least", long_note, foreign({{"text", long_note.substr(0, least - 1)}}), {long_note.substr(0, least - 1)}},
        {"one_letter", long_note, foreign({{"text", "S"}}), {"S"}},
        {"empty", long_note, foreign({{"text", ""}}), {""}},
        {"blank", long_note, foreign({{"text", " \n "}}), {" \n "}},
        {"without_a_text", long_note, foreign({{"providerId", nullptr}}), {""}},
        {"text_null", long_note, foreign({{"text", nullptr}}), {""}},
        // The connector's own cut, long enough to tell.
        {"cut_at_the_least", long_note, {.stores = true, .reply = {}, .rewrite = cut_to(least)}, {long_note.substr(0, least)}, "n1",
         {other_text + " (100 of 147 characters)"}},
        // Kelo's note beside another writer's start: the one that holds what was sent.
        {"stored_beside_a_start", long_note, {.stores = true, .reply = {}, .foreign = json{{"text", "Scaling done."}}},
         {"Scaling done.", long_note}, "n2"},
    };
    for (const Answer& answer : answers) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + " " + answer.name;
            NoteConnector::Post post = c.post;
            post.reply = answer.reply;
            auto notes = connector({.posts = {post}});
            std::string expected = answer.open;
            if (c.found) {
                std::vector<std::string> warnings = c.warnings;
                warnings.insert(warnings.begin(), answer.saved);
                const std::string stored = c.held.back();
                expected = write_result(*c.found, json::array(), warnings, {{"note", stored}});
            }
            EXPECT_EQ(write_note({{"note", c.sent}}), expected) << name;
            EXPECT_EQ(notes->posted(), 1u) << name;
            EXPECT_EQ(notes->texts(), c.held) << name;
        }
    }
}

// A connector that gives ids, provider ids and chart item ids as JSON numbers: each is its
// decimal text, so that "1042" and 1042 are one provider and 1043 another, and a note with a
// numeric id can be told new. The note is reported as the connector gave it, where a member
// given as a number reads as null.
TEST_F(NoteWriteAgainstAConnector, NumbersAreTheirDecimalText) {
    const json sent = {{"note", kNoteText}, {"providerId", "1042"}};
    const json shown = {{"note", kNoteText}, {"providerId", nullptr}};
    const HttpReply ok = HttpReply::status_only(200);
    auto stored_with = [](HttpReply reply, json changes) {
        return NoteConnector::Post{.stores = true, .reply = std::move(reply), .changes = std::move(changes)};
    };
    const Row rows[] = {
        {"other_provider_200", {.posts = {stored_with(ok, {{"providerId", 1043}})}},
         write_result("n1", json::array({"text"}), {"the connector stored the note with another provider than was sent"}, shown),
         {kNoteText}, sent},
        {"same_provider_200", {.posts = {stored_with(ok, {{"providerId", 1042}})}},
         write_result("n1", json::array({"text"}), json::array(), shown), {kNoteText}, sent},
        {"other_provider_502", {.posts = {stored_with(late_gateway(502), {{"providerId", 1043}})}}, may_have_been_saved(502),
         {kNoteText}, sent},
        {"same_provider_502", {.posts = {stored_with(late_gateway(502), {{"providerId", 1042}})}},
         write_result("n1", json::array(), {saved_despite(502)}, shown), {kNoteText}, sent},
        {"numeric_ids_stored_502", {.posts = {stores(late_gateway(502))}, .numeric_ids = true},
         write_result(nullptr, json::array(), {saved_despite(502)}), {kNoteText}},
        {"numeric_ids_beside_an_earlier_note_504",
         {.posts = {stores(late_gateway(504))}, .notes = {{{"id", 1}, {"text", "Earlier"}}}, .numeric_ids = true},
         write_result(nullptr, json::array(), {saved_despite(504)}), {"Earlier", kNoteText}},
        {"numeric_ids_unstored_502", {.posts = {unstored(late_gateway(502))}, .notes = {{{"id", 1}, {"text", kNoteText}}}, .numeric_ids = true},
         probably_not_saved(502) + kGatewayBody, {kNoteText}},
        {"chart_item_as_its_number_504", {.posts = {stored_with(late_gateway(504), {{"chartItemId", 7}})}, .lists_chart_item_ids = true},
         write_result("n1", json::array(), {saved_despite(504)}), {kNoteText}, {{"note", kNoteText}, {"chartItemId", "7"}}},
        {"chart_item_as_another_number_504", {.posts = {stored_with(late_gateway(504), {{"chartItemId", 8}})}, .lists_chart_item_ids = true},
         may_have_been_saved(504), {kNoteText}, {{"note", kNoteText}, {"chartItemId", "7"}}},
    };
    for (const Row& row : rows) {
        auto notes = connector(row.script);
        check(row, write_note(row.request), *notes);
    }
}

// A connector that cuts a note at 255 UTF-16 units inside a surrogate pair writes its lone half
// as an escape ("\ud83e"), as JSON.stringify does: it reads as U+FFFD, the write's reply and
// the appointment's notes alike, and the cut note is still the written one.
TEST_F(NoteWriteAgainstAConnector, ANoteCutInsideASurrogatePair) {
    const std::string start = std::string(254, 'a');
    const std::string sent = start + "\xF0\x9F\xA6\xB7 ok";  // a tooth, U+1F9B7: D83E DDB7
    const std::string read = start + "\xEF\xBF\xBD";
    constexpr const char* kHalf = "@half@";
    auto half_escaped = [](std::string body) {
        for (std::size_t at = body.find(kHalf); at != std::string::npos; at = body.find(kHalf, at)) {
            body.replace(at, std::string_view(kHalf).size(), "\\ud83e");
        }
        return body;
    };
    auto cut = [&start](const std::string&) { return start + kHalf; };
    const std::string other_text = "the connector stored the note with other text than was sent (255 of 258 characters)";
    const Row rows[] = {
        {"cut_200", {.posts = {{.stores = true, .reply = HttpReply::status_only(200), .rewrite = cut}}, .writes_json = half_escaped},
         write_result("n1", json::array({"text"}), {other_text}, {{"note", read}}), {start + kHalf}, {{"note", sent}}},
        {"cut_502", {.posts = {{.stores = true, .reply = late_gateway(502), .rewrite = cut}}, .writes_json = half_escaped},
         write_result("n1", json::array(), {saved_despite(502), other_text}, {{"note", read}}), {start + kHalf}, {{"note", sent}}},
        // An earlier note with half a pair no longer makes the notes unreadable.
        {"earlier_note_502", {.posts = {unstored(late_gateway(502))}, .notes = {{{"id", "old"}, {"text", std::string("Earlier ") + kHalf}}},
                              .writes_json = half_escaped},
         probably_not_saved(502) + kGatewayBody, {std::string("Earlier ") + kHalf}, {{"note", sent}}},
    };
    for (const Row& row : rows) {
        auto notes = connector(row.script);
        check(row, write_note(row.request), *notes);
    }
}

TEST_F(NoteWriteAgainstAConnector, AnEarlierNoteWithTheSameTextIsNoProofOfTheWrite) {
    // One of them without an id.
    const std::vector<json> earlier = {{{"id", "old"}, {"text", kNoteText}}, {{"text", kNoteText}}};
    auto notes = connector({.posts = {{false, HttpReply::status_only(503)}}, .notes = earlier});
    EXPECT_EQ(write_note(), probably_not_saved(503));
    EXPECT_EQ(notes->posted(), 1u);
    EXPECT_EQ(notes->texts(), std::vector<std::string>(2, kNoteText));
}

TEST_F(NoteWriteAgainstAConnector, AnAppointmentWithMoreNotesThanAPage) {
    struct Case {
        const char* name;
        bool newest_first;
        NoteConnector::Post first;
        std::string expected;
    };
    const Case cases[] = {
        // The new note comes first on the page, past the hundred before it.
        {"newest_first_stored", true, {true, late_gateway(504)}, written_json("n151", saved_despite(504))},
        // Past the page either way: the call cannot tell.
        {"oldest_first_stored", false, {true, late_gateway(502)}, may_have_been_saved(502)},
        {"oldest_first_unstored", false, {false, late_gateway(502)}, may_have_been_saved(502)},
    };
    std::vector<json> earlier;
    for (int i = 1; i <= 150; ++i) earlier.push_back({{"id", "n" + std::to_string(i)}, {"text", "older note"}});
    for (const Case& c : cases) {
        auto notes = connector({.posts = {c.first, {true, HttpReply::status_only(200)}}, .notes = earlier, .newest_first = c.newest_first});
        EXPECT_EQ(write_note(), c.expected) << c.name;
        EXPECT_EQ(notes->posted(), 1u) << c.name;
    }
}

// The request went out and no whole answer came back (the request time-out is 1 s here): the
// notes read after it tell whether the connector stored the note. A request that never went out
// says so.
TEST_F(NoteWriteAgainstAConnector, NoAnswerAfterTheRequestWentOut) {
    auto config = config_for(server_.base_url());
    config.request_timeout = Seconds(1);
    manage(config);
    const std::string note = kNoteText;
    const std::string reset = "error sending request: Failure when receiving data from the peer";
    const std::string nothing = "error sending request: Server returned nothing (no headers, no data)";
    auto broke_off = [](const std::string& transport) {
        return "the write's connection failed before its answer came whole (" + transport + ")";
    };
    const Row rows[] = {
        {"stored_then_time_out", {.posts = {{true, HttpReply::stalled()}}},
         written_json("n1", "the write got no answer within 1 s, but the note was saved"), {note}},
        {"stored_then_reset", {.posts = {{true, HttpReply::reset()}}}, written_json("n1", broke_off(reset) + ", but the note was saved"), {note}},
        {"stored_then_nothing_returned", {.posts = {{true, HttpReply::abrupt_close()}}},
         written_json("n1", broke_off(nothing) + ", but the note was saved"), {note}},
        {"unstored_then_reset", {.posts = {{false, HttpReply::reset()}}},
         std::string("error: network error: ") + kMayHaveBeenSaved + "; " + broke_off(reset), {}},
        {"unstored_then_time_out", {.posts = {{false, HttpReply::stalled()}}},
         std::string("error: network error: ") + kMayHaveBeenSaved + "; the write got no answer within 1 s", {}},
    };
    for (const Row& row : rows) {
        auto notes = connector(row.script);
        check(row, write_note(row.request), *notes);
    }

    manage(config_for("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port())));
    EXPECT_EQ(write_note(),
              "error: network error: the note was not sent: error sending request: Couldn't connect to server (Connection refused)");
}

}  // namespace
}  // namespace kelo::kelo_connect::testing
