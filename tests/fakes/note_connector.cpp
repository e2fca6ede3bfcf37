#include "fakes/note_connector.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kelo::fakes {

using nlohmann::json;

namespace {

// The request member as stored: a text, or null.
json text_or_null(const json& request, std::string_view key) {
    const auto found = request.find(key);
    return found != request.end() && found->is_string() ? *found : json(nullptr);
}

}  // namespace

std::shared_ptr<NoteConnector> NoteConnector::install(FakeHttpServer& server, const std::string& path, Script script) {
    auto connector = std::make_shared<NoteConnector>(std::move(script));
    server.route("GET", path, [connector](const RecordedRequest& r) { return connector->list(r); });
    server.route("POST", path, [connector](const RecordedRequest& r) { return connector->write(r); });
    return connector;
}

std::size_t NoteConnector::posted() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

std::size_t NoteConnector::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

bool NoteConnector::settle(std::chrono::milliseconds patience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return delayed_ == 0; });
}

NoteConnector::~NoteConnector() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& waiting : delayed_stores_) waiting.join();
}

std::vector<json> NoteConnector::notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
}

std::vector<std::string> NoteConnector::texts() const {
    std::vector<std::string> out;
    for (const json& note : notes()) {
        const auto text = note.find("text");
        out.push_back(text != note.end() && text->is_string() ? text->get<std::string>() : std::string());
    }
    return out;
}

HttpReply NoteConnector::list(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    HttpReply reply;
    const std::size_t read = reads_++;
    if (script_.failing_reads.contains(read)) {
        reply = HttpReply::text(500, "list failed");
    } else {
        std::size_t limit = 50;
        if (request.query().rfind("limit=", 0) == 0) limit = std::stoul(request.query().substr(6));
        std::vector<json> ordered = notes_;
        if (script_.newest_first) std::reverse(ordered.begin(), ordered.end());
        json page = {{"items", json::array()}, {"limit", limit}, {"nextCursor", nullptr}};
        for (std::size_t i = 0; i < ordered.size() && i < limit; ++i) {
            json item = ordered[i];
            if (!script_.lists_chart_item_ids) item.erase("chartItemId");
            page["items"].push_back(std::move(item));
        }
        if (ordered.size() > limit) page["nextCursor"] = limit;
        if (const auto cursor = script_.next_cursors.find(read); cursor != script_.next_cursors.end()) {
            page["nextCursor"] = cursor->second;
        }
        reply = HttpReply::json(200, written(page.dump()));
    }
    for (auto& [note, appends_to] : late_) store(std::move(note), appends_to);
    late_.clear();
    changed_.notify_all();
    reply.delay = script_.read_delay;
    return reply;
}

void NoteConnector::store(json note, const std::string& appends_to) {
    if (!appends_to.empty()) {
        for (json& earlier : notes_) {
            if (earlier["id"] == appends_to) {
                earlier["text"] = earlier.value("text", std::string()) + "\n" + note.value("text", std::string());
                return;
            }
        }
    }
    const std::size_t number = notes_.size() + 1;
    note["id"] = script_.numeric_ids ? json(number) : json("n" + std::to_string(number));
    notes_.push_back(std::move(note));
}

std::string NoteConnector::written(std::string body) const {
    return script_.writes_json ? script_.writes_json(std::move(body)) : body;
}

void NoteConnector::store_later(json note, std::string appends_to, std::chrono::steady_clock::time_point due,
                                std::size_t reads) {
    ++delayed_;
    delayed_stores_.emplace_back([this, note = std::move(note), appends_to = std::move(appends_to), due, reads] {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, due, [this] { return stopping_; });
        changed_.wait(lock, [this, reads] { return stopping_ || reads_ > reads; });
        if (stopping_) return;
        store(note, appends_to);
        --delayed_;
        changed_.notify_all();
    });
}

HttpReply NoteConnector::write(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const Post step = script_.posts[std::min(posts_++, script_.posts.size() - 1)];
    if (step.foreign) store(*step.foreign, {});
    const json sent = json::parse(request.body);
    json note = {{"id", nullptr},
                 {"text", text_or_null(sent, "note")},
                 {"date", text_or_null(sent, "date")},
                 {"providerId", text_or_null(sent, "providerId")},
                 {"serviceCode", text_or_null(sent, "serviceCode")},
                 {"chartItemId", text_or_null(sent, "chartItemId")}};
    if (step.rewrite && note["text"].is_string()) note["text"] = step.rewrite(note["text"].get<std::string>());
    note.update(step.changes);
    if (step.stores && step.stores_late && step.late_by > std::chrono::milliseconds::zero()) {
        store_later(note, step.appends_to, std::chrono::steady_clock::now() + step.reply.delay + step.late_by, reads_);
    } else if (step.stores && step.stores_late) {
        late_.emplace_back(note, step.appends_to);
    } else if (step.stores) {
        store(note, step.appends_to);
        if (step.appends_to.empty()) note = notes_.back();
    }
    HttpReply reply = step.reply;
    const bool answers = !reply.close_without_reply && !reply.reset_without_reply && reply.stall == HttpReply::Stall::None;
    if (answers && reply.status == 200 && reply.body.empty() && reply.headers.empty()) {
        json item = note;
        item.erase("chartItemId");
        reply.body = written(json{{"item", item}, {"changedFields", {"text"}}}.dump());
        reply.headers = {{"Content-Type", "application/json"}};
    }
    return reply;
}

}  // namespace kelo::fakes
