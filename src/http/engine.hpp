// The transfer scheduler of one HTTP client: its network thread drives libcurl's multi handle,
// lets transfers onto at most kMaxConnections connections (reads onto all but the ones kept for
// writes, each kind in the order it came), bounds each by its connection wait, its time-out and
// its stall limit, and sends a read (or a repeatable request) once more on a fresh connection
// when a pooled one failed before any byte of its answer. The checks of a request and the
// set-up of its easy handle are here too. Internal to the http module.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/client.hpp"
#include "http/transfer.hpp"

namespace kelo::http {

class PeerTrust;

// An HTTP token (a header name, a method).
bool valid_header_name(std::string_view name);
// Any byte but the controls other than tab, and DEL.
bool valid_header_value(std::string_view value);

// What the network thread drives: the multi handle, its transfers and the connection gate. It
// lives as long as its thread, which ends it once the client's last handle is gone.
struct Engine {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    // What vouches for the peer of a client with extra certificates (none: the system's store
    // alone, read by libcurl itself).
    std::shared_ptr<PeerTrust> peer_trust;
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

    ~Engine();

    // An easy handle from the pool of idle ones, else a new one; none when libcurl has none.
    CURL* borrow() const;

    // Resets a handle and keeps it for the next transfer (at most kMaxIdleHandles).
    void give_back(CURL* handle) const;

    // The request checked and set up on an easy handle of the pool, ready to submit.
    support::Result<std::shared_ptr<Transfer>, Error> prepare(Request request) const;

    // From any thread: hands a prepared transfer to the network thread, which wakes for it.
    void submit(std::shared_ptr<Transfer> transfer) const;

    // From any thread: the network thread takes the transfer off (see drop).
    void cancel(std::shared_ptr<Transfer> transfer) const;

    // From any thread: the network thread fails what it holds and ends.
    void request_stop();

    // The network thread: adds what was submitted, drops what was cancelled, lets waiting
    // transfers onto free connections, drives every transfer and hands each finished one back.
    void run();

    // Writes first: reads never take the connections kept for writes.
    void admit();

    static std::shared_ptr<Transfer> pop_front(std::deque<std::shared_ptr<Transfer>>& queue);

    // On a connection of its own from here: its time-out starts now, and ends by the request's
    // own end at the latest.
    void start(std::shared_ptr<Transfer> transfer);

    // When a waiting transfer's wait ends: the connection wait, or the request's own end.
    SteadyClock::time_point wait_ends(const Transfer& transfer) const;

    // A transfer whose wait has ended fails unsent.
    void expire_waits();

    // Until the next wait runs out, at most kPollMs.
    int poll_ms() const;

    // Ends a transfer that never reached the multi handle.
    void hand_back(const std::shared_ptr<Transfer>& transfer, support::Result<Response, Error> outcome);

    // The transfer no longer holds a connection of the bounds.
    void leave_connection(const Transfer& transfer);

    // Takes an unfinished transfer off the multi handle; libcurl closes its connection, since
    // the connection is in the middle of a reply. One still waiting for a connection leaves its
    // queue. A transfer that has finished (its handle given back, perhaps to another transfer by
    // now) is left alone.
    void drop(const std::shared_ptr<Transfer>& transfer);

    // libcurl is done with a transfer: a read (or repeatable request) that may go once more
    // goes again on a fresh connection within its time-out; else its outcome is handed back.
    void finish(CURL* handle, CURLcode code);

private:
    // The request checks: a time-out left, a method and headers that are valid HTTP, and the
    // header list libcurl sends; a transfer holding the request, not yet on an easy handle.
    support::Result<std::shared_ptr<Transfer>, Error> check(Request request) const;
    // libcurl's set-up of a checked transfer on the easy handle it holds.
    void set_up(Transfer& transfer) const;
};

}  // namespace kelo::http
