// One request on its way through a client's network thread, and what libcurl reads from and
// writes into for it: the state that the scheduler (engine.cpp) and the wording of its failures
// (errors.cpp) share. Internal to the http module.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client.hpp"

namespace kelo::http {

struct TrustedCertificates;

// libcurl's list of header lines, freed with it.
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
    // What vouches for the peer of a client with extra certificates (see trust.hpp); libcurl
    // reads it from here while the handle holds it.
    std::shared_ptr<const TrustedCertificates> peer_trust;
    CURL* handle = nullptr;
    bool write = false;  // neither GET nor HEAD: waits for and may take the connections kept for writes
    bool once = false;   // a write not marked repeatable: never sent twice, never on a pooled connection
    runtime::Duration timeout{};
    SteadyClock::time_point queued_at{};  // when it began to wait for a connection
    SteadyClock::time_point deadline{};   // its time-out, from the start of connecting
    // The request's ends_within from the moment it began to wait; the latest time otherwise.
    SteadyClock::time_point ends_by = SteadyClock::time_point::max();

    Response response;
    bool head_seen = false;  // a status line arrived
    bool head_done = false;  // the final reply's head has ended
    std::size_t head_bytes = 0;
    int sends = 0;           // times libcurl was about to put the request on a connection
    int last_status = 0;     // of the last reply head, an interim one or a proxy's 407 included
    // The last request head went to a forward proxy to pass on (an http address through it):
    // the reply is the proxy's or the peer's as it passed it back.
    bool passed_on_by_proxy = false;
    int new_connections = 0; // connections libcurl opened for it
    bool sent_on_reused = false;  // its first send went out on a pooled connection
    bool resend_refused = false;
    bool sent_again = false;  // a read sent once more on a fresh connection
    // The credentials its request heads gave a proxy (see sent_credentials.hpp), from every
    // send: held with its reply.
    std::vector<std::string> sent_credentials;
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
        sends = new_connections = last_status = 0;
        sent_on_reused = resend_refused = too_large = stalled = passed_on_by_proxy = false;
        bytes_moved = 0;
        last_activity = SteadyClock::now();
        error_text.fill('\0');
    }
};

}  // namespace kelo::http
