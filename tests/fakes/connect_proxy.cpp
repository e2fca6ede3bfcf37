/*
 * Runs a forward proxy on a loopback port, with one thread that accepts and one thread for each
 * connection. A connection thread reads a request head, checks credentials if they are asked for,
 * and then either refuses, quotes the request back, or connects to the target and relays bytes
 * both ways until an end closes. Settings, listener and TLS context are in place before the
 * acceptor starts and are read without a lock, while logs, counters, nonces and the list of open
 * tunnels change under one mutex that the test's own calls also take. Blocking waits also watch an
 * eventfd, which the destructor makes readable before it joins the threads. The environment guard
 * at the end is independent of the proxy.
 */
#include "fakes/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "fakes/proxy_auth.hpp"
#include "support/text.hpp"

namespace kelo::fakes {

namespace {

using namespace proxy_auth;

// A request head longer than this is not read on: the connection is closed.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// The reset to -1 makes a second call do nothing. Without it, a repeated close could hit a
// descriptor that another thread has just been given under the same number.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A send may take only part of the bytes, so the rest is offered again until nothing is left.
// Empty input succeeds without a call, and MSG_NOSIGNAL turns a vanished peer into a false return.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Calls `each(name, value)` for every header line of a request head, its value without the
// spaces before it.
template <typename Each>
void for_each_header(std::string_view head, Each each) {
    // The search starts at the first line end, which skips the request line. With "GET x\r\nA:
    // 1\r\n\r\n" (15 bytes) the walk goes from 5 to 11 to 13: it reports A, passes over the empty
    // line for want of a colon, and stops because 13 + 2 is not below 15.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2;
        const std::size_t end = head.find("\r\n", begin);
        const std::string_view line = head.substr(begin, end - begin);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // The callback steers the walk: true goes on to the next header, false ends it.
            if (!each(line.substr(0, colon), value)) return;
        }
        at = end;
    }
}

// The value of a header in a request head (name case-insensitive), empty when absent.
std::string header_value(std::string_view head, std::string_view name) {
    std::string found;
    for_each_header(head, [&](std::string_view header, std::string_view value) {
        // The first match ends the walk, so the first of several equal headers counts. A header
        // with an empty value looks the same as an absent one.
        if (!support::equals_ignoring_ascii_case(header, name)) return true;
        found = std::string(value);
        return false;
    });
    return found;
}

// A refusal as squid sends one: the status, a small page (holding `quoted` when given, markup
// included), the connection closed after it unless it is kept for the next try.
std::string refusal(int status, std::string_view phrase, std::string_view extra_header = {}, bool keep_open = false,
                    std::string_view quoted = {}) {
    // The page is built before the header lines because Content-Length must count the quoted part
    // too. On a connection that stays open, that length is the client's only way to tell where the
    // page ends and the next answer begins.
    const std::string page = "<html><body>The proxy refused: " + std::string(phrase) + std::string(quoted) + "</body></html>\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase) + "\r\n" + std::string(extra_header) +
           "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n" +
           (keep_open ? "" : "Connection: close\r\n") + "\r\n" + page;
}

// Sent in the challenges and hashed again when a Digest response is checked, so both places must
// use this same text.
constexpr std::string_view kRealm = "kelo test proxy";

// The request head as a quoting page shows it.
std::string quoted_head(std::string_view head, ConnectProxy::Quote quote) {
    if (quote == ConnectProxy::Quote::Head) return "<pre>" + std::string(head) + "</pre>";
    std::string table = "<table>\n";
    for_each_header(head, [&](std::string_view name, std::string_view value) {
        table += "<tr><td>" + std::string(name) + "</td><td>";
        // A value of 100 characters comes out as lines of 40, 40 and 20, so a long credential is
        // not one unbroken run in the page. An empty value leaves the cell empty.
        for (std::size_t cut = 0; cut < value.size(); cut += 40) table += std::string(value.substr(cut, 40)) + "\n";
        table += "</td></tr>\n";
        return true;
    });
    return table + "</table>";
}

// The status may be one the test chose freely in its options, so an unlisted number still gets a
// phrase.
std::string_view phrase_of(int status) {
    switch (status) {
        case 403: return "Forbidden";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Refused";
    }
}

// A TCP connection to "host:port", or -1.
int connect_to(std::string_view authority) {
    // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8443"
    // gives "[::1]" and "8443". The brackets come off below because getaddrinfo takes the bare
    // address.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return -1;
    std::string host(authority.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port(authority.substr(colon + 1));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // Addresses are tried in the order found until one connects. After a failed connect, close_fd
    // puts -1 back into fd, and that is what lets the loop move on to the next address.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) close_fd(fd);
    }
    ::freeaddrinfo(found);
    return fd;
}

// How long close_tunnels waits for the tunnels it shut to end.
constexpr auto kClosePatience = std::chrono::seconds(5);

// How long a TLS read of the client waits for the rest of a record before it fails: a client
// that stops in the middle of one never holds up the proxy's end.
constexpr auto kTlsReadPatience = std::chrono::seconds(10);

// The client's end of a connection: the socket, and the TLS session on it for an https:// proxy.
struct Downstream {
    int fd = -1;
    SSL* ssl = nullptr;

    // Bytes TLS has read and decrypted already, which the socket no longer shows.
    bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }

    // Keeps the meaning of recv for both kinds: a positive count for data, 0 for an orderly end,
    // -1 for a failure. A TLS close notice from the client is mapped to 0.
    ssize_t receive(char* data, std::size_t size) const {
        if (ssl == nullptr) return ::recv(fd, data, size, 0);
        const int n = SSL_read(ssl, data, static_cast<int>(size));
        return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }

    bool send(std::string_view bytes) const {
        if (ssl == nullptr) return send_all(fd, bytes);
        while (!bytes.empty()) {
            const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void close() {
        // SSL_free leaves the socket open, because SSL_set_fd attaches a descriptor without taking
        // ownership. The descriptor is therefore closed separately, after the session that uses
        // it.
        if (ssl != nullptr) SSL_free(ssl);
        ssl = nullptr;
        close_fd(fd);
    }
};

// An entry in the list of running tunnels, through which close_tunnels reaches the sockets of
// other threads. It only borrows the descriptors; the connection thread closes them. Entries sit
// in a std::list so that a relay's reference stays valid while other tunnels come and go.
struct OpenTunnel {
    std::size_t id = 0;
    int client = -1;
    int upstream = -1;
    bool close_at_next_bytes = false;  // under the state's mutex
};

}  // namespace

// Everything the threads share. The options, TLS context, listener and stop descriptor are set
// before the acceptor starts and not changed while threads run; the containers and counters below
// the mutex need it for as long as threads are running.
struct ConnectProxy::State {
    Options options;
    SSL_CTX* tls = nullptr;
    int listener = -1;
    int stop = -1;  // an eventfd, readable once the proxy stops

    mutable std::mutex mutex;
    std::condition_variable tunnel_ended;
    std::vector<std::string> requests;
    std::size_t tunnels = 0;
    std::size_t closed = 0;  // by close_tunnels
    std::list<OpenTunnel> open;
    std::set<std::string> nonces;  // the Digest challenges handed out
    std::vector<std::string> authorizations;  // the Proxy-Authorization values received
    std::vector<std::thread> connections;
    std::thread acceptor;

    void record(std::string line) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(line));
    }

    // Waits for any of the descriptors to be readable, or the proxy to stop (false then).
    bool wait(std::array<pollfd, 3>& fds, std::size_t count, int timeout_ms) const {
        // The stop descriptor takes the slot after the caller's own, so an array of three leaves
        // room for at most two: with count 2 it sits in fds[2] and poll gets 3 entries.
        fds[count] = {stop, POLLIN, 0};
        for (std::size_t i = 0; i <= count; ++i) fds[i].revents = 0;
        const int ready = ::poll(fds.data(), static_cast<nfds_t>(count + 1), timeout_ms);
        // Stopping wins even when a caller's descriptor is readable too. A failed poll also gives
        // false, so callers treat it as the end.
        return ready >= 0 && (fds[count].revents & POLLIN) == 0;
    }

    void accept_loop() {
        for (;;) {
            std::array<pollfd, 3> fds{};
            fds[0] = {listener, POLLIN, 0};
            if (!wait(fds, 1, -1)) return;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex);
            // The thread object is kept, even after its connection has ended, so that the
            // destructor can join it.
            connections.emplace_back([this, client] { serve(client); });
        }
    }

    // Reads the request head, after what is left of the last one; empty when the client closed
    // first or sent too much.
    std::string read_head(const Downstream& client, std::string& rest) const {
        // Bytes that arrived behind the previous head come first. They may already hold the whole
        // next request, in which case nothing is read from the client.
        std::string head = std::exchange(rest, {});
        std::array<char, 4096> buffer{};
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::array<pollfd, 3> fds{};
            fds[0] = {client.fd, POLLIN, 0};
            // TLS may have decrypted bytes that the socket no longer shows, and polling then could
            // sleep for ever, so pending bytes skip the wait. The size is checked before each
            // read, so an unfinished head can pass the limit by at most one buffer of 4096 bytes.
            if ((!client.pending() && !wait(fds, 1, -1)) || head.size() > kMaxHeadBytes) return {};
            const ssize_t n = client.receive(buffer.data(), buffer.size());
            if (n <= 0) return {};
            head.append(buffer.data(), static_cast<std::size_t>(n));
        }
        // The head keeps its closing blank line, which for_each_header relies on to find the end
        // of the last header. Whatever follows goes back to the caller: a body, the next request,
        // or the first bytes meant for the tunnel.
        const std::size_t end = head.find("\r\n\r\n") + 4;
        rest = head.substr(end);
        head.resize(end);
        return head;
    }

    // Reads past the body of the announced length, which `early` may hold a part of already.
    void skip_body(const Downstream& client, std::string& early, const std::string& length_text) const {
        // No Content-Length counts as no body. With a length of 100 and 30 bytes held, early is
        // emptied and 70 are read from the client; with a length of 10 and 30 held, 20 stay in
        // early as the start of the next head.
        std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
        const std::size_t held = std::min(length, early.size());
        early.erase(0, held);
        length -= held;
        std::array<char, 4096> buffer{};
        while (length > 0) {
            std::array<pollfd, 3> fds{};
            fds[0] = {client.fd, POLLIN, 0};
            if (!client.pending() && !wait(fds, 1, -1)) return;
            // Capped at what is left of the body, so that no byte of a following request is
            // swallowed.
            const ssize_t n = client.receive(buffer.data(), std::min(buffer.size(), length));
            if (n <= 0) return;
            length -= static_cast<std::size_t>(n);
        }
    }

    // The TLS handshake of an https:// proxy; false when it failed (the client refused the
    // certificate, say).
    bool accept_tls(Downstream& client) const {
        // poll only shows that some bytes have come, while a TLS read blocks until its record is
        // complete and does not watch the stop descriptor. The socket's receive timeout bounds
        // that block, and being set before SSL_accept it covers the handshake as well. Ten seconds
        // becomes {10, 0}.
        const auto patience = std::chrono::duration_cast<std::chrono::microseconds>(kTlsReadPatience);
        const timeval timeout{static_cast<time_t>(patience.count() / 1000000), static_cast<suseconds_t>(patience.count() % 1000000)};
        ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        client.ssl = SSL_new(tls);
        SSL_set_fd(client.ssl, client.fd);
        const bool accepted = SSL_accept(client.ssl) == 1;
        // OpenSSL keeps a queue of errors per thread, and SSL_get_error looks at it. Entries left
        // from the handshake could make a later read on this thread look like a failure.
        ERR_clear_error();
        return accepted;
    }

    // The scheme of the credentials a request carries ("Basic", "Digest"), empty for none.
    static std::string scheme_of(const std::string& authorization) { return authorization.substr(0, authorization.find(' ')); }

    bool asks_for(Scheme scheme) const {
        return std::find(options.schemes.begin(), options.schemes.end(), scheme) != options.schemes.end();
    }

    // Whether the request carries the credentials in one of the schemes asked for.
    bool authorised(std::string_view head, std::string_view method, std::string_view target) const {
        // The caller must have checked that options.credentials is set, since it is dereferenced
        // below without a test.
        const std::string authorization = header_value(head, "Proxy-Authorization");
        const std::string scheme = scheme_of(authorization);
        const auto& schemes = options.schemes;
        const std::string& credentials = *options.credentials;
        if (scheme == "NTLM") {
            const std::string message = ntlm_message(authorization);
            // Only the user name is compared: credentials of "ann:pw" accept a type-3 message that
            // names "ann".
            return asks_for(Scheme::Ntlm) && ntlm_type(message) == 3 && ntlm_user(message) == credentials.substr(0, credentials.find(':'));
        }
        if (scheme == "Basic") {
            // The expected header is built from the configured credentials and compared whole, so
            // nothing the client sent has to be decoded.
            return std::find(schemes.begin(), schemes.end(), Scheme::Basic) != schemes.end() &&
                   authorization == "Basic " + base64(credentials);
        }
        if (scheme != "Digest" || std::find(schemes.begin(), schemes.end(), Scheme::Digest) == schemes.end()) return false;
        auto p = digest_parameters(std::string_view(authorization).substr(scheme.size()));
        const std::size_t colon = credentials.find(':');
        const std::string user = credentials.substr(0, colon);
        {
            std::lock_guard lock(mutex);
            // The nonce must come from a challenge of this proxy. The set is shared by all
            // connections because, when a 407 closes its connection, the response to the challenge
            // arrives on a new one.
            if (nonces.count(p["nonce"]) == 0) return false;
        }
        // A request passed on names its path alone (libcurl's uri for an absolute target).
        const std::size_t path = method == "CONNECT" ? std::string_view::npos : target.find('/', target.find("://") + 3);
        const bool names_target = p["uri"] == target || (path != std::string_view::npos && p["uri"] == target.substr(path));
        if (p["username"] != user || p["realm"] != kRealm || !names_target || p["qop"] != "auth") return false;
        // The password is everything after the first colon, so "ann:a:b" means the password "a:b".
        // The hash of the request below uses the uri the client sent, not the target, because the
        // client hashed whichever of the two forms it chose.
        const std::string ha1 = md5_hex(user + ":" + std::string(kRealm) + ":" + credentials.substr(colon + 1));
        const std::string ha2 = md5_hex(std::string(method) + ":" + p["uri"]);
        return p["response"] == md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    }

    // A challenge of each scheme asked for, a fresh nonce for Digest.
    std::string challenges() {
        std::string out;
        for (const Scheme scheme : options.schemes) {
            if (scheme == Scheme::Basic) {
                out += "Proxy-Authenticate: Basic realm=\"" + std::string(kRealm) + "\"\r\n";
                continue;
            }
            if (scheme == Scheme::Ntlm) {
                out += "Proxy-Authenticate: NTLM\r\n";
                continue;
            }
            const std::string nonce = random_hex();
            {
                std::lock_guard lock(mutex);
                // Stored before the challenge is returned, so the nonce is known by the time a
                // client can answer it.
                nonces.insert(nonce);
            }
            out += "Proxy-Authenticate: Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" + nonce +
                   "\", qop=\"auth\", algorithm=MD5\r\n";
        }
        return out;
    }

    // The whole life of one connection, on its own thread. Each pass of the loop handles one
    // request: a 407 that keeps the connection goes round again, and every other outcome closes
    // the client, a tunnel doing so when it ends.
    void serve(int fd) {
        // A write to a client that has gone raises SIGPIPE in the writing thread (TLS writes
        // without MSG_NOSIGNAL): held here, the write fails instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        Downstream client{fd};
        // A failed handshake leaves no line in the request log, as no request was ever read.
        if (tls != nullptr && !accept_tls(client)) return client.close();
        std::string early;  // bytes the client sent after its head, before the tunnel
        for (;;) {
            const std::string head = read_head(client, early);
            if (head.empty()) return client.close();
            const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
            const std::size_t space = line.find(' ');
            const std::string_view method = line.substr(0, space);
            const std::string_view target = line.substr(space + 1, line.rfind(' ') - space - 1);
            const std::string scheme = scheme_of(header_value(head, "Proxy-Authorization"));
            const std::string request = std::string(method) + " " + std::string(target);
            auto answered = [&](int status) { return request + " " + std::to_string(status) + (scheme.empty() ? "" : " " + scheme); };
            // The line is recorded before the answer is sent, so a test whose client has seen the
            // answer finds the request in the log. The other branches below keep the same order.
            auto refuse = [&](int status, std::string_view extra_header = {}) {
                record(answered(status));
                client.send(refusal(status, phrase_of(status), extra_header));
                client.close();
            };
            if (method != "CONNECT" && !options.quote_plain_requests) return refuse(501);
            // The body of a plain request is read first: a connection closed on unread bytes is
            // reset, and the client may lose the answer.
            if (method != "CONNECT") skip_body(client, early, header_value(head, "Content-Length"));
            if (const std::string authorization = header_value(head, "Proxy-Authorization"); !authorization.empty()) {
                std::lock_guard lock(mutex);
                authorizations.push_back(authorization);
            }
            // A type-1 message proves nothing yet: it is answered with a challenge, and the type-3
            // message that follows is judged by authorised in the next pass. NTLM ties its
            // handshake to one connection, so this one is kept whatever keep_open_after_407 says.
            if (options.credentials && scheme == "NTLM" && asks_for(Scheme::Ntlm) &&
                ntlm_type(ntlm_message(header_value(head, "Proxy-Authorization"))) == 1) {
                // The handshake goes on on this connection.
                record(answered(407));
                if (!client.send(refusal(407, phrase_of(407), "Proxy-Authenticate: NTLM " + ntlm_challenge() + "\r\n", true))) {
                    return client.close();
                }
                continue;
            }
            // Without configured credentials the check is skipped. It comes before the fixed
            // refusal and before the upstream connection, so a client lacking credentials gets a
            // 407 whatever else is configured.
            if (options.credentials && !authorised(head, method, target)) {
                if (!options.keep_open_after_407) return refuse(407, challenges());
                record(answered(407));
                if (!client.send(refusal(407, phrase_of(407), challenges(), true))) return client.close();
                continue;
            }
            // Reached only with quote_plain_requests set, as other plain requests were answered
            // 501 above.
            if (method != "CONNECT") {
                record(answered(502));
                client.send(refusal(502, phrase_of(502), {}, false, quoted_head(head, options.quote)));
                return client.close();
            }
            if (options.refuse_with != 0) return refuse(options.refuse_with);
            // The target is connected before the client hears anything, so a 200 means the
            // upstream socket is open and an unreachable target can still be answered 502.
            int upstream = connect_to(target);
            if (upstream < 0) return refuse(502);
            record(answered(200));
            return tunnel(client, upstream, early);
        }
    }

    void tunnel(Downstream& client, int upstream, const std::string& early) {
        std::list<OpenTunnel>::iterator tunnel;
        {
            std::lock_guard lock(mutex);
            // Counted before the 200 goes out, so a client that has its tunnel is already in
            // tunnel_count. The new count doubles as the id: the first tunnel is 1, and no id is
            // used twice.
            ++tunnels;
            tunnel = open.insert(open.end(), OpenTunnel{tunnels, client.fd, upstream});
        }
        // Bytes the client sent right behind its CONNECT were read along with the head. They must
        // reach the upstream before anything the relay reads, or the stream would be out of order.
        if (client.send("HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, early)) relay(*tunnel, client);
        {
            std::lock_guard lock(mutex);
            // Removing the entry and closing the sockets happen under one lock. close_tunnels
            // shuts down listed descriptors under the same mutex, so it cannot touch a number that
            // was closed here and given to another connection. It also means that a waiter who
            // finds the entry gone finds the sockets closed.
            open.erase(tunnel);
            close_fd(upstream);
            client.close();
        }
        tunnel_ended.notify_all();
    }

    // Passes bytes both ways until either end closes, the proxy stops or close_tunnels ends
    // the tunnel.
    void relay(const OpenTunnel& tunnel, const Downstream& client) {
        std::array<char, 16 * 1024> buffer{};
        // A hang-up or an error counts as readable too, so that the following read reports the end
        // and the relay returns.
        constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
        for (;;) {
            std::array<pollfd, 3> fds{};
            fds[0] = {tunnel.client, POLLIN, 0};
            fds[1] = {tunnel.upstream, POLLIN, 0};
            // Decrypted bytes are waiting, so the poll is skipped and its result is written by
            // hand: the client is readable, the upstream is left for a later round.
            if (client.pending()) {
                fds[1].revents = 0;
                fds[0].revents = POLLIN;
            } else if (!wait(fds, 2, -1)) {
                return;
            }
            // Asked each time the client has something, before any of it is forwarded. Until then
            // a marked tunnel goes on passing upstream bytes to the client.
            if ((fds[0].revents & kReadable) != 0 && closes_at_next_bytes(tunnel)) {
                // What the client sent goes nowhere.
                if (client.receive(buffer.data(), buffer.size()) <= 0) return;
                std::lock_guard lock(mutex);
                // Counted only when the client really sent bytes. A client that closed first ended
                // the tunnel itself and returned above.
                ++closed;
                return;
            }
            if ((fds[0].revents & kReadable) != 0) {
                const ssize_t n = client.receive(buffer.data(), buffer.size());
                if (n <= 0 || !send_all(tunnel.upstream, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
            }
            if ((fds[1].revents & kReadable) != 0) {
                const ssize_t n = ::recv(tunnel.upstream, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !client.send(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
            }
        }
    }

    // The mark is set by the thread that calls close_tunnels while the relay runs, hence the lock
    // for a single flag.
    bool closes_at_next_bytes(const OpenTunnel& tunnel) const {
        std::lock_guard lock(mutex);
        return tunnel.close_at_next_bytes;
    }
};

ConnectProxy::ConnectProxy() : ConnectProxy(Options{}) {}

ConnectProxy::Options ConnectProxy::quoting(std::string credentials) {
    Options options;
    options.credentials = std::move(credentials);
    options.quote_plain_requests = true;
    return options;
}

ConnectProxy::ConnectProxy(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (const auto& tls = state_->options.tls) {
        state_->tls = SSL_CTX_new(TLS_server_method());
        // The memory BIOs read the PEM text in place, without a copy. It belongs to the stored
        // options, which outlive both BIOs.
        BIO* certificate = BIO_new_mem_buf(tls->certificate_pem.data(), static_cast<int>(tls->certificate_pem.size()));
        BIO* key = BIO_new_mem_buf(tls->private_key_pem.data(), static_cast<int>(tls->private_key_pem.size()));
        X509* cert = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        // The context takes its own references to the certificate and the key, so the local ones
        // are released below whether loading worked or not. The free functions accept null, which
        // a failed parse leaves behind.
        const bool loaded = state_->tls != nullptr && cert != nullptr && pkey != nullptr &&
                            SSL_CTX_use_certificate(state_->tls, cert) == 1 && SSL_CTX_use_PrivateKey(state_->tls, pkey) == 1;
        X509_free(cert);
        EVP_PKEY_free(pkey);
        BIO_free(certificate);
        BIO_free(key);
        if (!loaded) throw std::runtime_error("the test proxy cannot load its certificate");
    }
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    state_->stop = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and several proxies can run side by
    // side; port() asks for it afterwards.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (state_->listener < 0 || state_->stop < 0 ||
        ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(state_->listener, 128) != 0) {
        throw std::runtime_error("the test proxy cannot listen");
    }
    // Started last, since the thread reads the state without a lock from its first step. It holds
    // a plain pointer, which stays valid because the destructor joins every thread before the
    // state goes.
    state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    // Nothing reads the eventfd back, so it stays readable after this one write and ends each
    // thread's current wait as well as any later one.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->stop, &one, sizeof one);
    state_->acceptor.join();
    // The acceptor has ended: no connection thread is added any more.
    for (auto& connection : state_->connections) connection.join();
    // The descriptors and the TLS context go only after the joins, because connection threads poll
    // the stop descriptor and hold sessions made from the context until they end.
    close_fd(state_->listener);
    close_fd(state_->stop);
    if (state_->tls != nullptr) SSL_CTX_free(state_->tls);
}

std::uint16_t ConnectProxy::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string ConnectProxy::url(const std::string& userinfo) const {
    return (state_->tls != nullptr ? "https://" : "http://") + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" +
           std::to_string(port());
}

// Returns a copy made under the lock, a snapshot that stays as it is while connections go on
// recording.
std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<std::string> ConnectProxy::authorizations() const {
    std::lock_guard lock(state_->mutex);
    return state_->authorizations;
}

std::size_t ConnectProxy::tunnel_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->tunnels;
}

void ConnectProxy::close_tunnels(Close when) {
    std::unique_lock lock(state_->mutex);
    // The wait below is for these ids alone, so a tunnel opened in the meantime does not prolong
    // it. When tunnels are only marked, the list stays empty and the call returns without waiting.
    std::vector<std::size_t> shut;
    for (auto& tunnel : state_->open) {
        if (when == Close::AtTheClientsNextBytes) {
            tunnel.close_at_next_bytes = true;
            continue;
        }
        // The relay sees both ends end, and closes them.
        ::shutdown(tunnel.client, SHUT_RDWR);
        ::shutdown(tunnel.upstream, SHUT_RDWR);
        // The sockets above are shut down, not closed, because the relay thread owns them and may
        // be polling them; the shutdown wakes it.
        shut.push_back(tunnel.id);
        ++state_->closed;
    }
    // Waiting releases the mutex, which the ending tunnels need in order to remove their entries.
    // If some have not ended within the patience, the call returns all the same, without an error.
    state_->tunnel_ended.wait_for(lock, kClosePatience, [&] {
        return std::none_of(state_->open.begin(), state_->open.end(), [&](const OpenTunnel& t) {
            return std::find(shut.begin(), shut.end(), t.id) != shut.end();
        });
    });
}

std::size_t ConnectProxy::closed_tunnels() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

ScopedProxyVariables::ScopedProxyVariables(const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> names = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    // A name must be listed once only. A second entry would be saved after the first had cleared
    // the variable, and the destructor would then unset it instead of restoring it.
    for (const auto& variable : variables) {
        if (std::find(names.begin(), names.end(), variable.first) == names.end()) names.push_back(variable.first);
    }
    for (const std::string& name : names) {
        const char* value = std::getenv(name.c_str());
        // An unset variable is saved as nullopt, apart from one set to an empty string, so each
        // state can be restored as it was.
        before_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name.c_str());
    }
    // Runs after everything has been saved and cleared, so the values given here survive. If a
    // name is given twice, the later value stands.
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedProxyVariables::~ScopedProxyVariables() {
    // Covers the variables given and the standard proxy names, and overwrites whatever was put
    // into them during the scope.
    for (const auto& [name, value] : before_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

}  // namespace kelo::fakes
