#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "support/utf.hpp"

namespace kelo::http {

namespace {

// Idle connections kept for reuse beyond this many are closed; idle easy handles likewise.
constexpr long kMaxIdleConnections = 16;
constexpr std::size_t kMaxIdleHandles = 16;
// The longest the network thread sleeps in one wait when libcurl asks for no earlier wake-up.
constexpr int kPollMs = 1000;
static_assert(kMaxReplyHeaderLineBytes == CURL_MAX_HTTP_HEADER, "libcurl's own limit of a header line");
// libcurl's text when a reply's head passes kMaxReplyHeadBytes.
constexpr std::string_view kTooLargeHeadText = "Too large response headers";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token_char(unsigned char c) {
    if (c == 0) return false;
    return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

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

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

using SteadyClock = std::chrono::steady_clock;

// One request on its way: what libcurl reads from and writes into, owned together so that it
// lives as long as the easy handle that points into it.
struct Transfer {
    Request request;  // the URL and body libcurl reads while sending
    CurlSlist headers;
    CURL* handle = nullptr;
    bool write = false;  // neither GET nor HEAD: waits for and may take the connections kept for writes
    bool once = false;   // a write not marked repeatable: never sent twice, never on a pooled connection
    runtime::Duration timeout{};
    SteadyClock::time_point queued_at{};  // when it began to wait for a connection
    SteadyClock::time_point deadline{};   // its time-out, from the start of connecting

    Response response;
    bool head_seen = false;  // a status line arrived
    bool head_done = false;  // the final reply's head has ended
    std::size_t head_bytes = 0;
    int sends = 0;           // times libcurl was about to put the request on a connection
    int new_connections = 0; // connections libcurl opened for it
    bool sent_on_reused = false;  // its first send went out on a pooled connection
    bool resend_refused = false;
    bool sent_again = false;  // a read sent once more on a fresh connection
    std::array<char, CURL_ERROR_SIZE> error_text{};  // libcurl's own; names the host, never shown
    std::size_t max_body = kMaxReplyBytes;
    bool too_large = false;
    runtime::Duration stall_limit = kStallLimit;
    SteadyClock::time_point last_activity = SteadyClock::now();
    curl_off_t bytes_moved = 0;  // sent and received so far, as the progress callback saw them
    bool stalled = false;

    // Written by the network thread before `resume` is called, read by the caller after.
    support::Result<Response, Error> outcome = support::err(Error{ErrorKind::Send, "error sending request: not sent"});
    std::function<void()> resume;
    bool cancelled = false;  // under the client's transfer mutex

    // Forgets what an attempt that got nothing back left behind, before it is sent once more.
    void restart() {
        response = Response{};
        head_seen = head_done = false;
        head_bytes = 0;
        sends = new_connections = 0;
        sent_on_reused = resend_refused = too_large = stalled = false;
        bytes_moved = 0;
        last_activity = SteadyClock::now();
        error_text.fill('\0');
    }
};

// libcurl sends a request once more when the reused connection it went out on closed before any
// reply arrived, on each further pooled connection in turn. The peer may have acted on the first
// copy, and the callers' retry rules count one request per send, so the second copy is stopped
// before it leaves; the transfer then fails as the reply that never came (a read is then sent
// once more by the client itself, on a fresh connection: see may_send_again).
int before_sending(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->sends++ == 0) {
        transfer->sent_on_reused = transfer->new_connections == 0;
        return CURL_PREREQFUNC_OK;
    }
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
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

ErrorKind kind_of(CURLcode code, bool head_seen) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ErrorKind::InvalidRequest;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return ErrorKind::Tls;
        default:
            return head_seen ? ErrorKind::Body : ErrorKind::Send;
    }
}

std::string prefix_of(bool in_body) { return in_body ? "error reading response body: " : "error sending request: "; }

// Built from libcurl's fixed texts and the system's errno text only: curl's own error buffer
// names the host and port, which are part of the address.
std::string message_of(CURLcode code, ErrorKind kind, bool head_seen, long os_errno) {
    std::string text = curl_easy_strerror(code);
    if (kind == ErrorKind::Connect && os_errno != 0) {
        text += fmt::format(" ({})", std::error_code(static_cast<int>(os_errno), std::system_category()).message());
    }
    const bool in_body = kind == ErrorKind::Body || (kind == ErrorKind::Timeout && head_seen);
    return prefix_of(in_body) + text;
}

std::string describe(runtime::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

bool names_an_ip_address(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    char* host = nullptr;
    bool ip = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        in_addr v4{};
        ip = host[0] == '[' || inet_pton(AF_INET, host, &v4) == 1;
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return ip;
}

// Why the peer's certificate was refused, in OpenSSL's words: the chain check's own reason
// ("self-signed certificate", "certificate has expired"), or, when the chain held and the name
// did not (libcurl checks the name itself, and its text names the host: only its fixed
// beginning is read), OpenSSL's text for that mismatch. Empty when neither tells.
std::string refused_certificate_reason(const Transfer& transfer) {
    long verify = X509_V_OK;
    curl_easy_getinfo(transfer.handle, CURLINFO_SSL_VERIFYRESULT, &verify);
    // After its own name check libcurl reports the chain's result as unspecified.
    if (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED) return X509_verify_cert_error_string(verify);
    const std::string_view said(transfer.error_text.data());
    if (said.starts_with("SSL: no alternative certificate subject name matches") || said.starts_with("SSL: certificate subject name")) {
        return X509_verify_cert_error_string(names_an_ip_address(transfer.request.url) ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                                                     : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return verify != X509_V_OK ? X509_verify_cert_error_string(verify) : std::string();
}

long clamp_ms(runtime::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}

support::Result<Response, Error> outcome_of(Transfer& transfer, CURLcode code) {
    long status = 0;
    long os_errno = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(transfer.handle, CURLINFO_OS_ERRNO, &os_errno);
    if (code == CURLE_OK) {
        transfer.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 999));
        return std::move(transfer.response);
    }
    if (transfer.resend_refused) {
        return support::err(Error{ErrorKind::Send, message_of(CURLE_GOT_NOTHING, ErrorKind::Send, false, 0)});
    }
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return support::err(Error{ErrorKind::Body, fmt::format("error reading response body: reply too large (over {} bytes)",
                                                               transfer.max_body)});
    }
    // libcurl words both as if the reply had not come at all ("Out of memory", "Failure when
    // receiving data from the peer"); its own error text is read only for its fixed beginning.
    if (code == CURLE_OUT_OF_MEMORY && !transfer.head_done) {
        return support::err(Error{ErrorKind::Body, fmt::format("error reading response body: reply header too large (a line of {} bytes or more)",
                                                               kMaxReplyHeaderLineBytes)});
    }
    if (code == CURLE_RECV_ERROR && !transfer.head_done &&
        std::string_view(transfer.error_text.data()).starts_with(kTooLargeHeadText)) {
        return support::err(Error{ErrorKind::Body, fmt::format("error reading response body: reply header too large (over {} bytes in all)",
                                                               kMaxReplyHeadBytes)});
    }
    if (transfer.stalled) {
        return support::err(Error{ErrorKind::Timeout, prefix_of(transfer.head_seen) +
                                                          fmt::format("{} (nothing received for {})",
                                                                      curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                                                      describe(transfer.stall_limit))});
    }
    // Whether the peer may have the request tells a caller whether it may have acted on it.
    if (code == CURLE_OPERATION_TIMEDOUT && !transfer.head_seen) {
        const char* what = transfer.sends > 0 ? "sent, no answer came within" : "not sent, connecting took over";
        return support::err(Error{ErrorKind::Timeout, fmt::format("error sending request: {} ({} {})",
                                                                  curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), what,
                                                                  describe(transfer.timeout))});
    }
    const ErrorKind kind = kind_of(code, transfer.head_seen);
    std::string message = message_of(code, kind, transfer.head_seen, os_errno);
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        if (const std::string reason = refused_certificate_reason(transfer); !reason.empty()) message += " (" + reason + ")";
    }
    return support::err(Error{kind, std::move(message)});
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

SteadyClock::time_point saturating_add(SteadyClock::time_point at, runtime::Duration d) {
    const auto room = SteadyClock::time_point::max() - at;
    if (d >= std::chrono::duration_cast<runtime::Duration>(room)) return SteadyClock::time_point::max();
    return at + std::chrono::duration_cast<SteadyClock::duration>(d);
}

}  // namespace

// What the network thread drives: the multi handle, its transfers and the connection gate. It
// lives as long as its thread, which ends it once the client's last handle is gone.
struct Engine {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::vector<X509*> extra_cas;
    CURLM* multi = nullptr;

    mutable std::mutex pool_mutex;
    mutable std::vector<CURL*> idle;

    // Hand-over to the network thread.
    mutable std::mutex transfer_mutex;
    mutable std::vector<std::shared_ptr<Transfer>> to_add;
    mutable std::vector<std::shared_ptr<Transfer>> to_cancel;
    bool stopping = false;
    std::atomic<std::size_t> active_count{0};

    // The network thread's own: the transfers on the multi handle, and those waiting for one of
    // its connections, each kind in the order it came.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::size_t active_reads = 0;
    std::deque<std::shared_ptr<Transfer>> waiting_writes;
    std::deque<std::shared_ptr<Transfer>> waiting_reads;

    ~Engine() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (share != nullptr) curl_share_cleanup(share);
        for (X509* cert : extra_cas) X509_free(cert);
    }

    CURL* borrow() const {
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

    void give_back(CURL* handle) const {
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

    support::Result<std::shared_ptr<Transfer>, Error> prepare(Request request) const;

    void submit(std::shared_ptr<Transfer> transfer) const {
        {
            std::lock_guard lock(transfer_mutex);
            to_add.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi);
    }

    void cancel(std::shared_ptr<Transfer> transfer) const {
        {
            std::lock_guard lock(transfer_mutex);
            transfer->cancelled = true;
            to_cancel.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi);
    }

    void request_stop() {
        {
            std::lock_guard lock(transfer_mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
    }

    // The network thread: adds what was submitted, drops what was cancelled, lets waiting
    // transfers onto free connections, drives every transfer and hands each finished one back.
    void run() {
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
                    transfer->outcome = support::err(Error{ErrorKind::Send, "error sending request: the HTTP client was closed"});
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
    void admit() {
        while (!waiting_writes.empty() && active.size() < static_cast<std::size_t>(kMaxConnections)) {
            start(pop_front(waiting_writes));
        }
        while (!waiting_reads.empty() && active.size() < static_cast<std::size_t>(kMaxConnections) &&
               active_reads < kMaxReadConnections) {
            start(pop_front(waiting_reads));
        }
    }

    static std::shared_ptr<Transfer> pop_front(std::deque<std::shared_ptr<Transfer>>& queue) {
        auto transfer = std::move(queue.front());
        queue.pop_front();
        return transfer;
    }

    // On a connection of its own from here: its time-out starts now.
    void start(std::shared_ptr<Transfer> transfer) {
        transfer->deadline = saturating_add(SteadyClock::now(), transfer->timeout);
        transfer->last_activity = SteadyClock::now();
        if (!transfer->write) ++active_reads;
        curl_multi_add_handle(multi, transfer->handle);
        active.emplace(transfer->handle, std::move(transfer));
    }

    // A transfer that has waited the whole connection wait fails unsent. The queues are in the
    // order of arrival, so only their fronts can be due.
    void expire_waits() {
        const auto now = SteadyClock::now();
        for (auto* queue : {&waiting_writes, &waiting_reads}) {
            while (!queue->empty() && now - queue->front()->queued_at >= options.connection_wait) {
                auto transfer = pop_front(*queue);
                hand_back(transfer, support::err(Error{ErrorKind::Timeout,
                                                       fmt::format("error sending request: not sent, no connection came free within {}",
                                                                   describe(options.connection_wait))}));
            }
        }
    }

    // Until the next wait runs out, at most kPollMs.
    int poll_ms() const {
        auto wake = SteadyClock::now() + std::chrono::milliseconds(kPollMs);
        for (const auto* queue : {&waiting_writes, &waiting_reads}) {
            if (queue->empty()) continue;
            wake = std::min(wake, saturating_add(queue->front()->queued_at, options.connection_wait));
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, kPollMs));
    }

    // Ends a transfer that never reached the multi handle.
    void hand_back(const std::shared_ptr<Transfer>& transfer, support::Result<Response, Error> outcome) {
        --active_count;
        if (transfer->handle != nullptr) give_back(std::exchange(transfer->handle, nullptr));
        transfer->outcome = std::move(outcome);
        if (transfer->resume) std::exchange(transfer->resume, {})();
    }

    void leave_connection(const Transfer& transfer) {
        if (!transfer.write) --active_reads;
    }

    // Takes an unfinished transfer off the multi handle; libcurl closes its connection, since
    // the connection is in the middle of a reply. One still waiting for a connection leaves its
    // queue. A transfer that has finished (its handle given back, perhaps to another transfer by
    // now) is left alone.
    void drop(const std::shared_ptr<Transfer>& transfer) {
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

    void finish(CURL* handle, CURLcode code) {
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
        give_back(handle);
        transfer->handle = nullptr;
        if (transfer->resume) std::exchange(transfer->resume, {})();
    }
};

namespace {

// Every network thread, until it is joined: at once once it is past its last step (on the next
// client's creation), else when the process exits. No thread that serves calls waits for one.
class NetworkThreads {
public:
    void adopt(std::thread thread, std::weak_ptr<Engine> engine, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard lock(mutex_);
        join_ended();
        threads_.push_back({std::move(thread), std::move(engine), std::move(ended)});
    }

    void reap() {
        std::lock_guard lock(mutex_);
        join_ended();
    }

    // At exit, before libcurl's and OpenSSL's own state goes: the clients still alive (the
    // shared ones) are stopped too, so that no network thread runs on into that clean-up.
    void stop_and_join_all() {
        std::lock_guard lock(mutex_);
        for (Thread& t : threads_) {
            if (auto engine = t.engine.lock()) engine->request_stop();
        }
        for (Thread& t : threads_) t.thread.join();
        threads_.clear();
    }

private:
    struct Thread {
        std::thread thread;
        std::weak_ptr<Engine> engine;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    void join_ended() {
        std::erase_if(threads_, [](Thread& t) {
            if (!t.ended->load()) return false;
            t.thread.join();
            return true;
        });
    }

    std::mutex mutex_;
    std::vector<Thread> threads_;
};

// Never destroyed: a client may end during the exit's own clean-up. Made after libcurl's global
// set-up, so that its exit handler runs before OpenSSL's.
NetworkThreads& network_threads() {
    static NetworkThreads* threads = [] {
        auto* made = new NetworkThreads;
        std::atexit([] { network_threads().stop_and_join_all(); });
        return made;
    }();
    return *threads;
}

}  // namespace

// What the handles share; its end stops the network thread without waiting for it.
struct Client::Impl {
    std::shared_ptr<Engine> engine;

    ~Impl() { engine->request_stop(); }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Engine*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Engine*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
}

CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
    const auto* engine = static_cast<const Engine*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : engine->extra_cas) {
        // A certificate that is already in the store is not an error.
        X509_STORE_add_cert(store, cert);
    }
    return CURLE_OK;
}

support::Result<std::vector<X509*>, std::string> read_pem_certificates(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return support::err(std::string("cannot read the extra CA file"));
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> certs;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
    BIO_free(bio);
    if (certs.empty()) return support::err(std::string("the extra CA file holds no PEM certificate"));
    return certs;
}

}  // namespace

support::Result<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
    global_init_once();
    network_threads().reap();
    for (const Header& h : options.default_headers) {
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
            return support::err(fmt::format("invalid default header {}", valid_header_name(h.name) ? h.name : "name"));
        }
    }
    auto engine = std::make_shared<Engine>();
    engine->options = std::move(options);
    if (engine->options.extra_ca_file) {
        auto certs = read_pem_certificates(*engine->options.extra_ca_file);
        if (!certs) return support::err(std::move(certs).error());
        engine->extra_cas = std::move(certs).value();
    }
    engine->share = curl_share_init();
    engine->multi = curl_multi_init();
    if (engine->share == nullptr || engine->multi == nullptr) return support::err(std::string("cannot set up libcurl"));
    // Name lookups and TLS sessions are shared by the client's transfers; its connections are
    // the multi handle's.
    curl_share_setopt(engine->share, CURLSHOPT_LOCKFUNC, &lock_share);
    curl_share_setopt(engine->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    curl_share_setopt(engine->share, CURLSHOPT_USERDATA, engine.get());
    curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // The engine lets no more transfers than this onto the multi handle; libcurl's own bound
    // (which would let a transfer's time-out run while it waits) only closes idle connections
    // to make room.
    curl_multi_setopt(engine->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
    auto impl = std::make_shared<Impl>();
    impl->engine = engine;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Engine> watched = engine;
    // The thread holds the engine until it has stopped, and ends it there.
    std::thread network([engine = std::move(engine), ended]() mutable {
        engine->run();
        engine.reset();
        ended->store(true);
    });
    network_threads().adopt(std::move(network), std::move(watched), std::move(ended));
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() = default;

std::size_t Client::active_transfers() const { return impl_->engine->active_count.load(); }

support::Result<Response, Error> Client::send_blocking(const Request& request) const {
    KELO_TRY(transfer, impl_->engine->prepare(request));
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    transfer->resume = [done] { done->set_value(); };
    impl_->engine->submit(transfer);
    finished.wait();
    return std::move(transfer->outcome);
}

runtime::Task<support::Result<Response, Error>> Client::send(Request request) const {
    auto prepared = impl_->engine->prepare(std::move(request));
    if (!prepared) co_return support::err(std::move(prepared).error());
    std::shared_ptr<Transfer> transfer = std::move(prepared).value();
    // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a
    // full-expression with co_await twice. Each holds the client's shared state, so that the
    // client ends only once no call awaits it.
    std::function<void(std::function<void()>)> start = [impl = impl_, transfer](std::function<void()> resume) {
        transfer->resume = std::move(resume);
        impl->engine->submit(transfer);
    };
    // An aborted awaiter takes its transfer off the network thread, which closes its connection.
    std::function<void()> cancel = [impl = impl_, transfer] { impl->engine->cancel(transfer); };
    co_await runtime::await_resumption(std::move(start), std::move(cancel));
    co_return std::move(transfer->outcome);
}

support::Result<std::shared_ptr<Transfer>, Error> Engine::prepare(Request request) const {
    const runtime::Duration timeout = request.timeout.value_or(options.timeout);
    if (timeout <= runtime::Duration::zero()) {
        return support::err(Error{ErrorKind::Timeout, fmt::format("error sending request: {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))});
    }
    const bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (!valid_header_name(request.method)) {
        return support::err(Error{ErrorKind::InvalidRequest, "error building request: invalid method"});
    }

    auto transfer = std::make_shared<Transfer>();
    transfer->timeout = timeout;
    transfer->max_body = request.max_reply_bytes.value_or(options.max_reply_bytes);
    transfer->stall_limit = options.stall_limit;
    CurlSlist& headers = transfer->headers;
    auto caller_sets = [&](std::string_view name) {
        auto named = [name](const Header& h) { return iequals(h.name, name); };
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
    if (with_body && !caller_sets("Content-Type")) headers.append("Content-Type:");

    CURL* handle = borrow();
    if (handle == nullptr) return support::err(Error{ErrorKind::Send, "error sending request: cannot set up libcurl"});
    transfer->handle = handle;
    transfer->request = std::move(request);
    const Request& r = transfer->request;
    Transfer* t = transfer.get();
    curl_easy_setopt(handle, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, clamp_ms(timeout));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(timeout));
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, t);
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
                     static_cast<curl_off_t>(std::min<std::size_t>(transfer->max_body, static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))));
    if (!extra_cas.empty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
    }
    // libcurl never sends a request twice, so a read (or a repeatable request) on a pooled
    // connection that died while idle is sent once more by the engine, on a fresh one; a write,
    // which is never sent twice, goes on a connection of its own, closed after its reply so
    // that no write connection waits in the pool.
    transfer->write = r.method != "GET" && r.method != "HEAD";
    transfer->once = transfer->write && !r.repeatable;
    if (transfer->once) {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }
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
    return transfer;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string quoted_body(std::string_view body) {
    if (body.size() <= kMaxQuotedBodyBytes) return std::string(body);
    return fmt::format("{}… ({} bytes in all)", support::utf8_prefix(body, kMaxQuotedBodyBytes), body.size());
}

}  // namespace kelo::http
