// The Asio side of the IPC host, shared by ipc_host.cpp and ipc_connection.cpp only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/ipc_host.hpp"
#include "framework/ipc_protocol.hpp"
#include "framework/log_budget.hpp"
#include "framework/loop_turn.hpp"
#include "log/log.hpp"

namespace kelo::framework {

namespace asio = boost::asio;
using LocalSocket = asio::local::stream_protocol::socket;

inline constexpr std::string_view kIpcLogTarget = "framework::ipc";

// Freed buffers are given back to the system once this much has been freed since the last time.
inline constexpr std::size_t kTrimAfterFreedBytes = std::size_t{32} * 1024 * 1024;
// What a client's read waits with: a read that waits needs its buffer, and one of its own keeps
// the socket's readiness with the loop (an `epoll_ctl` a wait otherwise costs), at this much for an
// idle client.
inline constexpr std::size_t kOwnReadBytes = 512;

// The threads that parse long request lines, so that no line holds up the loop. Jobs run in the
// order given, on whichever thread is free.
class ParsePool {
public:
    explicit ParsePool(std::size_t threads);
    ~ParsePool();
    ParsePool(const ParsePool&) = delete;
    ParsePool& operator=(const ParsePool&) = delete;

    void submit(std::function<void()> job);
    // Parses under way stop soon (see ipc::parse_request), jobs not begun are dropped, and the
    // threads end.
    void stop();
    const std::atomic<bool>* abandon() const { return &abandon_; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::atomic<bool> abandon_{false};
    std::vector<std::thread> threads_;
};

// A complete request line from its end until its arguments are decoded (its document dropped):
// the host counts what it takes against IpcLimits::max_request_bytes_in_hand, its text and then
// its document. May go on any thread.
class HeldRequest {
public:
    HeldRequest(IpcHost::Impl& host, std::size_t bytes);
    ~HeldRequest();
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
    // On the loop: what it takes now. `document`: its text has gone and what stays is the document
    // built off the loop, until it is freed.
    void resize(std::size_t bytes, bool document = false);
    std::size_t bytes() const { return bytes_; }

private:
    IpcHost::Impl& host_;
    std::shared_ptr<LoopPoster> poster_;
    std::size_t bytes_;
    bool document_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Kind { Unknown, WebView, Tool, Handover };

    Connection(IpcHost::Impl& host, LocalSocket socket, std::uint64_t serial);
    void start();

    void send(std::string line);
    // A reply that would take the client past its unread-output limit is answered with an error.
    void send_reply(std::string line, const ipc::RequestId& id);
    void close_after_flush();
    void close_now();
    void reply_settled();  // a reply of this connection was sent or given up

    std::uint64_t serial() const { return serial_; }
    Kind kind() const { return kind_; }
    std::uint64_t window_id() const { return window_id_; }
    bool open() const { return !closed_; }
    std::size_t unread_bytes() const { return queued_bytes_; }
    std::size_t unfinished_input_bytes() const { return held_input_; }
    // Reads on if it had stopped while the host held too much request text, and may read now.
    void resume_reading();
    void parse_turn();  // the host has room for the parse this connection waits for

private:
    struct Line {
        std::string text;
        std::shared_ptr<HeldRequest> held;
    };

    void read_next();
    void read_on();  // after a read: the next one, unless the host holds too much
    bool may_read() const;
    bool holds_input() const { return !input_.empty() || parsing_ || !lines_.empty(); }
    void on_read(const boost::system::error_code& ec, std::size_t n);
    // One read's outcome: its bytes taken, or the end of the input, or a failure. Whether to read on.
    bool took(const boost::system::error_code& ec, std::string_view data);
    void take_input(std::string_view data);
    void keep_unfinished(std::string_view piece);
    void line_too_long();
    void release_input(bool handed_on = false);
    void count_input(bool freed_here = true);
    void arm_deadline(std::chrono::milliseconds after, std::string reason);
    void disarm_deadline();
    void on_end_of_input();
    void line_ended(std::string_view line);
    void line_ended(std::string&& line);
    void next_line();
    void handle_line(std::string_view line, std::shared_ptr<HeldRequest> held = nullptr);
    void parse_off_loop(Line line);
    void greet(support::Result<ipc::Hello, std::string> hello);
    void dispatch(support::Result<ipc::Request, ipc::RequestError> request, std::shared_ptr<HeldRequest> held);
    void parsed();  // a line parsed off the loop has been handled
    void log_left_out_bad_requests(std::size_t count);
    void write_next();
    void written_at_once(std::size_t held);  // a line went out in full when it was sent
    void unqueue(std::size_t bytes);  // written, or dropped with the connection
    void close_if_drained();

    IpcHost::Impl& host_;
    LocalSocket socket_;
    std::uint64_t serial_;
    Kind kind_ = Kind::Unknown;
    std::uint64_t window_id_ = 0;
    // Each read waits with this buffer, large enough for a short request; what does not fit is
    // read on through the host's one buffer at once.
    std::array<char, kOwnReadBytes> own_read_{};
    std::string input_;        // the unfinished line
    std::size_t held_input_ = 0;  // what it holds (its capacity), as counted by the host
    std::deque<Line> lines_;   // complete lines waiting for the one being parsed
    bool parsing_ = false;     // a line of this client is being parsed off the loop
    bool waiting_to_parse_ = false;  // its next line waits for room to be parsed off the loop
    bool paused_ = false;      // not reading while the host holds too much request text
    asio::steady_timer deadline_;  // no hello, or no end of the unfinished line, in time
    std::uint64_t deadline_serial_ = 0;  // of the deadline armed last; a handler of an older one does nothing
    bool line_deadline_set_ = false;
    std::deque<std::string> output_;
    std::size_t queued_bytes_ = 0;
    std::size_t pending_replies_ = 0;
    LogBudget bad_request_log_;
    bool writing_ = false;
    bool input_ended_ = false;  // the client half-closed: answer what it sent, then close
    bool closing_ = false;      // close once the queue is written
    bool closed_ = false;
};

struct IpcHost::Impl {
    Impl(std::filesystem::path socket, HostCallbacks host_callbacks, IpcLimits output_limits);

    void accept_next();
    void broadcast_now(const std::string& line);
    void send_to_window_now(std::uint64_t window_id, const std::string& line);
    void close_webview_now(std::uint64_t window_id);
    void begin_shutdown();
    void remove(const Connection& connection);
    // Makes room for one more client, or says why there is none.
    bool admit(std::uint64_t serial);
    // Drops the clients with the most unread output until all of it fits the total limit.
    void shed_unread_output();
    // Drops the clients with the largest unfinished lines until they fit the total limit.
    void shed_unfinished_input();
    void release_request_bytes(std::size_t bytes, bool document);
    // What the requests in hand take: their lines' text and their documents, parsed or being
    // parsed (IpcLimits::max_request_bytes_in_hand).
    std::size_t request_bytes_in_hand() const;
    // A long line is parsed off the loop while what is in hand stays within the limit, a parse
    // under way counting as much as its document may come to (kParsedBytesPerLineByte times its
    // line, or what it has come to); or while no other document is being parsed or kept. A document
    // can take many times its text, it grows as it is read, and freeing one takes as much again
    // for a moment.
    bool may_start_parse() const;
    void wait_to_parse(std::weak_ptr<Connection> connection);
    // A parse off the loop has ended: its document, if it is kept, is counted by its request now.
    void parse_ended(const std::shared_ptr<std::atomic<std::size_t>>& footprint);
    void start_waiting_parses();
    // Lets the clients that stopped reading read on, as far as the limit allows.
    void resume_reading();
    // A log line that a client caused: within the budget over every client, else counted.
    void client_log(log::Level level, std::string message);
    void summarise_left_out_logs(bool force);
    // Buffers of this size were freed; now and then they are given back to the system.
    void freed(std::size_t bytes);
    // What holds a request's document is destroyed on the parse threads (IpcHost::free_off_loop),
    // or at once while a small request is dispatched (SmallRequestDispatch).
    void free_off_loop(std::shared_ptr<void> doomed);
    template <class T>
    void free_off_loop(T&& doomed) {
        if (SmallRequestDispatch::under_way(*this)) {
            [[maybe_unused]] const std::decay_t<T> dropped(std::forward<T>(doomed));
            return;
        }
        free_off_loop(std::static_pointer_cast<void>(std::make_shared<std::decay_t<T>>(std::forward<T>(doomed))));
    }
    void run();
    void finish();

    HostCallbacks callbacks;
    std::filesystem::path socket_path;
    IpcLimits limits;
    std::size_t unread_bytes = 0;  // over every connection
    std::size_t unfinished_input_bytes = 0;  // over every connection
    std::size_t pending_request_bytes = 0;   // complete requests not yet decoded, over every connection
    std::size_t document_bytes = 0;          // of them, the documents parsed off the loop
    // What each document being parsed off the loop takes so far, told by its parse thread, and
    // the line it is parsed from.
    struct ParseUnderWay {
        std::shared_ptr<std::atomic<std::size_t>> footprint;
        std::size_t line_bytes = 0;
    };
    std::vector<ParseUnderWay> parse_footprints;
    std::deque<std::weak_ptr<Connection>> waiting_to_parse;  // in the order they came
    bool starting_parses = false;
    std::size_t paused_connections = 0;
    std::size_t max_clients = 0;  // the limit, or less when the open-file limit asks for it
    std::size_t waiting_for_hello = 0;
    std::size_t freed_since_trim = 0;
    std::array<char, 64 * 1024> read_buffer{};  // every read of every client goes through it, on the loop
    bool trim_posted = false;
    bool summary_due = false;
    LogByteBudget client_log_budget{kClientLogBytesPerSecond, kClientLogBurstBytes, kClientLogSummaryInterval};
    ParsePool parser{kParseThreads};
    // Before everything that runs on it (the members below), so that it is destroyed after them.
    std::optional<asio::io_context> io;
    std::shared_ptr<LoopPoster> poster;
    std::optional<asio::local::stream_protocol::acceptor> acceptor;
    std::optional<asio::steady_timer> accept_retry;
    std::optional<asio::steady_timer> drain_deadline;
    std::optional<asio::steady_timer> log_summary_timer;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t next_serial = 1;
    bool bound = false;
    bool stopping = false;
    bool finished = false;
};

}  // namespace kelo::framework
