#include "http/engine.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "http/errors.hpp"
#include "http/sent_credentials.hpp"
#include "http/trust.hpp"
#include "runtime/clock.hpp"
#include "support/numeric.hpp"
#include "support/secrets.hpp"
#include "support/text.hpp"

namespace kelo::http {

namespace {

// Idle easy handles kept for reuse beyond this many are closed.
constexpr std::size_t kMaxIdleHandles = 16;
// The longest the network thread sleeps in one wait when libcurl asks for no earlier wake-up.
constexpr int kPollMs = 1000;

bool is_token_char(unsigned char c) {
    if (c == 0) return false;
    return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// libcurl sends a request once more when the reused connection it went out on closed before any
// reply arrived, on each further pooled connection in turn. The peer may have acted on the first
// copy, and the callers' retry rules count one request per send, so the second copy is stopped
// before it leaves; the transfer then fails as the reply that never came (a read is then sent
// once more by the client itself, on a fresh connection: see may_send_again). The one send
// again let through follows a forward proxy's 407 to a request it was asked to pass on (an http
// address through the proxy): the proxy passed nothing on, and libcurl answers its challenge.
int before_sending(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->sends++ == 0) {
        transfer->sent_on_reused = transfer->new_connections == 0;
        return CURL_PREREQFUNC_OK;
    }
    if (transfer->last_status == 407 && transfer->passed_on_by_proxy && transfer->sends <= kMaxProxyAuthenticationSends) {
        return CURL_PREREQFUNC_OK;
    }
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
}

// The status of a reply's status line ("HTTP/1.1 407 Proxy Authentication Required"), 0 when
// it has none.
int status_of(std::string_view status_line) {
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
    int status = 0;
    for (const char c : status_line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// Whether a request head goes to a forward proxy that is to pass it on: libcurl writes an
// absolute URL as its target ("POST http://host/r HTTP/1.1") then alone; a request to the peer,
// direct or in a tunnel, names the path, and a CONNECT the host and port. Nothing for a piece
// of a head that holds no request line.
std::optional<bool> asks_a_proxy_to_pass_on(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (!line.ends_with(" HTTP/1.1") && !line.ends_with(" HTTP/1.0")) return std::nullopt;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view target = line.substr(space + 1);
    auto begins = [target](std::string_view scheme) {
        return target.size() > scheme.size() && support::equals_ignoring_ascii_case(target.substr(0, scheme.size()), scheme);
    };
    return begins("http://") || begins("https://");
}

// libcurl's account of the transfer (CURLOPT_VERBOSE): only the request heads it sends are
// looked at, for the credentials a proxy was given (see sent_credentials.hpp) and for whether a
// proxy was to pass the request on, and nothing of them goes anywhere else.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_HEADER_OUT) return 0;
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view head(data, size);
    add_sent_credentials(head, transfer->sent_credentials);
    if (const auto to_proxy = asks_a_proxy_to_pass_on(head)) transfer->passed_on_by_proxy = *to_proxy;
    return 0;
}

int on_new_socket(void* user, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) ++static_cast<Transfer*>(user)->new_connections;
    return CURL_SOCKOPT_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer->last_activity = SteadyClock::now();
    if (bytes > transfer->max_body - transfer->response.body.size()) {
        // Anything but `bytes` stops the transfer: nothing more is read.
        transfer->too_large = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->last_activity = SteadyClock::now();
    const std::string_view line(data, size * count);
    transfer->head_bytes += line.size();
    if (line.starts_with("HTTP/")) {
        // A new reply head (after an interim 1xx one): its headers replace the earlier ones.
        transfer->response.headers.clear();
        transfer->head_seen = true;
        transfer->head_done = false;
        transfer->last_status = status_of(line);
        return line.size();
    }
    if (line == "\r\n" || line == "\n") transfer->head_done = true;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->response.headers.push_back(
            {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return line.size();
}

// Called by libcurl at least once a second while the transfer is under way.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = SteadyClock::now();
    if (received + sent != transfer->bytes_moved) {
        transfer->bytes_moved = received + sent;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity < transfer->stall_limit) return 0;
    transfer->stalled = true;
    return 1;  // aborts the transfer
}

long clamp_ms(runtime::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}


// A read whose first send went out on a pooled connection that the peer had closed meanwhile
// (an idle keep-alive running out on its side) got nothing back: it is sent once more, on a
// fresh connection. Over HTTP/1.1 the close shows as nothing received or a failed send or
// receive; over HTTP/2 also as a failure of the connection's framing or of the request's
// stream, or as a stream the connection's end left open (the peer's GOAWAY and close crossing
// the request). A request marked repeatable is treated as a read; a write never is sent again:
// the peer may have acted on it.
bool may_send_again(const Transfer& transfer, CURLcode code) {
    if (transfer.once || transfer.sent_again || !transfer.sent_on_reused) return false;
    if (transfer.head_seen || transfer.head_bytes > 0 || !transfer.response.body.empty()) return false;
    switch (code) {
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return transfer.resend_refused;
    }
}

// The time-out left of a transfer; zero once it has run out.
runtime::Duration time_left(const Transfer& transfer) {
    const auto now = SteadyClock::now();
    if (now >= transfer.deadline) return runtime::Duration::zero();
    return std::chrono::duration_cast<runtime::Duration>(transfer.deadline - now);
}


// Sent with its body and Content-Length: a request with one, and always POST, PUT and PATCH.
bool sends_body(const Request& request) {
    return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

}  // namespace

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Any byte but the controls other than tab, and DEL.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

Engine::~Engine() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
}

CURL* Engine::borrow() const {
    {
        std::lock_guard lock(pool_mutex);
        if (!idle.empty()) {
            CURL* handle = idle.back();
            idle.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void Engine::give_back(CURL* handle) const {
    curl_easy_reset(handle);
    {
        std::lock_guard lock(pool_mutex);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

void Engine::submit(std::shared_ptr<Transfer> transfer) const {
    {
        std::lock_guard lock(transfer_mutex);
        to_add.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
}

void Engine::cancel(std::shared_ptr<Transfer> transfer) const {
    {
        std::lock_guard lock(transfer_mutex);
        transfer->cancelled = true;
        to_cancel.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
}

void Engine::request_stop() {
    {
        std::lock_guard lock(transfer_mutex);
        stopping = true;
    }
    curl_multi_wakeup(multi);
}

// The network thread: adds what was submitted, drops what was cancelled, lets waiting
// transfers onto free connections, drives every transfer and hands each finished one back.
void Engine::run() {
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> adds;
        std::vector<std::shared_ptr<Transfer>> cancels;
        bool stop = false;
        {
            std::lock_guard lock(transfer_mutex);
            adds.swap(to_add);
            cancels.swap(to_cancel);
            stop = stopping;
            // Cancelled before it was ever added: it never starts.
            std::erase_if(adds, [this](const std::shared_ptr<Transfer>& t) {
                if (!t->cancelled) return false;
                give_back(std::exchange(t->handle, nullptr));
                return true;
            });
        }
        const auto now = SteadyClock::now();
        for (auto& transfer : adds) {
            transfer->queued_at = now;
            if (transfer->request.ends_within) transfer->ends_by = support::saturating_add(now, *transfer->request.ends_within);
            ++active_count;
            (transfer->write ? waiting_writes : waiting_reads).push_back(std::move(transfer));
        }
        for (const auto& transfer : cancels) drop(transfer);
        if (stop) {
            for (auto* queue : {&waiting_writes, &waiting_reads}) {
                while (!queue->empty()) {
                    auto transfer = queue->front();
                    queue->pop_front();
                    hand_back(transfer, support::err(Error{ErrorKind::Send, "error sending request: the HTTP client was closed"}));
                }
            }
            while (!active.empty()) {
                auto transfer = active.begin()->second;
                drop(transfer);
                transfer->outcome = support::err(Error{ErrorKind::Send, "error sending request: the HTTP client was closed",
                                                       transfer->sends > 0});
                if (transfer->resume) std::exchange(transfer->resume, {})();
            }
            return;
        }
        admit();
        expire_waits();
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        admit();
        curl_multi_poll(multi, nullptr, 0, poll_ms(), nullptr);
    }
}

// Writes first: reads never take the connections kept for writes.
void Engine::admit() {
    while (!waiting_writes.empty() && active.size() < static_cast<std::size_t>(kMaxConnections)) {
        start(pop_front(waiting_writes));
    }
    while (!waiting_reads.empty() && active.size() < static_cast<std::size_t>(kMaxConnections) &&
           active_reads < kMaxReadConnections) {
        start(pop_front(waiting_reads));
    }
}

std::shared_ptr<Transfer> Engine::pop_front(std::deque<std::shared_ptr<Transfer>>& queue) {
    auto transfer = std::move(queue.front());
    queue.pop_front();
    return transfer;
}

// On a connection of its own from here: its time-out starts now, and ends by the request's
// own end at the latest.
void Engine::start(std::shared_ptr<Transfer> transfer) {
    const auto now = SteadyClock::now();
    if (transfer->ends_by != SteadyClock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->ends_by - now);
        if (left < transfer->timeout) {
            transfer->timeout = std::max<runtime::Duration>(left, std::chrono::milliseconds(1));
            curl_easy_setopt(transfer->handle, CURLOPT_TIMEOUT_MS, clamp_ms(transfer->timeout));
            curl_easy_setopt(transfer->handle, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(transfer->timeout));
        }
    }
    transfer->deadline = support::saturating_add(now, transfer->timeout);
    transfer->last_activity = SteadyClock::now();
    if (!transfer->write) ++active_reads;
    curl_multi_add_handle(multi, transfer->handle);
    active.emplace(transfer->handle, std::move(transfer));
}

// When a waiting transfer's wait ends: the connection wait, or the request's own end.
SteadyClock::time_point Engine::wait_ends(const Transfer& transfer) const {
    return std::min(support::saturating_add(transfer.queued_at, options.connection_wait), transfer.ends_by);
}

// A transfer whose wait has ended fails unsent.
void Engine::expire_waits() {
    const auto now = SteadyClock::now();
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto* queue : {&waiting_writes, &waiting_reads}) {
        std::erase_if(*queue, [&](const std::shared_ptr<Transfer>& transfer) {
            if (now < wait_ends(*transfer)) return false;
            expired.push_back(transfer);
            return true;
        });
    }
    for (const auto& transfer : expired) {
        const auto waited = std::chrono::duration_cast<runtime::Duration>(wait_ends(*transfer) - transfer->queued_at);
        hand_back(transfer, support::err(Error{ErrorKind::Timeout,
                                               fmt::format("error sending request: not sent, no connection came free within {}",
                                                           describe(waited))}));
    }
}

// Until the next wait runs out, at most kPollMs.
int Engine::poll_ms() const {
    auto wake = SteadyClock::now() + std::chrono::milliseconds(kPollMs);
    for (const auto* queue : {&waiting_writes, &waiting_reads}) {
        for (const auto& transfer : *queue) wake = std::min(wake, wait_ends(*transfer));
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, kPollMs));
}

// Ends a transfer that never reached the multi handle.
void Engine::hand_back(const std::shared_ptr<Transfer>& transfer, support::Result<Response, Error> outcome) {
    --active_count;
    if (transfer->handle != nullptr) give_back(std::exchange(transfer->handle, nullptr));
    transfer->outcome = std::move(outcome);
    if (transfer->resume) std::exchange(transfer->resume, {})();
}

void Engine::leave_connection(const Transfer& transfer) {
    if (!transfer.write) --active_reads;
}

// Takes an unfinished transfer off the multi handle; libcurl closes its connection, since
// the connection is in the middle of a reply. One still waiting for a connection leaves its
// queue. A transfer that has finished (its handle given back, perhaps to another transfer by
// now) is left alone.
void Engine::drop(const std::shared_ptr<Transfer>& transfer) {
    for (auto* queue : {&waiting_writes, &waiting_reads}) {
        const auto queued = std::find(queue->begin(), queue->end(), transfer);
        if (queued == queue->end()) continue;
        queue->erase(queued);
        --active_count;
        give_back(std::exchange(transfer->handle, nullptr));
        return;
    }
    auto found = active.find(transfer->handle);
    if (found == active.end() || found->second != transfer) return;
    CURL* handle = std::exchange(transfer->handle, nullptr);
    active.erase(found);
    --active_count;
    leave_connection(*transfer);
    curl_multi_remove_handle(multi, handle);
    curl_easy_cleanup(handle);
}

void Engine::finish(CURL* handle, CURLcode code) {
    auto found = active.find(handle);
    if (found == active.end()) return;
    std::shared_ptr<Transfer> transfer = found->second;
    curl_multi_remove_handle(multi, handle);
    if (code != CURLE_OK && may_send_again(*transfer, code) && time_left(*transfer) > runtime::Duration::zero()) {
        // Within its own time-out, on the connection slot it holds.
        const long left = clamp_ms(time_left(*transfer));
        transfer->restart();
        transfer->sent_again = true;
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, left);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, left);
        curl_multi_add_handle(multi, handle);
        return;
    }
    active.erase(found);
    --active_count;
    leave_connection(*transfer);
    transfer->outcome = outcome_of(*transfer, code);
    if (transfer->outcome) transfer->outcome->sent_credentials = support::hold_secrets_while(std::move(transfer->sent_credentials));
    give_back(handle);
    transfer->handle = nullptr;
    if (transfer->resume) std::exchange(transfer->resume, {})();
}
support::Result<std::shared_ptr<Transfer>, Error> Engine::prepare(Request request) const {
    KELO_TRY(transfer, check(std::move(request)));
    if (peer_trust) {
        KELO_TRY(trusted, peer_trust->current());
        transfer->peer_trust = std::move(trusted);
    }
    CURL* handle = borrow();
    if (handle == nullptr) return support::err(Error{ErrorKind::Send, "error sending request: cannot set up libcurl"});
    transfer->handle = handle;
    set_up(*transfer);
    return transfer;
}

support::Result<std::shared_ptr<Transfer>, Error> Engine::check(Request request) const {
    const runtime::Duration timeout = request.timeout.value_or(options.timeout);
    if (timeout <= runtime::Duration::zero() || (request.ends_within && *request.ends_within <= runtime::Duration::zero())) {
        return support::err(Error{ErrorKind::Timeout, fmt::format("error sending request: {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))});
    }
    if (!valid_header_name(request.method)) {
        return support::err(Error{ErrorKind::InvalidRequest, "error building request: invalid method"});
    }

    auto transfer = std::make_shared<Transfer>();
    transfer->timeout = timeout;
    transfer->max_body = request.max_reply_bytes.value_or(options.max_reply_bytes);
    transfer->stall_limit = options.stall_limit;
    CurlSlist& headers = transfer->headers;
    auto caller_sets = [&](std::string_view name) {
        auto named = [name](const Header& h) { return support::equals_ignoring_ascii_case(h.name, name); };
        return std::any_of(options.default_headers.begin(), options.default_headers.end(), named) ||
               std::any_of(request.headers.begin(), request.headers.end(), named);
    };
    for (const Headers* list : {&options.default_headers, static_cast<const Headers*>(&request.headers)}) {
        for (const Header& h : *list) {
            if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
                return support::err(Error{ErrorKind::InvalidRequest, "error building request: invalid header"});
            }
            // "Name;" is libcurl's way to send a header with an empty value.
            headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        }
    }
    // Take out what libcurl would add on its own.
    headers.append("Expect:");
    if (!caller_sets("Accept")) headers.append("Accept:");
    if (sends_body(request) && !caller_sets("Content-Type")) headers.append("Content-Type:");
    transfer->write = request.method != "GET" && request.method != "HEAD";
    transfer->once = transfer->write && !request.repeatable;
    transfer->request = std::move(request);
    return transfer;
}

void Engine::set_up(Transfer& transfer) const {
    CURL* handle = transfer.handle;
    const Request& r = transfer.request;
    Transfer* t = &transfer;
    curl_easy_setopt(handle, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, clamp_ms(transfer.timeout));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(transfer.timeout));
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers.list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, t);
    // Through a forward proxy (libcurl follows the proxy variables of the environment) the
    // proxy's answer to CONNECT is not the reply: its "200 Connection established" is no byte
    // of an answer, so a request on a pooled tunnel the proxy had closed is sent once more as
    // on a direct connection, and a refusal is worded from the proxy's status (errors.cpp).
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A proxy that asks for the credentials of its address gets them in the strongest scheme it
    // offers (Negotiate, Digest, NTLM, then Basic): libcurl first asks without them to learn
    // which ones it takes, so a password never goes out in Basic to a proxy that takes another.
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    // The heads it sends, a CONNECT's included, are seen only through its account.
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, t);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &before_sending);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, t);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &on_new_socket);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, t);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, t->error_text.data());
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, t);
    // A declared length over the limit fails before any body byte is read.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::size_t>(transfer.max_body, static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))));
    // The peer's trust alone: an https:// proxy is checked against the system's store.
    // Shared by the client's requests, and held by the transfer while the handle points at it.
    if (transfer.peer_trust && !transfer.peer_trust->path.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, transfer.peer_trust->path.c_str());
        // libcurl's store of a CA file is kept by the file's name alone, and a name of a file
        // closed since may name another: each connection reads the file.
        curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    } else if (transfer.peer_trust) {
        const std::string& pem = transfer.peer_trust->pem;
        curl_blob trusted{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &trusted);
    }
    // libcurl never sends a request twice, so a read (or a repeatable request) on a pooled
    // connection that died while idle is sent once more by the engine, on a fresh one; a write,
    // which is never sent twice, goes on a connection of its own, closed after its reply so
    // that no write connection waits in the pool.
    if (transfer.once) {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }
    const bool with_body = sends_body(r);
    if (r.method == "GET" && !with_body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (with_body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, r.body.data());
    }
}

}  // namespace kelo::http
