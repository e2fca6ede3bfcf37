// A connector that keeps the treatment notes of one appointment, on a FakeHttpServer: a GET of
// the notes path lists what it holds, a POST stores the note (or does not) and answers as its
// script says, the way a connector behind a gateway may: storing the text in words of its own,
// appending to an earlier note, storing after the gateway gave up, or answering nothing.
//
//   fakes::FakeHttpServer server;
//   auto connector = fakes::NoteConnector::install(server, "/api/v1/appointments/A7/treatment-notes",
//       {.posts = {{.stores = true, .reply = fakes::HttpReply::status_only(504)}}});
//   ... write a note to server.base_url() ...
//   EXPECT_EQ(connector->notes().size(), 1u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace kelo::fakes {

class NoteConnector {
public:
    // What the connector does with one POST.
    struct Post {
        bool stores = false;
        // Its answer; a bare 200 (HttpReply::status_only) answers with the note stored (or the
        // request's).
        HttpReply reply;
        // The text as the connector stores it, by rules of its own; none: as it was sent.
        std::function<std::string(const std::string&)> rewrite = {};
        // Members the connector stores otherwise than they were sent ({"date": "…"}).
        nlohmann::json changes = nlohmann::json::object();
        // The id of an earlier note the text is appended to (a line break between), in place of
        // a new note.
        std::string appends_to = {};
        // Another workstation's note, stored as this POST arrives.
        std::optional<nlohmann::json> foreign = {};
        // Stores the note only once the next read of the notes has been answered without it:
        // a connector that stores after the gateway gave up and after the client looked.
        bool stores_late = false;
        // With stores_late: and not before this long (real time) after its answer went out, on
        // a thread of its own, as a connector whose call to the practice system outlives the
        // request stores it.
        std::chrono::milliseconds late_by{0};
    };

    struct Script {
        std::vector<Post> posts = {};             // one per POST; the last repeats
        std::vector<nlohmann::json> notes = {};   // those there before, oldest first
        std::set<std::size_t> failing_reads = {}; // GETs (counted from 0) answered 500
        bool newest_first = false;           // the list's order
        bool lists_chart_item_ids = false;   // the list shows each note's chartItemId
        std::chrono::milliseconds read_delay{0};  // real time before each list answer
        // GETs (counted from 0) whose page names this nextCursor, whatever it holds.
        std::map<std::size_t, nlohmann::json> next_cursors = {};
        // The ids it gives new notes as JSON numbers (1, 2, ...), in place of "n1", "n2", ...
        bool numeric_ids = false;
        // Its JSON writer: each body it writes (a page, a 200's write result) as it goes out;
        // none: as nlohmann wrote it. A writer of its own may write what nlohmann does not, the
        // escape of half a surrogate pair say.
        std::function<std::string(std::string)> writes_json = {};
    };

    static std::shared_ptr<NoteConnector> install(FakeHttpServer& server, const std::string& path, Script script);

    std::size_t posted() const;
    std::size_t reads() const;
    // Blocks (real time) until every store made late_by after its answer is made; false after
    // the patience.
    bool settle(std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
    // What it holds, oldest first: {"id","text","providerId","serviceCode","date","chartItemId"}.
    std::vector<nlohmann::json> notes() const;
    // The texts it holds, oldest first ("" for a note without one).
    std::vector<std::string> texts() const;
    explicit NoteConnector(Script script) : script_(std::move(script)), notes_(script_.notes) {}
    ~NoteConnector();  // a store still waiting is not made
    NoteConnector(const NoteConnector&) = delete;
    NoteConnector& operator=(const NoteConnector&) = delete;

private:
    HttpReply list(const RecordedRequest& request);
    HttpReply write(const RecordedRequest& request);
    void store(nlohmann::json note, const std::string& appends_to);
    std::string written(std::string body) const;
    // Stores the note at `due`, once a read after the `reads`-th has been listed.
    void store_later(nlohmann::json note, std::string appends_to, std::chrono::steady_clock::time_point due,
                     std::size_t reads);

    Script script_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> notes_;
    std::size_t posts_ = 0;
    std::size_t reads_ = 0;
    std::vector<std::pair<nlohmann::json, std::string>> late_;  // notes stored after the next read
    mutable std::condition_variable changed_;  // a read was listed, a delayed store made, or stopping
    std::size_t delayed_ = 0;                  // delayed stores not made yet
    bool stopping_ = false;
    std::vector<std::thread> delayed_stores_;
};

}  // namespace kelo::fakes
