// kelo-ipc: a tool client of the running program's IPC host.
//
//   kelo-ipc call NAME [ARGS_JSON]   sends one command and prints its reply as one JSON line,
//                                    {"ok":value} (exit 0) or {"err":"text"} (exit 1)
//   kelo-ipc session                 sends every request line read from standard input
//                                    ({"id":..,"cmd":..,"args":..}) and prints every reply and
//                                    event line until standard input has ended and every line
//                                    has its answer (exit 0, or 1 when an answer was an error or
//                                    a line was skipped)
//   kelo-ipc session --until EVENT   the same, and also waits until the event EVENT has come in
//                                    (a workflow's "workflow:complete", say)
//
// Exit code 2: a usage error, bad arguments, or the host cannot be reached (message on standard
// error).
// The socket is found as the host finds it (KELO_IPC_SOCKET, XDG_RUNTIME_DIR, /tmp/kelo-<uid>).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/ipc_client.hpp"
#include "framework/ipc_paths.hpp"
#include "framework/ipc_protocol.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace {

namespace ipc = kelo::framework::ipc;
using Json = nlohmann::ordered_json;

constexpr int kOk = 0;
constexpr int kCommandFailed = 1;
constexpr int kUsageOrConnection = 2;

int usage() {
    std::fputs("usage: kelo-ipc call NAME [ARGS_JSON]\n       kelo-ipc session [--until EVENT]\n", stderr);
    return kUsageOrConnection;
}

// The line with every character that a terminal acts on rather than shows (the control
// characters, the format characters such as U+202E and U+200B, the line and paragraph
// separators: support::acts_on_display) written as a JSON escape, "\u009b", "\u202e" (a pair of
// them above U+FFFF), and each byte of ill-formed UTF-8 as "\ufffd". Such characters stand only
// inside the strings of a JSON line, where the escape means the same character to a JSON
// reader; only a terminal or a person reading the raw line sees it otherwise.
std::string terminal_safe(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        const char32_t cp = kelo::support::next_code_point(line, pos);
        const std::string_view sequence = line.substr(start, pos - start);
        if (cp == kelo::support::kReplacementCharacter && sequence != "\xEF\xBF\xBD") {
            out += "\\ufffd";  // a byte of ill-formed UTF-8, as a JSON reader takes it
        } else if (!kelo::support::acts_on_display(cp)) {
            out.append(sequence);
        } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            const std::uint32_t offset = static_cast<std::uint32_t>(cp) - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (offset >> 10), 0xDC00 + (offset & 0x3FF));
        }
    }
    return out;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "kelo-ipc: %s\n", terminal_safe(message).c_str());
    return kUsageOrConnection;
}

void print_line(const std::string& line) {
    const std::string shown = terminal_safe(line);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse(std::string_view text) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A send failed: the host may have said why before it closed (every place taken, say), and
// that is what the user reads rather than the broken pipe.
std::string send_failure(ipc::LineClient& client, std::string error, std::string_view refused) {
    for (;;) {
        auto line = client.read_line(std::chrono::milliseconds(2000));
        if (!line || !*line) return error;
        auto said = parse(**line);
        if (said && said->is_object() && said->contains("err")) return std::string(refused) + **line;
    }
}

// Connects and introduces itself as a tool client.
std::optional<ipc::LineClient> open_session(std::string& problem) {
    auto socket = ipc::socket_path();
    auto client = ipc::LineClient::connect(socket);
    if (!client) {
        problem = client.error().message;
        return std::nullopt;
    }
    ipc::Hello hello;
    hello.kind = ipc::Hello::Kind::Tool;
    if (auto sent = client->send(ipc::hello_line(hello)); !sent) {
        problem = send_failure(*client, sent.error(), "the host refused the connection: ");
        return std::nullopt;
    }
    auto answer = client->read_line();
    if (!answer) {
        problem = answer.error();
        return std::nullopt;
    }
    if (!*answer) {
        problem = "the host closed the connection";
        return std::nullopt;
    }
    // Anything but {"hello":"ok"} is a refusal, whatever type its "hello" has.
    auto parsed = parse(**answer);
    const auto said_ok = [](const Json& said) {
        const auto hello_value = said.find("hello");
        return hello_value != said.end() && hello_value->is_string() && hello_value->get_ref<const std::string&>() == "ok";
    };
    if (!parsed || !parsed->is_object() || !said_ok(*parsed)) {
        problem = "the host refused the connection: " + **answer;
        return std::nullopt;
    }
    return std::move(*client);
}

int call(const std::string& name, const std::optional<std::string>& args_text) {
    Json args = Json::object();
    if (args_text) {
        auto parsed = parse(*args_text);
        if (!parsed || !parsed->is_object()) return fail("ARGS_JSON must be a JSON object");
        args = std::move(*parsed);
    }
    std::string problem;
    auto client = open_session(problem);
    if (!client) return fail(problem);

    Json request;
    request["id"] = 1;
    request["cmd"] = name;
    request["args"] = std::move(args);
    if (auto sent = client->send(dump(request) + "\n"); !sent)
        return fail(send_failure(*client, sent.error(), "the host closed the connection: "));

    for (;;) {
        auto line = client->read_line();
        if (!line) return fail(line.error());
        if (!*line) return fail("the host closed the connection before the reply");
        auto reply = parse(**line);
        if (!reply || !reply->is_object() || reply->value("id", Json()) != Json(1)) continue;  // an event
        Json out;
        if (reply->contains("ok")) {
            out["ok"] = (*reply)["ok"];
            print_line(dump(out));
            return kOk;
        }
        out["err"] = reply->value("err", Json());
        print_line(dump(out));
        return kCommandFailed;
    }
}

// The id the host answers a line under, read as the host reads it (a number exactly as written,
// the escape of half a surrogate pair as U+FFFD, the id of a refused line when it came before
// what was wrong); empty when the host cannot tell one, and its answer names none.
std::string answered_under(std::string_view line) {
    auto request = ipc::parse_request(line);
    return request ? request->id.text() : request.error().id.text();
}

// A line of the host's that answers a request: the id it names (empty: none), and whether it is
// an error.
struct Answer {
    std::string id;
    bool error = false;
};

// The host writes an answer as {"id":<the id as it read it>,"ok":…} or …,"err":…}, and as
// {"err":…} when it could not tell the id. The id is read back by the host's own rule, so that
// it meets the line it answers, also where a JSON reader could not hold it (1e400).
std::optional<Answer> answer_in(std::string_view line) {
    constexpr std::string_view kWithoutId = R"({"err":)";
    constexpr std::string_view kWithId = R"({"id":)";
    if (line.starts_with(kWithoutId)) return Answer{{}, true};
    if (!line.starts_with(kWithId)) return std::nullopt;
    std::string id = answered_under(line);
    if (id.empty() || !line.substr(kWithId.size()).starts_with(id)) return std::nullopt;
    const std::string_view outcome = line.substr(kWithId.size() + id.size());
    if (outcome.starts_with(R"(,"ok":)")) return Answer{std::move(id), false};
    if (outcome.starts_with(R"(,"err":)")) return Answer{std::move(id), true};
    return std::nullopt;
}

// A session on one connection: the lines of standard input go to the host as they end, every
// line of the host's is printed, and the run lasts until the input has ended, every line sent has
// its answer and the awaited event (if any) has come in.
class Session {
public:
    Session(ipc::LineClient& client, std::optional<std::string> until)
        : client_(client), until_(std::move(until)), awaited_seen_(!until_.has_value()) {}

    // The exit code: kOk, kCommandFailed when a line was skipped or an answer was an error, or
    // kUsageOrConnection when the host or the input could not be reached.
    int run() {
        for (;;) {
            if (done()) return outcome();
            pollfd fds[2] = {{client_.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            int count = input_open_ ? 2 : 1;
            if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
                if (errno == EINTR) continue;
                return fail("cannot wait for input");
            }
            if (fds[0].revents != 0) {
                auto got = client_.receive();
                if (!got) return fail(got.error());
                while (auto line = client_.next_line()) heard(*line);
                if (*got == 0) {
                    if (done()) return outcome();
                    return fail("the host closed the connection before every reply came in");
                }
            }
            if (input_open_ && fds[1].revents != 0) {
                char chunk[65536];
                ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
                if (n < 0 && errno == EINTR) continue;
                const bool sent = n <= 0 ? input_ended() : took_input(std::string_view(chunk, static_cast<std::size_t>(n)));
                if (!sent) return fail(problem_);
            }
        }
    }

private:
    bool done() const { return !input_open_ && waiting_ == 0 && awaited_seen_; }
    int outcome() const { return failed_ ? kCommandFailed : kOk; }

    // Sends one line of the input; false when the send failed (problem_ says why).
    bool forward(std::string line) {
        // The host's own line rules: a "\r" before the line break is no part of it, and an empty
        // line is no request.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return true;
        // The host would close the connection, and every reply still to come would be lost.
        if (line.size() > ipc::kMaxLineBytes) {
            skip_long_line();
            return true;
        }
        if (const std::string id = answered_under(line); id.empty()) ++pending_without_id_;
        else ++pending_[id];
        ++waiting_;
        auto sent = client_.send(line + "\n");
        if (!sent) problem_ = sent.error();
        return bool(sent);
    }

    // One of the lines sent has its answer.
    void answered(const Answer& answer) {
        if (!answer.id.empty()) {
            auto found = pending_.find(answer.id);
            if (found == pending_.end()) return;
            if (--found->second == 0) pending_.erase(found);
        } else {
            if (pending_without_id_ == 0) return;
            --pending_without_id_;
        }
        --waiting_;
        if (answer.error) failed_ = true;
    }

    // A line of the host's: an answer, or an event.
    void heard(const std::string& line) {
        print_line(line);
        if (auto answer = answer_in(line)) return answered(*answer);
        if (!until_) return;
        auto event = parse(line);
        if (event && event->is_object() && event->contains("event") && (*event)["event"] == *until_) awaited_seen_ = true;
    }

    // What a read of standard input gave: each line it ends is forwarded.
    bool took_input(std::string_view chunk) {
        input_.append(chunk);
        std::size_t from = 0;
        std::size_t end;
        while ((end = input_.find('\n', std::max(from, scanned_))) != std::string::npos) {
            std::string line = input_.substr(from, end - from);
            from = end + 1;
            scanned_ = 0;
            if (std::exchange(discarding_, false)) continue;
            if (!forward(std::move(line))) return false;
        }
        input_.erase(0, from);
        scanned_ = input_.size();
        // Past the host's bound (and a "\r" after it) the line cannot be sent: it is not kept.
        if (!discarding_ && input_.size() > ipc::kMaxLineBytes + 1) {
            skip_long_line();
            discarding_ = true;
        }
        if (discarding_) {
            input_.clear();
            scanned_ = 0;
        }
        return true;
    }

    // Standard input has ended: a last line without its line break goes too.
    bool input_ended() {
        input_open_ = false;
        if (!discarding_ && !input_.empty() && !forward(std::move(input_))) return false;
        input_.clear();
        return true;
    }

    void skip_long_line() {
        std::fprintf(stderr, "kelo-ipc: skipping a line longer than %zu bytes, the most the host reads\n", ipc::kMaxLineBytes);
        failed_ = true;
    }

    ipc::LineClient& client_;
    std::optional<std::string> until_;
    std::map<std::string, int> pending_;  // id as the host reads it -> lines still waiting for it
    // Lines whose id the host cannot tell, still waiting: the host answers them in the order they
    // came, each with a reply that names no id.
    std::size_t pending_without_id_ = 0;
    std::size_t waiting_ = 0;
    bool input_open_ = true;
    bool failed_ = false;  // a line was skipped, or an answer was an error
    bool awaited_seen_;
    std::string input_;
    std::size_t scanned_ = 0;   // of `input_`, the bytes known to hold no line break
    bool discarding_ = false;   // the rest of a line too long for the host, up to its line break
    std::string problem_;
};

int session(const std::optional<std::string>& until) {
    std::string problem;
    auto client = open_session(problem);
    if (!client) return fail(problem);
    return Session(*client, until).run();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string_view mode = argv[1];
    if (mode == "call") {
        if (argc != 3 && argc != 4) return usage();
        return call(argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt);
    }
    if (mode == "session") {
        if (argc == 2) return session(std::nullopt);
        if (argc == 4 && std::string_view(argv[2]) == "--until") return session(std::string(argv[3]));
        return usage();
    }
    return usage();
}
