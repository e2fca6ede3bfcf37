/*
 * Runs the server side of a Unix-socket IPC on one event loop, with worker threads for jobs that
 * would hold that loop up. Accepted sockets pass a user check and an admission limit and become
 * entries in a map keyed by serial, which broadcasts, shutdown and the shedding of overfull
 * clients walk. Calls from outside are posted to the loop. Shared byte counters decide when a
 * waiting parse may start, when reading resumes and which client is dropped. The order is listen,
 * run, then finish, which stops the workers, closes the clients and destroys the loop, and does
 * nothing on a second call.
 */
#include "framework/ipc_host.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include "framework/ipc_host_impl.hpp"
#include "framework/ipc_protocol.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"

namespace kelo::framework {
namespace {

constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Keeps the descriptor out of programs this process executes. The current flags are read first so
// that setting this one leaves the others as they were.
void set_close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// As many clients as the open-file limit leaves room for beside the program's own files.
std::size_t clients_the_descriptors_allow(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    // A soft limit at or below the reserve gives 1; a plain subtraction of these unsigned values
    // would wrap around to a huge count.
    const std::size_t room = soft > kDescriptorsKeptForFiles ? soft - kDescriptorsKeptForFiles : 1;
    return std::min(wanted, room);
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// Threads inherit the signal mask of the thread that creates them, so calling this before others
// start keeps SIGINT and SIGTERM pending for the whole process. Impl::run() unblocks them in its
// own thread once its handler is in place.
void hold_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Each worker sleeps until there is a job or a stop, and a stop wins even with jobs queued. The
// mutex is released while a job runs, so jobs run in parallel and may submit others. Nothing here
// catches an exception, so one that escapes a job ends the process.
ParsePool::ParsePool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                job = nullptr;  // what it holds goes here, off the loop
                lock.lock();
            }
        });
    }
}

ParsePool::~ParsePool() { stop(); }

void ParsePool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // After a stop the job is not queued; it is destroyed unrun when this call returns, on the
        // caller's thread.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

// Drops the queued jobs and waits for the running ones. A job must not call this, as the join
// would then wait for its own thread.
void ParsePool::stop() {
    // Declared outside the locked block so that the unrun jobs, and whatever they own, are
    // destroyed after the joins and without the mutex held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        abandon_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

HeldRequest::HeldRequest(IpcHost::Impl& host, std::size_t bytes) : host_(host), poster_(host.poster), bytes_(bytes) {
    host_.pending_request_bytes += bytes_;
}

// Replaces this request's share of the totals: the old share comes off and the new one goes on.
// Going from 1000 bytes of text to a 3000-byte document raises pending_request_bytes by 2000 and
// document_bytes by the full 3000, since the old 1000 were not counted there.
void HeldRequest::resize(std::size_t bytes, bool document) {
    host_.pending_request_bytes = host_.pending_request_bytes - bytes_ + bytes;
    if (document_) host_.document_bytes -= bytes_;
    if (document) host_.document_bytes += bytes;
    bytes_ = bytes;
    document_ = document;
}

HeldRequest::~HeldRequest() {
    // The release is posted because it also starts waiting parses and resumes reading, which
    // belong on the loop. The numbers are copied into the closure, as this object is gone when it
    // runs.
    poster_->post([host = &host_, bytes = bytes_, document = document_] { host->release_request_bytes(bytes, document); });
}

IpcHost::Impl::Impl(std::filesystem::path socket, HostCallbacks host_callbacks, IpcLimits output_limits)
    : callbacks(std::move(host_callbacks)), socket_path(std::move(socket)), limits(output_limits) {
    io.emplace(1);
    poster = std::make_shared<LoopPoster>(*io);
    acceptor.emplace(*io);
    accept_retry.emplace(*io);
    drain_deadline.emplace(*io);
    log_summary_timer.emplace(*io);
    // At least one client is let in, even when the configured maximum is 0.
    max_clients = std::max<std::size_t>(1, clients_the_descriptors_allow(limits.max_clients));
}

// Accepts one client and then arms itself again, so one accept is outstanding at a time. On an
// error the timer does the re-arming; once the host is stopping nothing does, and the chain ends.
void IpcHost::Impl::accept_next() {
    acceptor->async_accept([this](const boost::system::error_code& ec, LocalSocket socket) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, say: try again shortly instead of spinning.
            client_log(log::Level::Warn, fmt::format("Accepting an IPC client failed: {}", ec.message()));
            accept_retry->expires_after(kAcceptRetry);
            accept_retry->async_wait([this](const boost::system::error_code& wait_ec) {
                if (!wait_ec && !stopping) accept_next();
            });
            return;
        }
        set_close_on_exec(socket.native_handle());
        ucred peer{};
        socklen_t size = sizeof(peer);
        // The kernel supplies these credentials, so the client cannot choose them. Another user's
        // client is dropped before it takes a serial or counts towards the limits.
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            client_log(log::Level::Warn, "Dropping an IPC client whose credentials cannot be read");
        } else if (peer.uid != ::geteuid()) {
            client_log(log::Level::Warn, fmt::format("Dropping an IPC client of uid {} (pid {}): not our user", peer.uid, peer.pid));
        } else if (auto serial = next_serial++; !admit(serial)) {
            // Still told why, so that it does not wait for an answer that never comes.
            boost::system::error_code ignored;
            // Non-blocking, so that a peer that does not read cannot stall the loop. The refusal
            // is one attempt with its error ignored, and the socket closes when this handler
            // returns.
            socket.non_blocking(true, ignored);
            const std::string refusal = ipc::hello_error_line("too many IPC clients");
            socket.write_some(asio::buffer(refusal), ignored);
        } else {
            auto connection = std::make_shared<Connection>(*this, std::move(socket), serial);
            connections.emplace(serial, connection);
            connection->start();
        }
        accept_next();
    });
}

// Decides whether a newcomer may join, making room at the expense of clients that have not said
// hello. With a maximum of 64 and 64 connected, one of them silent, the silent one is closed and
// the newcomer gets its place; if all 64 have said hello, the newcomer is refused.
bool IpcHost::Impl::admit(std::uint64_t serial) {
    auto close_longest_waiting = [this](std::string_view why) {
        // Serials rise with each admission attempt and the map is ordered by them, so the first
        // client of unknown kind is the one that has waited longest.
        for (const auto& [other_serial, c] : connections) {
            if (c->kind() != Connection::Kind::Unknown) continue;
            // Closing can erase the map entry that c refers to, so a reference of our own keeps
            // the connection alive. Returning straight afterwards avoids stepping a dead iterator.
            auto keep = c;
            client_log(log::Level::Warn,
                       fmt::format("Closing IPC client {}: it has not said hello, and {}", other_serial, why));
            keep->close_now();
            return true;
        }
        return false;
    };
    if (connections.size() >= max_clients &&
        !close_longest_waiting(fmt::format("{} clients are connected", connections.size()))) {
        client_log(log::Level::Warn,
                   fmt::format("Refusing IPC client {}: {} clients are connected already", serial, connections.size()));
        return false;
    }
    // Reaching this second limit costs the longest waiter its place but does not turn the newcomer
    // away, so the result is ignored.
    if (waiting_for_hello >= limits.max_clients_before_hello)
        close_longest_waiting(fmt::format("{} clients have not said hello", waiting_for_hello));
    return true;
}

void IpcHost::Impl::broadcast_now(const std::string& line) {
    // The targets are gathered first because a send that ends in a closed client would change the
    // map during the walk. Clients that have not said hello are not among them.
    std::vector<std::shared_ptr<Connection>> targets;
    for (const auto& [serial, c] : connections) {
        if (c->kind() == Connection::Kind::WebView || c->kind() == Connection::Kind::Tool) targets.push_back(c);
    }
    for (const auto& c : targets) c->send(line);
}

// Tools receive the line whatever the window, while a web view gets it only if it belongs to
// window_id.
void IpcHost::Impl::send_to_window_now(std::uint64_t window_id, const std::string& line) {
    std::vector<std::shared_ptr<Connection>> targets;
    for (const auto& [serial, c] : connections) {
        bool its_web_view = c->kind() == Connection::Kind::WebView && c->window_id() == window_id;
        if (its_web_view || c->kind() == Connection::Kind::Tool) targets.push_back(c);
    }
    for (const auto& c : targets) c->send(line);
}

void IpcHost::Impl::close_webview_now(std::uint64_t window_id) {
    std::vector<std::shared_ptr<Connection>> targets;
    for (const auto& [serial, c] : connections) {
        if (c->kind() == Connection::Kind::WebView && c->window_id() == window_id) targets.push_back(c);
    }
    for (const auto& c : targets) c->close_after_flush();
}

// Starts an orderly stop; a second call does nothing. The loop ends at once if no client is left,
// otherwise when remove() takes out the last one or when the drain time runs out, whichever comes
// first.
void IpcHost::Impl::begin_shutdown() {
    if (stopping) return;
    // Set before anything is closed, so that remove() sees it and handlers that still fire do not
    // accept or retry again.
    stopping = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    accept_retry->cancel();
    log_summary_timer->cancel();
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& [serial, c] : connections) all.push_back(c);
    for (const auto& c : all) c->close_after_flush();
    if (connections.empty()) {
        io->stop();
        return;
    }
    // Give the replies and events already queued a moment to reach their readers.
    drain_deadline->expires_after(kDrainTime);
    drain_deadline->async_wait([this](const boost::system::error_code& ec) {
        if (!ec) io->stop();
    });
}

void IpcHost::Impl::remove(const Connection& connection) {
    // This may drop the last reference to the connection, so the parameter must not be used after
    // this line.
    connections.erase(connection.serial());
    if (stopping && connections.empty()) io->stop();
    resume_reading();
}

void IpcHost::Impl::release_request_bytes(std::size_t bytes, bool document) {
    pending_request_bytes -= bytes;
    if (document) document_bytes -= bytes;
    // Lines already waiting get the first claim on the freed room, before paused clients may read
    // more.
    start_waiting_parses();
    resume_reading();
}

std::size_t IpcHost::Impl::request_bytes_in_hand() const {
    // Counts what running parses occupy at this moment, whereas may_start_parse() counts what they
    // may grow to. The relaxed load is enough, as just the number is wanted and no other data is
    // read on the strength of it.
    std::size_t bytes = pending_request_bytes;
    for (const auto& parse : parse_footprints) bytes += parse.footprint->load(std::memory_order_relaxed);
    return bytes;
}

// Tells whether the memory limit leaves room for another parse. A running parse counts as its
// expected size until its real footprint exceeds that, so several that have just begun cannot pass
// for small. With a limit of 100, 30 pending and two parses expected to reach 40 each, the sum
// goes 30, 70, 110 and the answer is no.
bool IpcHost::Impl::may_start_parse() const {
    // With no parse running and no document held, one may start whatever the totals say. Otherwise
    // a line too big for the limit would wait forever.
    if (parse_footprints.empty() && document_bytes == 0) return true;
    std::size_t bytes = pending_request_bytes;
    for (const auto& parse : parse_footprints) {
        // A line holds at most ipc::kMaxLineBytes: no overflow.
        bytes += std::max(parse.footprint->load(std::memory_order_relaxed), parse.line_bytes * kParsedBytesPerLineByte);
        if (bytes > limits.max_request_bytes_in_hand) return false;
    }
    return bytes <= limits.max_request_bytes_in_hand;
}

void IpcHost::Impl::wait_to_parse(std::weak_ptr<Connection> connection) { waiting_to_parse.push_back(std::move(connection)); }

void IpcHost::Impl::parse_ended(const std::shared_ptr<std::atomic<std::size_t>>& footprint) {
    // A parse is recognised by the identity of its footprint pointer, not by the number stored in
    // it.
    std::erase_if(parse_footprints, [&](const ParseUnderWay& parse) { return parse.footprint == footprint; });
}

// Hands out turns in order of arrival, checking the room again before each one. A connection that
// has since gone yields a null pointer and is skipped.
void IpcHost::Impl::start_waiting_parses() {
    // A turn can lead back here, for instance by releasing request bytes. The inner call returns
    // at once and the outer loop picks up the room it made.
    if (starting_parses) return;
    starting_parses = true;
    while (!waiting_to_parse.empty() && !stopping && may_start_parse()) {
        auto connection = waiting_to_parse.front().lock();
        waiting_to_parse.pop_front();
        if (connection) connection->parse_turn();
    }
    starting_parses = false;
}

void IpcHost::Impl::resume_reading() {
    if (paused_connections == 0 || stopping) return;
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& [serial, c] : connections) all.push_back(c);
    for (const auto& c : all) c->resume_reading();
}

// Closes clients until the total of unread output is back within its limit. The loop relies on
// close_now() lowering the total or shrinking the map.
void IpcHost::Impl::shed_unread_output() {
    while (unread_bytes > limits.max_unread_bytes_total && !connections.empty()) {
        // A web view goes last: its window closes with it.
        auto rank = [](const Connection& c) {
            // Pairs compare by the flag first and by bytes second. A tool with 1 MB unread ranks
            // (true, 1 MB), above a web view with 9 MB at (false, 9 MB), so the tool goes first. A
            // client with nothing unread gets false too, as closing it would free nothing.
            return std::make_pair(c.kind() != Connection::Kind::WebView && c.unread_bytes() > 0, c.unread_bytes());
        };
        auto most = std::max_element(connections.begin(), connections.end(),
                                     [&](const auto& a, const auto& b) { return rank(*a.second) < rank(*b.second); });
        // Copied out of the map, since the close can erase the entry while the connection is still
        // in use.
        auto connection = most->second;
        client_log(log::Level::Warn,
                   fmt::format("Dropping IPC client {}: all clients leave {} bytes unread, and it leaves the most ({} bytes)",
                               connection->serial(), unread_bytes, connection->unread_bytes()));
        connection->close_now();
    }
}

void IpcHost::Impl::shed_unfinished_input() {
    // The same scheme for input, but by size alone: a web view has no preference here.
    while (unfinished_input_bytes > limits.max_unfinished_input_bytes_total && !connections.empty()) {
        auto most = std::max_element(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
            return a.second->unfinished_input_bytes() < b.second->unfinished_input_bytes();
        });
        auto connection = most->second;
        client_log(log::Level::Warn,
                   fmt::format("Dropping IPC client {}: all clients hold {} bytes of unfinished lines, and its line is the "
                               "largest ({} bytes)",
                               connection->serial(), unfinished_input_bytes, connection->unfinished_input_bytes()));
        connection->close_now();
    }
}

// Writes log lines that clients can cause, within a budget of lines and bytes. What was left out
// earlier is reported before the new message, so the log stays in order.
void IpcHost::Impl::client_log(log::Level level, std::string message) {
    // Checked before the budget, so that messages of a disabled level do not use it up.
    if (!log::enabled(level, kIpcLogTarget)) return;
    const auto now = runtime::clock().now();
    auto decision = client_log_budget.offer(now, message.size());
    if (decision.left_out.lines > 0) {
        log::warn(kIpcLogTarget, "IPC clients caused {} more log lines ({} bytes) that were not logged",
                  decision.left_out.lines, decision.left_out.bytes);
    }
    if (decision.write) log::event(level, kIpcLogTarget, message);
    // summary_due keeps a single timer wait outstanding. The timer itself is tested because
    // finish() destroys it.
    if (client_log_budget.leaving_out() && !summary_due && log_summary_timer) {
        // The last summary comes even when the clients have gone quiet.
        summary_due = true;
        log_summary_timer->expires_after(kClientLogSummaryInterval);
        log_summary_timer->async_wait([this](const boost::system::error_code& ec) {
            summary_due = false;
            if (!ec) summarise_left_out_logs(true);
        });
    }
}

void IpcHost::Impl::summarise_left_out_logs(bool force) {
    auto left_out = client_log_budget.take_left_out(runtime::clock().now(), force);
    if (left_out.lines > 0) {
        log::warn(kIpcLogTarget, "IPC clients caused {} more log lines ({} bytes) that were not logged", left_out.lines,
                  left_out.bytes);
    }
}

// Collects freed bytes and, past a threshold, asks the allocator to give unused heap memory back
// to the system. Bytes freed between the post and its handler are covered by the same trim, which
// is why the counter is cleared there. After finish() there is no loop to post to.
void IpcHost::Impl::freed(std::size_t bytes) {
    freed_since_trim += bytes;
    if (freed_since_trim < kTrimAfterFreedBytes || trim_posted || finished) return;
    // After the handler that freed them, so that a client dropped with many lines trims once.
    trim_posted = true;
    asio::post(*io, [this] {
        trim_posted = false;
        freed_since_trim = 0;
        ::malloc_trim(0);
    });
}

// Destroys a possibly large object on a worker, provided the caller passed the last reference.
// While a small request is being dispatched it is destroyed right here instead.
void IpcHost::Impl::free_off_loop(std::shared_ptr<void> doomed) {
    if (SmallRequestDispatch::under_way(*this)) {
        doomed.reset();
        return;
    }
    // The lambda is mutable because reset() changes its captured pointer.
    parser.submit([doomed = std::move(doomed)]() mutable { doomed.reset(); });
}

// Runs the loop on the calling thread until something calls io->stop().
void IpcHost::Impl::run() {
    if (finished) return;
    // Registered before the signals are unblocked below; in the other order a pending SIGTERM
    // would take its default action and end the process.
    asio::signal_set signals(*io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        log::info(kIpcLogTarget, "Received signal {}: closing every window", signal_number);
        if (callbacks.stop_signal) callbacks.stop_signal(signal_number);
        begin_shutdown();
    });
    // A signal held back during start-up reaches the handler above from here on.
    const sigset_t held = stop_signals();
    sigset_t mask_before;
    pthread_sigmask(SIG_UNBLOCK, &held, &mask_before);
    accept_next();
    // Without this guard io->run() would return as soon as no work was outstanding, and the host
    // would end without a stop being asked for.
    auto work = asio::make_work_guard(*io);
    for (;;) {
        try {
            // After an exception the loop can be run again without a restart: the handler that
            // threw is spent, and those still queued follow.
            io->run();
            break;
        } catch (const std::exception& e) {
            // A posted function threw: report it and keep the loop going.
            log::error(kIpcLogTarget, "A task on the event loop failed: {}", e.what());
        } catch (...) {
            log::error(kIpcLogTarget, "A task on the event loop failed");
        }
    }
    work.reset();
    // Back to the mask of before: held back in the program, so that a second signal while the
    // host winds down cannot cut the removal of the socket short.
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    boost::system::error_code ignored;
    signals.cancel(ignored);
}

// Tears everything down in an order that matters. The workers are joined first so that no job is
// still running, then the poster is finished, and the clients are closed while the loop exists,
// because remove() calls io->stop().
void IpcHost::Impl::finish() {
    if (finished) return;
    finished = true;
    stopping = true;
    parser.stop();
    poster->finish();
    boost::system::error_code ignored;
    acceptor->close(ignored);
    // Walks a copy of the map, as closing a client can erase its entry from the original.
    for (auto& [serial, c] : std::map(connections)) c->close_now();
    connections.clear();
    summarise_left_out_logs(true);
    log_summary_timer.reset();
    // The acceptor and the timers go before the io context, which their destructors still use.
    acceptor.reset();
    accept_retry.reset();
    drain_deadline.reset();
    io.reset();  // destroys whatever was still queued
    // The file is removed only if our own bind created it, so a failed bind leaves another host's
    // socket in place.
    if (bound) ::unlink(socket_path.c_str());
}

support::Result<std::unique_ptr<IpcHost>, std::string> IpcHost::listen(const std::filesystem::path& socket,
                                                                      HostCallbacks callbacks, IpcLimits limits) {
    // The path needs room for its terminating zero. On Linux sun_path has 108 bytes, so 107 is the
    // longest path that passes.
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path))
        return support::err(fmt::format("IPC socket path {} is too long", socket.string()));
    auto impl = std::make_shared<Impl>(socket, std::move(callbacks), limits);
    boost::system::error_code ec;
    asio::local::stream_protocol::endpoint endpoint(socket.native());
    impl->acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
        set_close_on_exec(impl->acceptor->native_handle());
        // Binding fails if the path already exists, even when it is a leftover file that nobody
        // listens on.
        impl->acceptor->bind(endpoint, ec);
    }
    if (ec) return support::err(fmt::format("cannot listen on {}: {}", socket.string(), ec.message()));
    impl->bound = true;
    impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return support::err(fmt::format("cannot listen on {}: {}", socket.string(), ec.message()));
    return std::unique_ptr<IpcHost>(new IpcHost(std::move(impl)));
}

IpcHost::IpcHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

IpcHost::~IpcHost() { impl_->finish(); }

void IpcHost::post(std::function<void()> fn) { impl_->poster->post(std::move(fn)); }

void IpcHost::broadcast(std::string line) {
    // The closure holds a plain pointer to the Impl. The line is moved in, so it outlives the
    // caller's string until the loop gets to it.
    impl_->poster->post([impl = impl_.get(), line = std::move(line)] { impl->broadcast_now(line); });
}

void IpcHost::send_to_window(std::uint64_t window_id, std::string line) {
    impl_->poster->post([impl = impl_.get(), window_id, line = std::move(line)] { impl->send_to_window_now(window_id, line); });
}

void IpcHost::close_webview(std::uint64_t window_id) {
    impl_->poster->post([impl = impl_.get(), window_id] { impl->close_webview_now(window_id); });
}

void IpcHost::request_stop() {
    impl_->poster->post([impl = impl_.get()] { impl->begin_shutdown(); });
}

void IpcHost::free_off_loop(std::shared_ptr<void> doomed) { impl_->free_off_loop(std::move(doomed)); }

void IpcHost::run() {
    impl_->run();
    // Cleans up as soon as the loop ends; the destructor's later call then returns at once. A host
    // that was never run is cleaned up by the destructor alone.
    impl_->finish();
}

}  // namespace kelo::framework
