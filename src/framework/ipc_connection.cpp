// One client of the IPC host: reads its lines, dispatches its requests and queues what goes
// back to it, so that a slow reader never holds up the loop or anyone else.

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "framework/ipc_host_impl.hpp"
#include "framework/ipc_protocol.hpp"
#include "framework/log_text.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "support/text.hpp"

namespace kelo::framework {
namespace {

// A client that sends nothing but bad lines gets a reply to each, and the log a few of them.
constexpr std::size_t kBadRequestsLoggedInFull = 5;
constexpr auto kBadRequestSummaryInterval = std::chrono::seconds(1);
// An unfinished line whose buffer grew past this is given back once the line has ended.
constexpr std::size_t kKeptInputCapacity = 64 * 1024;

std::string mib_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    return fmt::format("{} bytes", bytes);
}

// Lives as long as the reply's sink: sends the answer to the connection if it is still there,
// and tells it when the reply is settled (answered or dropped unanswered).
struct ReplyTicket {
    ReplyTicket(std::shared_ptr<LoopPoster> loop, std::weak_ptr<Connection> client, ipc::RequestId request_id,
                std::size_t max_line_bytes)
        : poster(std::move(loop)), connection(std::move(client)), id(std::move(request_id)), max_line(max_line_bytes) {}
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;

    std::shared_ptr<LoopPoster> poster;
    std::weak_ptr<Connection> connection;
    ipc::RequestId id;
    std::size_t max_line;

    ~ReplyTicket() {
        poster->post([connection = connection] {
            if (auto c = connection.lock()) c->reply_settled();
        });
    }
};

}  // namespace

Connection::Connection(IpcHost::Impl& host, LocalSocket socket, std::uint64_t serial)
    : host_(host),
      socket_(std::move(socket)),
      serial_(serial),
      deadline_(socket_.get_executor()),
      bad_request_log_(kBadRequestsLoggedInFull, kBadRequestSummaryInterval) {}

void Connection::start() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    ++host_.waiting_for_hello;
    arm_deadline(host_.limits.hello_timeout, "it has not said hello");
    read_next();
}

// Reads into the connection's own small buffer: at once when something is there, else when it
// comes. A read that waits this way leaves the socket's readiness with the loop as it is, where a
// wait for readiness has the loop ask for it again with a system call.
void Connection::read_next() {
    socket_.async_read_some(asio::buffer(own_read_), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->on_read(ec, n);
    });
}

void Connection::on_read(const boost::system::error_code& ec, std::size_t n) {
    if (closed_ || closing_) return;
    const LoopTurn turn(*host_.poster);
    if (!took(ec, std::string_view(own_read_.data(), n))) return;
    if (n == own_read_.size() && !closed_ && !closing_ && !host_.stopping && may_read()) {
        // It filled the buffer: what else has come is read through the host's one buffer, so that
        // an idle client holds no larger one of its own.
        boost::system::error_code more_ec;
        const std::size_t more = socket_.read_some(asio::buffer(host_.read_buffer), more_ec);
        if (more_ec != asio::error::would_block && more_ec != asio::error::try_again &&
            !took(more_ec, std::string_view(host_.read_buffer.data(), more)))
            return;
    }
    if (!closed_ && !closing_ && !host_.stopping) read_on();
}

bool Connection::took(const boost::system::error_code& ec, std::string_view data) {
    if (ec == asio::error::eof) {
        if (!input_.empty()) {
            std::string last = std::move(input_);
            release_input(/*handed_on=*/true);
            line_ended(std::move(last));
        }
        input_ended_ = true;
        // What is still being parsed is answered first.
        if (!closed_ && !closing_ && !parsing_ && lines_.empty()) on_end_of_input();
        return false;
    }
    if (ec) {
        if (ec != asio::error::operation_aborted)
            log::debug(kIpcLogTarget, "IPC client {} read failed: {}", serial_, ec.message());
        close_now();
        return false;
    }
    take_input(data);
    return true;
}

void Connection::read_on() {
    if (may_read()) {
        read_next();
        return;
    }
    paused_ = true;
    ++host_.paused_connections;
    // The client is not slow: it is not read. Its line's time starts again when it is.
    if (line_deadline_set_) disarm_deadline();
}

// Lines that have not ended are bounded by a limit of their own (past it the largest is shed), so
// that another client's idle unfinished line never holds this one up. What a client with a line in
// hand may not do is read on while the complete lines, waiting for their turn, a parse or their
// command, fill the limit together with its own unfinished one; with no complete line in hand
// its line always may end.
bool Connection::may_read() const {
    if (!holds_input()) return true;
    const std::size_t in_hand = host_.request_bytes_in_hand();
    return in_hand == 0 || in_hand + held_input_ <= host_.limits.max_request_bytes_in_hand;
}

void Connection::resume_reading() {
    if (!paused_ || closed_ || closing_ || host_.stopping || !may_read()) return;
    paused_ = false;
    --host_.paused_connections;
    if (line_deadline_set_) arm_deadline(host_.limits.line_timeout, "it has not ended a line");
    read_next();
}

void Connection::take_input(std::string_view data) {
    while (!data.empty() && !closed_ && !closing_) {
        const std::size_t end = data.find('\n');
        if (end == std::string_view::npos) {
            keep_unfinished(data);
            return;
        }
        const std::string_view piece = data.substr(0, end);
        data.remove_prefix(end + 1);
        if (input_.empty()) {
            if (piece.size() > ipc::kMaxLineBytes) return line_too_long();
            line_ended(piece);
            continue;
        }
        if (input_.size() + piece.size() > ipc::kMaxLineBytes) return line_too_long();
        input_.append(piece);
        std::string line = std::move(input_);
        release_input(/*handed_on=*/true);
        line_ended(std::move(line));
    }
}

void Connection::keep_unfinished(std::string_view piece) {
    const std::size_t needed = input_.size() + piece.size();
    if (needed > ipc::kMaxLineBytes) return line_too_long();
    // Grown in powers of two, so that what a line holds is plain to see in the log.
    if (needed > input_.capacity()) input_.reserve(std::bit_ceil(needed));
    input_.append(piece);
    count_input();
    if (!line_deadline_set_ && kind_ != Kind::Unknown) {
        line_deadline_set_ = true;
        arm_deadline(host_.limits.line_timeout, "it has not ended a line");
    }
    host_.shed_unfinished_input();
}

void Connection::line_too_long() {
    host_.client_log(log::Level::Warn,
                     fmt::format("Closing IPC client {}: a line is longer than {}", serial_, mib_text(ipc::kMaxLineBytes)));
    release_input();
    send(ipc::error_line({}, "invalid request: line exceeds " + mib_text(ipc::kMaxLineBytes)));
    close_after_flush();
}

// The unfinished line has ended (or is dropped): its buffer goes when it has grown large.
// `handed_on`: the buffer went with the complete line, to be freed where that is parsed, so it
// is no reason to give memory back from here.
void Connection::release_input(bool handed_on) {
    input_.clear();
    if (input_.capacity() > kKeptInputCapacity) std::string().swap(input_);
    count_input(!handed_on);
    if (line_deadline_set_) {
        line_deadline_set_ = false;
        disarm_deadline();
    }
}

void Connection::count_input(bool freed_here) {
    const std::size_t held = input_.capacity() > 15 ? input_.capacity() : 0;  // the short-string buffer is inside
    host_.unfinished_input_bytes = host_.unfinished_input_bytes - held_input_ + held;
    if (held < held_input_ && freed_here) host_.freed(held_input_ - held);
    held_input_ = held;
}

void Connection::arm_deadline(std::chrono::milliseconds after, std::string reason) {
    deadline_.expires_after(after);
    // A deadline that expired in the turn in which it was met has its handler queued already:
    // the serial tells that handler it is no longer due.
    const std::uint64_t serial = ++deadline_serial_;
    deadline_.async_wait([weak = weak_from_this(), after, serial, reason = std::move(reason)](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_ || serial != self->deadline_serial_) return;
        self->host_.client_log(log::Level::Warn, fmt::format("Closing IPC client {}: {} within {} ms", self->serial_, reason,
                                                             after.count()));
        self->close_now();
    });
}

void Connection::disarm_deadline() {
    ++deadline_serial_;
    deadline_.cancel();
}

void Connection::on_end_of_input() {
    if (kind_ == Kind::Tool) {
        input_ended_ = true;
        close_if_drained();
    } else {
        close_now();
    }
}

// A complete line from the read buffer: handled at once when it is short and nothing of this
// client is before it, else kept for its turn.
void Connection::line_ended(std::string_view line) {
    if (!parsing_ && lines_.empty() && line.size() <= kMaxLineBytesParsedOnLoop) return handle_line(line);
    line_ended(std::string(line));
}

void Connection::line_ended(std::string&& line) {
    if (!parsing_ && lines_.empty() && line.size() <= kMaxLineBytesParsedOnLoop) return handle_line(line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || kind_ == Kind::Handover) return;
    const std::size_t held = std::max(line.size(), line.capacity());
    lines_.push_back(Line{std::move(line), std::make_shared<HeldRequest>(host_, held)});
    next_line();
}

void Connection::next_line() {
    while (!parsing_ && !waiting_to_parse_ && !lines_.empty() && !closed_ && !closing_) {
        if (lines_.front().text.size() > kMaxLineBytesParsedOnLoop && !host_.may_start_parse()) {
            // Its turn comes once what is in hand has room for it (Impl::start_waiting_parses).
            waiting_to_parse_ = true;
            host_.wait_to_parse(weak_from_this());
            return;
        }
        Line line = std::move(lines_.front());
        lines_.pop_front();
        if (line.text.size() <= kMaxLineBytesParsedOnLoop) {
            handle_line(line.text, std::move(line.held));
        } else {
            parse_off_loop(std::move(line));
        }
    }
    if (input_ended_ && !parsing_ && lines_.empty() && !closed_ && !closing_) on_end_of_input();
}

void Connection::parse_turn() {
    waiting_to_parse_ = false;
    next_line();
    if (paused_) resume_reading();
}

// A long line is parsed on the host's parse threads; what it gives back is handled here, on the
// loop, in its turn. Whatever is dropped there (a document refused, or the line itself) is freed
// off the loop too.
void Connection::parse_off_loop(Line line) {
    parsing_ = true;
    // What the document takes as it is built counts as in hand from the start.
    auto footprint = std::make_shared<std::atomic<std::size_t>>(0);
    host_.parse_footprints.push_back({footprint, line.text.size()});
    // The host outlives every job that reaches the loop: posts end with it.
    auto job = [weak = weak_from_this(), host = &host_, poster = host_.poster, abandon = host_.parser.abandon(), footprint,
                hello = kind_ == Kind::Unknown, line = std::move(line)]() mutable {
        if (hello) {
            support::Result<ipc::Hello, std::string> parsed = support::err(std::string("invalid hello: out of memory"));
            try {
                parsed = ipc::parse_hello(line.text, abandon, footprint.get());
            } catch (const std::exception& e) {
                parsed = support::err(std::string("invalid hello: ") + e.what());
            }
            line.text = std::string();
            poster->post([weak, host, footprint, parsed = std::move(parsed), held = std::move(line.held)]() mutable {
                host->parse_ended(footprint);
                host->start_waiting_parses();
                auto c = weak.lock();
                if (!c || c->closed_) return;
                c->parsing_ = false;
                if (!c->closing_) c->greet(std::move(parsed));
                c->parsed();
            });
            return;
        }
        support::Result<ipc::Request, ipc::RequestError> parsed =
            support::err(ipc::RequestError{{}, "invalid request: out of memory"});
        try {
            parsed = ipc::parse_request(line.text, abandon, footprint.get());
        } catch (const std::exception& e) {
            parsed = support::err(ipc::RequestError{{}, std::string("invalid request: ") + e.what()});
        }
        line.text = std::string();
        poster->post([weak, host, footprint, parsed = std::move(parsed), held = std::move(line.held)]() mutable {
            // The text has gone; what stays in hand until the command lets it go is the document.
            if (parsed) held->resize(footprint->load(std::memory_order_relaxed), /*document=*/true);
            host->parse_ended(footprint);
            auto c = weak.lock();
            if (c && !c->closed_) {
                c->parsing_ = false;
                const bool dispatched = !c->closing_;
                if (dispatched) c->dispatch(std::move(parsed), std::move(held));
                // Those that waited for room go first.
                host->start_waiting_parses();
                c->parsed();
                if (dispatched) return;
            }
            // Its client has gone: the document goes back to the parse threads to be freed, and
            // counts until it is.
            if (parsed) host->free_off_loop(std::pair{std::move(held), std::move(parsed)});
            host->start_waiting_parses();
        });
    };
    host_.parser.submit(std::move(job));
}

void Connection::parsed() {
    next_line();
    if (paused_) resume_reading();
}

void Connection::handle_line(std::string_view line, std::shared_ptr<HeldRequest> held) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (kind_ == Kind::Unknown) return greet(ipc::parse_hello(line));
    if (kind_ == Kind::Handover) return;
    std::atomic<std::size_t> footprint{0};
    auto request = ipc::parse_request(line, nullptr, &footprint);
    // In hand, the request takes its text or its document, whichever is larger.
    const std::size_t bytes = std::max(line.size(), footprint.load(std::memory_order_relaxed));
    if (!held) held = std::make_shared<HeldRequest>(host_, bytes);
    else held->resize(std::max(held->bytes(), bytes));
    const SmallRequestDispatch small(host_);
    dispatch(std::move(request), std::move(held));
}

void Connection::greet(support::Result<ipc::Hello, std::string> hello) {
    auto refuse = [this](const std::string& text) {
        host_.client_log(log::Level::Warn, fmt::format("Refusing IPC client {}: {}", serial_, loggable(text)));
        send(ipc::hello_error_line(text));
        close_after_flush();
    };
    if (!hello) return refuse(hello.error());
    auto said_hello = [this](Kind kind) {
        kind_ = kind;
        --host_.waiting_for_hello;
        disarm_deadline();
    };

    switch (hello->kind) {
        case ipc::Hello::Kind::WebView: {
            auto window = host_.callbacks.attach_webview ? host_.callbacks.attach_webview(hello->label)
                                                         : support::Result<std::uint64_t, std::string>(support::err(std::string("window not found")));
            if (!window) return refuse(window.error());
            for (const auto& [serial, other] : host_.connections) {
                if (other.get() != this && other->open() && other->kind() == Kind::WebView && other->window_id() == *window)
                    return refuse(fmt::format("a web view is already connected to window `{}`", hello->label));
            }
            said_hello(Kind::WebView);
            window_id_ = *window;
            send(ipc::hello_ok_line());
            break;
        }
        case ipc::Hello::Kind::Tool:
            said_hello(Kind::Tool);
            send(ipc::hello_ok_line());
            break;
        case ipc::Hello::Kind::Handover: {
            if (!host_.callbacks.handover) return refuse("this instance does not take hand-overs");
            said_hello(Kind::Handover);
            send(ipc::hello_ok_line());
            close_after_flush();
            // Run after this handler so that the second launch hears its answer first.
            host_.poster->post([&host = host_, args = std::move(hello->args), cwd = std::move(hello->cwd)]() mutable {
                host.callbacks.handover(std::move(args), std::move(cwd));
            });
            break;
        }
    }
}

void Connection::dispatch(support::Result<ipc::Request, ipc::RequestError> request, std::shared_ptr<HeldRequest> held) {
    if (!request) {
        auto decision = bad_request_log_.offer(runtime::clock().now());
        if (decision.left_out > 0) log_left_out_bad_requests(decision.left_out);
        if (decision.write)
            host_.client_log(log::Level::Warn,
                             fmt::format("IPC client {} sent a bad request: {}", serial_, loggable(request.error().message)));
        send(ipc::error_line(request.error().id, request.error().message));
        return;
    }
    ++pending_replies_;
    auto ticket = std::make_shared<ReplyTicket>(host_.poster, weak_from_this(), std::move(request->id),
                                                host_.limits.max_unread_bytes_per_client);
    Reply reply([ticket](ReplyValue value) {
        // Serialised on the answering thread; only the queueing happens on the loop.
        auto reply_text = ipc::reply_line(ticket->id, value);
        if (reply_text.size() > ticket->max_line) {
            // One reply never costs the client its connection (nor the program its main window).
            const std::size_t size = reply_text.size();
            std::string().swap(reply_text);
            value = ReplyValue{};
            reply_text = ipc::error_line(ticket->id, fmt::format("reply too large: {} bytes, more than the {} a client may have unread",
                                                                 size, mib_text(ticket->max_line)));
        }
        ticket->poster->post([connection = ticket->connection, id = ticket->id, reply_text = std::move(reply_text)]() mutable {
            if (auto c = connection.lock()) c->send_reply(std::move(reply_text), id);
        });
    });
    if (host_.callbacks.invoke) {
        host_.callbacks.invoke(Invocation{std::move(request->cmd), std::move(request->body), std::move(reply), std::move(held)});
    } else {
        reply.reject("Command " + support::cut_value(request->cmd) + " not found");
        host_.free_off_loop(std::pair{std::move(held), std::move(request->body)});
    }
}

void Connection::log_left_out_bad_requests(std::size_t count) {
    host_.client_log(log::Level::Warn, fmt::format("IPC client {} sent {} more bad requests (not logged)", serial_, count));
}

void Connection::send_reply(std::string line, const ipc::RequestId& id) {
    if (closed_) return;
    const std::size_t limit = host_.limits.max_unread_bytes_per_client;
    const std::size_t held = std::max(line.size(), line.capacity());
    if (queued_bytes_ > 0 && queued_bytes_ + held > limit) {
        // Not the reply's fault alone: it is refused, and the client goes only when even that
        // answer does not fit.
        const std::size_t size = line.size();
        std::string().swap(line);
        line = ipc::error_line(id, fmt::format("reply too large: {} bytes, with {} bytes already unread, more than the {} a "
                                               "client may have unread",
                                               size, queued_bytes_, mib_text(limit)));
    }
    send(std::move(line));
}

void Connection::send(std::string line) {
    if (closed_) return;
    const std::size_t held = std::max(line.size(), line.capacity());
    if (held > host_.limits.max_unread_bytes_per_client) {
        // An event too large for any client: this one goes without it, and keeps its connection.
        host_.client_log(log::Level::Warn, fmt::format("Leaving out a line of {} bytes for IPC client {}: more than the {} a client may have unread",
                                                       line.size(), serial_, mib_text(host_.limits.max_unread_bytes_per_client)));
        return;
    }
    if (queued_bytes_ + held > host_.limits.max_unread_bytes_per_client) {
        host_.client_log(log::Level::Warn,
                         fmt::format("Dropping IPC client {}: it leaves {} bytes unread", serial_, queued_bytes_ + held));
        close_now();
        return;
    }
    if (!writing_ && output_.empty()) {
        // Nothing waits before it: it goes out now, as far as the socket takes it, and only what
        // is left waits for the socket to take more.
        boost::system::error_code ec;
        const std::size_t put = socket_.write_some(asio::buffer(line), ec);
        if (!ec && put == line.size()) return written_at_once(held);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            log::debug(kIpcLogTarget, "IPC client {} write failed: {}", serial_, ec.message());
            close_now();
            return;
        }
        if (!ec) line.erase(0, put);
    }
    queued_bytes_ += held;
    host_.unread_bytes += held;
    output_.push_back(std::move(line));
    host_.shed_unread_output();
    if (!closed_ && !writing_) write_next();
}

void Connection::written_at_once(std::size_t held) {
    host_.freed(held);
    // A connection that is to close once its output is written closes after this handler, as
    // after a write that waited.
    if (closing_ || input_ended_ || host_.stopping)
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_if_drained(); });
}

void Connection::write_next() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(output_.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          self->writing_ = false;
                          if (self->closed_) return;
                          if (ec) {
                              log::debug(kIpcLogTarget, "IPC client {} write failed: {}", self->serial_, ec.message());
                              self->close_now();
                              return;
                          }
                          const std::size_t held = std::max(self->output_.front().size(), self->output_.front().capacity());
                          self->output_.pop_front();
                          self->unqueue(held);
                          if (!self->output_.empty()) self->write_next();
                          else self->close_if_drained();
                      });
}

void Connection::unqueue(std::size_t bytes) {
    queued_bytes_ -= bytes;
    host_.unread_bytes -= bytes;
    host_.freed(bytes);
}

void Connection::reply_settled() {
    if (pending_replies_ > 0) --pending_replies_;
    close_if_drained();
}

void Connection::close_if_drained() {
    if (closed_ || writing_ || !output_.empty()) return;
    // While the loop is ending, answers still being worked on may come in until the deadline.
    if (host_.stopping) {
        if (pending_replies_ == 0) close_now();
        return;
    }
    if (closing_ || (input_ended_ && pending_replies_ == 0 && !parsing_ && lines_.empty())) close_now();
}

void Connection::close_after_flush() {
    closing_ = true;
    close_if_drained();
}

void Connection::close_now() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(LocalSocket::shutdown_both, ignored);
    socket_.close(ignored);
    disarm_deadline();
    if (kind_ == Kind::Unknown) --host_.waiting_for_hello;
    if (paused_) {
        paused_ = false;
        --host_.paused_connections;
    }
    lines_.clear();
    output_.clear();
    unqueue(queued_bytes_);
    input_.clear();
    release_input();
    if (auto left_out = bad_request_log_.take_left_out(); left_out > 0) log_left_out_bad_requests(left_out);
    auto keep_alive = shared_from_this();  // remove() may drop the host's reference
    host_.remove(*this);
    if (kind_ == Kind::WebView && !host_.stopping && host_.callbacks.webview_gone) host_.callbacks.webview_gone(window_id_);
}

}  // namespace kelo::framework
