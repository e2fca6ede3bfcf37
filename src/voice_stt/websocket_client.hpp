// The WebSocket client of the speech service: TLS only (the system's certificate store plus
// optional extra certificates, host name verification, SNI), split into a sending
// half and a receiving half that two tasks may use at the same time. Beast and OpenSSL stay in
// websocket_client.cpp and websocket_opening.cpp; this interface is all the rest of the program
// sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "voice_stt/opening_stop.hpp"
#include "voice_stt/websocket_url.hpp"

namespace kelo::voice_stt {

struct WebSocketConnection;  // websocket_connection.hpp

// The longest wait for each step of ending a connection: the service's close after the
// close-stream message, its close frame after ours, and the TLS close (its close_notify and the
// end of TCP) after the WebSocket stream is over.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The longest the way up to an open stream may take, all of it together: the name look-up, TCP,
// TLS and the WebSocket upgrade. A link that works opens in well under a second; this leaves room
// for a practice network that loses packets (TCP sends its SYN again after 1, 3 and 7 s, a
// resolver asks again after 5 s) and is still a wait a clinician sits through before dictating.
inline constexpr std::chrono::seconds kConnectTimeout{15};
// While no connection attempt has connected, the next address is tried this long after the last
// attempt began (at once when one fails); the attempts go on side by side (RFC 8305, section 5).
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};
// The most addresses that the text of an opening whose connection got no answer in time names.
inline constexpr std::size_t kMaxAddressesNamed = 8;
// What an opening ended by its OpeningStop fails with.
inline constexpr std::string_view kOpeningStoppedText = "the start was stopped";
// The largest message the service may send; a longer one fails the connection.
inline constexpr std::size_t kMaxServiceMessageBytes = 16 * 1024 * 1024;

struct TlsTrust {
    // PEM certificates trusted besides the system's store: the text of the deployment's CA file,
    // as config::read_ca_file read it.
    std::optional<std::string> extra_certificates_pem;
    // Why that file was not read ("the CA file … was ignored: …"): a failed TLS handshake says it.
    std::string ignored_ca_file;
};

struct OpeningRequest {
    WebSocketUrl url;
    std::string authorization;  // the value of the "Authorization" header
    // The bound on the whole opening, from the call on the process clock.
    runtime::Duration connect_timeout = kConnectTimeout;
    // Ends the opening from outside; none: only the bound ends it.
    std::shared_ptr<OpeningStop> stop;
};

using SendResult = support::Result<void, std::string>;

class WebSocketSender {
public:
    explicit WebSocketSender(std::shared_ptr<WebSocketConnection> connection);

    // Each completes once the message has been written and flushed (or the write failed).
    // `text` must stay alive until then.
    runtime::Task<SendResult> send_text(std::string_view text);
    // The chunk becomes the message's payload: it is masked in the client's own buffer, never
    // copied anywhere else.
    runtime::Task<SendResult> send_binary(std::vector<std::uint8_t> bytes);
    // Returns once the peer has ended the stream (its close frame, or a failed read of the
    // receiving half), true, or at `deadline` on the process clock, false. Sends nothing.
    runtime::Task<bool> wait_for_service_close(runtime::SteadyTime deadline);
    // Puts a close frame on the wire, unless the stream is over already. Nothing is sent after
    // it, but the receiving half goes on delivering what the peer still sends, up to its close
    // frame; a peer that has not sent one within kCloseTimeout is left (the receiving half then
    // fails).
    runtime::Task<SendResult> close();

private:
    std::shared_ptr<WebSocketConnection> connection_;
};

struct Incoming {
    enum class Kind {
        Text,    // `text` holds the message
        Other,   // a binary message (pings are answered inside the client)
        Closed,  // the peer's close frame arrived
        Ended,   // the stream is over without a close frame or a failure of this read
        Failed,  // `text` holds the client's description of the failure
    };
    // Reported as soon as the stream is over: ending TLS and TCP goes on afterwards, on its own
    // and bounded by kCloseTimeout, and its outcome is not reported.
    Kind kind = Kind::Ended;
    std::string text;
};

class WebSocketReceiver {
public:
    explicit WebSocketReceiver(std::shared_ptr<WebSocketConnection> connection);
    // The next message; after Closed, Ended or Failed nothing more arrives.
    runtime::Task<Incoming> next();

private:
    std::shared_ptr<WebSocketConnection> connection_;
};

struct WebSocketHalves {
    WebSocketSender sender;
    WebSocketReceiver receiver;
};

// The name look-up, TCP to the URL's host and port, TLS, then the opening handshake (GET with
// Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version and Authorization). The
// error describes what failed (never the authorization value). When the request's
// connect_timeout runs out first, it names the step that was waiting ("the TLS handshake got no
// answer within 15 s"); when its stop comes first, it is kOpeningStoppedText. Either way the call
// returns at once and the opening is given up: TCP is closed and a look-up still running is
// left to end on its own thread, holding up no later one (name_look_up.hpp). The connection lives
// until both halves are gone.
runtime::Task<support::Result<WebSocketHalves, std::string>> connect_websocket(OpeningRequest request, TlsTrust trust);

}  // namespace kelo::voice_stt
