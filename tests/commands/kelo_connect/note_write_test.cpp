// The note write against a connector that keeps its notes: a POST that a gateway answered 5xx
// after the connector stored the note is not sent again, one that stored nothing is.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/kelo_connect/data_command_fixture.hpp"

namespace kelo::kelo_connect::testing {
namespace {

using fakes::HttpReply;
using fakes::RecordedRequest;
using namespace std::chrono_literals;

constexpr const char* kNoteWrite = "kelo_connect_write_appointment_treatment_note";
constexpr const char* kAppointmentNotes = "/api/v1/appointments/A7/treatment-notes";
constexpr const char* kNoteText = "Scale and polish, patient anxious";

// What the connector does with one POST: store the note or not, then answer. A 200 without a
// body answers with the stored note.
struct PostStep {
    bool stores = false;
    HttpReply reply;
};

// A gateway's answer after the connector took too long (504) or dropped the connection (502).
HttpReply late_gateway(int status) {
    HttpReply reply = HttpReply::text(status, "<html><body>gateway</body></html>", "text/html");
    reply.delay = 20ms;
    return reply;
}

// The notes of appointment A7. Set up before its routes are installed; read back through
// posted() and stored(), as the server's thread writes them.
struct ConnectorNotes {
    std::vector<PostStep> steps;          // one per POST; the last repeats
    std::set<std::size_t> failing_reads;  // GETs (counted from 0) answered 500
    bool newest_first = false;
    std::vector<json> notes;  // oldest first

    std::size_t posted() const {
        std::lock_guard lock(mutex);
        return posts;
    }
    std::size_t stored() const {
        std::lock_guard lock(mutex);
        return notes.size();
    }

    HttpReply list(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        if (failing_reads.contains(reads++)) return HttpReply::text(500, "list failed");
        std::size_t limit = 50;
        if (request.query().rfind("limit=", 0) == 0) limit = std::stoul(request.query().substr(6));
        std::vector<json> ordered = notes;
        if (newest_first) std::reverse(ordered.begin(), ordered.end());
        json page = {{"items", json::array()}, {"limit", limit}, {"nextCursor", nullptr}};
        for (std::size_t i = 0; i < ordered.size() && i < limit; ++i) page["items"].push_back(ordered[i]);
        if (ordered.size() > limit) page["nextCursor"] = limit;
        return HttpReply::json(200, page.dump());
    }

    HttpReply write(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        const PostStep step = steps[std::min(posts++, steps.size() - 1)];
        json note = {{"id", "n" + std::to_string(notes.size() + 1)}, {"text", json::parse(request.body)["note"]}};
        if (step.stores) notes.push_back(note);
        HttpReply reply = step.reply;
        if (reply.status == 200 && reply.body.empty()) reply.body = json{{"item", note}, {"changedFields", {"text"}}}.dump();
        return reply;
    }

    mutable std::mutex mutex;
    std::size_t posts = 0;
    std::size_t reads = 0;
};

class NoteWriteAgainstAConnector : public DataCommandTest {
protected:
    std::shared_ptr<ConnectorNotes> connector(std::vector<PostStep> steps, std::set<std::size_t> failing_reads = {},
                                              std::vector<json> earlier_notes = {}, bool newest_first = false) {
        auto notes = std::make_shared<ConnectorNotes>();
        notes->steps = std::move(steps);
        notes->failing_reads = std::move(failing_reads);
        notes->notes = std::move(earlier_notes);
        notes->newest_first = newest_first;
        server_.route("GET", kAppointmentNotes, [notes](const RecordedRequest& r) { return notes->list(r); });
        server_.route("POST", kAppointmentNotes, [notes](const RecordedRequest& r) { return notes->write(r); });
        return notes;
    }

    std::string write_note() {
        return call(kNoteWrite, {{"appointmentId", "A7"}, {"request", {{"note", kNoteText}}}});
    }
};

// The reply as the command writes it: the note with its five keys, then the lists.
std::string write_result(const std::string& id, json changed_fields, json warnings) {
    nlohmann::ordered_json note = {{"id", id}, {"text", kNoteText}, {"date", nullptr}, {"providerId", nullptr},
                                   {"serviceCode", nullptr}};
    nlohmann::ordered_json result = {{"item", note}, {"changedFields", changed_fields}, {"warnings", warnings}};
    return result.dump();
}

// Reported written from the notes read after the 5xx.
std::string written_json(const std::string& id, const char* warning) {
    return write_result(id, json::array(), json::array({warning}));
}

// The connector's own 200 reply.
std::string stored_json(const std::string& id) { return write_result(id, json::array({"text"}), json::array()); }

constexpr const char* kMaySaved502 =
    "error: server error (502): the note may have been saved: look at the appointment's treatment notes before writing "
    "it again; the connector answered: <html><body>gateway</body></html>";

TEST_F(NoteWriteAgainstAConnector, A5xxIsSentAgainOnlyWhenTheNoteDidNotLand) {
    struct Case {
        const char* name;
        std::vector<PostStep> steps;
        std::string expected;
        std::size_t posts;
        std::size_t stored;
        std::set<std::size_t> failing_reads = {};
    };
    const Case cases[] = {
        {"stored_then_504_late", {{true, late_gateway(504)}},
         written_json("n1", "the connector answered 504 to the write, but the note was saved"), 1, 1},
        {"stored_then_502", {{true, late_gateway(502)}},
         written_json("n1", "the connector answered 502 to the write, but the note was saved"), 1, 1},
        {"503_unstored_then_200", {{false, HttpReply::status_only(503)}, {true, HttpReply::status_only(200)}},
         stored_json("n1"), 2, 1},
        {"502_unstored_twice", {{false, HttpReply::status_only(502)}}, "error: server error (502): ", 2, 0},
        {"second_post_stored_then_504", {{false, HttpReply::status_only(503)}, {true, late_gateway(504)}},
         written_json("n1", "the connector answered 504 to the write, but the note was saved"), 2, 1},
        // The read after the 502 fails, and again 250 ms later.
        {"read_after_fails", {{true, late_gateway(502)}}, kMaySaved502, 1, 1, {1, 2}},
        // No list from before: a note written then cannot be told from an older one...
        {"read_before_fails_stored", {{true, late_gateway(502)}}, kMaySaved502, 1, 1, {0, 1}},
        // ...but a list without the note shows that it did not land.
        {"read_before_fails_unstored", {{false, HttpReply::status_only(503)}, {true, HttpReply::status_only(200)}},
         stored_json("n1"), 2, 1, {0, 1}},
        {"read_before_fails_200", {{true, HttpReply::status_only(200)}}, stored_json("n1"), 1, 1, {0, 1}},
    };
    for (const Case& c : cases) {
        auto notes = connector(c.steps, c.failing_reads);
        EXPECT_EQ(write_note(), c.expected) << c.name;
        EXPECT_EQ(notes->posted(), c.posts) << c.name;
        EXPECT_EQ(notes->stored(), c.stored) << c.name;
    }
}

TEST_F(NoteWriteAgainstAConnector, AnEarlierNoteWithTheSameTextIsNoProofOfTheWrite) {
    // One of them without an id.
    const std::vector<json> earlier = {{{"id", "old"}, {"text", kNoteText}}, {{"text", kNoteText}}};
    auto notes = connector({{false, HttpReply::status_only(503)}, {true, HttpReply::status_only(200)}}, {}, earlier);
    EXPECT_EQ(write_note(), stored_json("n3"));
    EXPECT_EQ(notes->posted(), 2u);
    EXPECT_EQ(notes->stored(), 3u);
}

TEST_F(NoteWriteAgainstAConnector, AnAppointmentWithMoreNotesThanAPage) {
    struct Case {
        const char* name;
        bool newest_first;
        PostStep first;
        std::string expected;
    };
    const Case cases[] = {
        // The new note comes first on the page, past the hundred before it.
        {"newest_first_stored", true, {true, late_gateway(504)},
         written_json("n151", "the connector answered 504 to the write, but the note was saved")},
        // Past the page either way: the call cannot tell and sends nothing more.
        {"oldest_first_stored", false, {true, late_gateway(502)}, kMaySaved502},
        {"oldest_first_unstored", false, {false, late_gateway(502)}, kMaySaved502},
    };
    std::vector<json> earlier;
    for (int i = 1; i <= 150; ++i) earlier.push_back({{"id", "n" + std::to_string(i)}, {"text", "older note"}});
    for (const Case& c : cases) {
        auto notes = connector({c.first, {true, HttpReply::status_only(200)}}, {}, earlier, c.newest_first);
        EXPECT_EQ(write_note(), c.expected) << c.name;
        EXPECT_EQ(notes->posted(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect::testing
