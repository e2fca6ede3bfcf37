// One client of the IPC host: reads its lines, dispatches its requests and queues what goes
// back to it, so that a slow reader never holds up the loop or anyone else.

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "framework/ipc_host_impl.hpp"
#include "framework/ipc_protocol.hpp"
#include "framework/log_text.hpp"
#include "runtime/clock.hpp"
#include "support/log.hpp"

namespace kelo::framework {
namespace {

// A client that sends nothing but bad lines gets a reply to each, and the log a few of them.
constexpr std::size_t kBadRequestsLoggedInFull = 5;
constexpr auto kBadRequestSummaryInterval = std::chrono::seconds(1);

// Lives as long as the reply's sink: sends the answer to the connection if it is still there,
// and tells it when the reply is settled (answered or dropped unanswered).
struct ReplyTicket {
    ReplyTicket(std::shared_ptr<LoopPoster> loop, std::weak_ptr<Connection> client, nlohmann::json request_id)
        : poster(std::move(loop)), connection(std::move(client)), id(std::move(request_id)) {}
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;

    std::shared_ptr<LoopPoster> poster;
    std::weak_ptr<Connection> connection;
    nlohmann::json id;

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
      bad_request_log_(kBadRequestsLoggedInFull, kBadRequestSummaryInterval) {}

void Connection::start() { read_next(); }

void Connection::read_next() {
    asio::async_read_until(socket_, asio::dynamic_buffer(input_, ipc::kMaxLineBytes + 1), '\n',
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                               self->on_read(ec, n);
                           });
}

void Connection::on_read(const boost::system::error_code& ec, std::size_t n) {
    if (closed_ || closing_) return;
    if (ec == asio::error::not_found) {
        log::warn(kIpcLogTarget, "Closing IPC client {}: a line is longer than 16 MiB", serial_);
        send(ipc::error_line(nullptr, "invalid request: line exceeds 16 MiB"));
        close_after_flush();
        return;
    }
    if (ec == asio::error::eof) {
        if (!input_.empty()) {
            std::string last = std::move(input_);
            input_.clear();
            handle_line(last);
        }
        if (!closed_ && !closing_) on_end_of_input();
        return;
    }
    if (ec) {
        if (ec != asio::error::operation_aborted)
            log::debug(kIpcLogTarget, "IPC client {} read failed: {}", serial_, ec.message());
        close_now();
        return;
    }
    handle_line(std::string_view(input_.data(), n - 1));
    input_.erase(0, n);
    if (!closed_ && !closing_ && !host_.stopping) read_next();
}

void Connection::on_end_of_input() {
    if (kind_ == Kind::Tool) {
        input_ended_ = true;
        close_if_drained();
    } else {
        close_now();
    }
}

void Connection::handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (kind_ == Kind::Unknown) handle_hello(line);
    else handle_request(line);
}

void Connection::handle_hello(std::string_view line) {
    auto refuse = [this](const std::string& text) {
        log::warn(kIpcLogTarget, "Refusing IPC client {}: {}", serial_, loggable(text));
        send(ipc::hello_error_line(text));
        close_after_flush();
    };
    auto hello = ipc::parse_hello(line);
    if (!hello) return refuse(hello.error());

    switch (hello->kind) {
        case ipc::Hello::Kind::WebView: {
            auto window = host_.callbacks.attach_webview ? host_.callbacks.attach_webview(hello->label)
                                                         : support::Result<std::uint64_t, std::string>(support::err(std::string("window not found")));
            if (!window) return refuse(window.error());
            for (const auto& [serial, other] : host_.connections) {
                if (other.get() != this && other->open() && other->kind() == Kind::WebView && other->window_id() == *window)
                    return refuse(fmt::format("a web view is already connected to window `{}`", hello->label));
            }
            kind_ = Kind::WebView;
            window_id_ = *window;
            send(ipc::hello_ok_line());
            break;
        }
        case ipc::Hello::Kind::Tool:
            kind_ = Kind::Tool;
            send(ipc::hello_ok_line());
            break;
        case ipc::Hello::Kind::Handover: {
            if (!host_.callbacks.handover) return refuse("this instance does not take hand-overs");
            kind_ = Kind::Handover;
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

void Connection::handle_request(std::string_view line) {
    if (kind_ == Kind::Handover) return;
    auto request = ipc::parse_request(line);
    if (!request) {
        auto decision = bad_request_log_.offer(runtime::clock().now());
        if (decision.left_out > 0) log_left_out_bad_requests(decision.left_out);
        if (decision.write)
            log::warn(kIpcLogTarget, "IPC client {} sent a bad request: {}", serial_, loggable(request.error().message));
        send(ipc::error_line(request.error().id, request.error().message));
        return;
    }
    ++pending_replies_;
    auto ticket = std::make_shared<ReplyTicket>(host_.poster, weak_from_this(), request->id);
    Reply reply([ticket](ReplyValue value) {
        // Serialised on the answering thread; only the queueing happens on the loop.
        auto reply_text = ipc::reply_line(ticket->id, value);
        ticket->poster->post([connection = ticket->connection, reply_text = std::move(reply_text)]() mutable {
            if (auto c = connection.lock()) c->send(std::move(reply_text));
        });
    });
    if (host_.callbacks.invoke) {
        host_.callbacks.invoke(Invocation{std::move(request->cmd), std::move(request->body), std::move(reply)});
    } else {
        reply.reject("Command " + request->cmd + " not found");
    }
}

void Connection::log_left_out_bad_requests(std::size_t count) {
    log::warn(kIpcLogTarget, "IPC client {} sent {} more bad requests (not logged)", serial_, count);
}

void Connection::send(std::string line) {
    if (closed_) return;
    if (queued_bytes_ + line.size() > host_.limits.max_unread_bytes_per_client) {
        log::warn(kIpcLogTarget, "Dropping IPC client {}: it leaves {} bytes unread", serial_, queued_bytes_ + line.size());
        close_now();
        return;
    }
    queued_bytes_ += line.size();
    host_.unread_bytes += line.size();
    output_.push_back(std::move(line));
    host_.shed_unread_output();
    if (!closed_ && !writing_) write_next();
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
                          self->unqueue(self->output_.front().size());
                          self->output_.pop_front();
                          if (!self->output_.empty()) self->write_next();
                          else self->close_if_drained();
                      });
}

void Connection::unqueue(std::size_t bytes) {
    queued_bytes_ -= bytes;
    host_.unread_bytes -= bytes;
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
    if (closing_ || (input_ended_ && pending_replies_ == 0)) close_now();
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
    output_.clear();
    unqueue(queued_bytes_);
    if (auto left_out = bad_request_log_.take_left_out(); left_out > 0) log_left_out_bad_requests(left_out);
    auto keep_alive = shared_from_this();  // remove() may drop the host's reference
    host_.remove(*this);
    if (kind_ == Kind::WebView && !host_.stopping && host_.callbacks.webview_gone) host_.callbacks.webview_gone(window_id_);
}

}  // namespace kelo::framework
