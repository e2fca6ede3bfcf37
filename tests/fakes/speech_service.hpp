// A fake streaming speech service: a TLS WebSocket server on loopback with a certificate made
// at test time. It records every opening request (target, headers, the SNI name) and every frame
// it receives (opcode, bytes, the time on runtime::clock()), and a test drives it: never answer
// TLS, refuse the upgrade, hold it, stop reading after it, send text, binary, ping and close
// frames, frames that break the protocol, or reset the connection; or never end a connection at
// all.
//
//   fakes::FakeSpeechService service(cert);
//   ... point the client at "wss://" + service.host_and_port() + "/v1/listen" ...
//   ASSERT_TRUE(service.wait_for_frames(0, 1));
//   service.send_text(0, R"({"is_final":true})");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/tls_certificate.hpp"
#include "runtime/clock.hpp"

namespace kelo::fakes {

struct SpeechFrame {
    enum class Opcode { Text, Binary, Close, Ping, Pong };
    Opcode opcode;
    std::string bytes;       // the payload; for a close frame its reason text
    std::uint16_t close_code = 0;  // for a close frame: its status code (0 when it has none)
    runtime::SteadyTime at;  // runtime::clock().now() when it had arrived
};

struct SpeechConnection {
    std::string target;                                        // as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as sent
    std::string server_name;                                   // the SNI name; empty without one
    bool upgraded = false;
    // What a service that does not answer TLS has read of the client's handshake.
    std::size_t unanswered_bytes = 0;
    std::vector<SpeechFrame> frames;
    bool ended = false;  // the connection is gone (closed, reset or failed)

    // The value of the first header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

class FakeSpeechService {
public:
    // How the service treats the connections it accepts from now on.
    struct Behaviour {
        // false: the service takes the TCP connection, reads what the client sends and answers
        // nothing, not even TLS, until the client closes it.
        bool answers_tls = true;
        int refuse_status = 0;         // non-zero: answer the upgrade with this HTTP status
        std::string refuse_reason;     // the refusal's reason phrase; empty: the status's own
        bool hold_upgrade = false;     // answer only after release_upgrade()
        bool read_after_upgrade = true;  // false: read nothing until resume_reading()
        // When a text message equal to `answer_to` (by default the close-stream message)
        // arrives, these texts are sent after `answer_delay` (real time), and then, with
        // `close_after_answers`, the service closes the connection: the real service's answer
        // to its close-stream message. It reads on meanwhile, so a close frame of the client's
        // that comes first ends the connection and what was still to be sent is dropped, as a
        // peer that has received a close frame may send no more data (RFC 6455, 5.5.1).
        std::string answer_to = R"({"type":"CloseStream"})";
        std::vector<std::string> answers;
        std::chrono::milliseconds answer_delay{0};
        bool close_after_answers = true;
        // Non-empty: the reply to the upgrade carries "Sec-WebSocket-Extensions" with this
        // value, whatever the client asked for.
        std::string claimed_extensions;
        // false: once the close handshake is done (whichever side began it), TLS is not shut
        // down: TCP is closed without a close_notify, as many servers do.
        bool close_notify = true;
        // false: the service never ends a connection: it answers no close frame, sends no
        // close_notify and never closes TCP; it only notices the client closing TCP.
        bool closes = true;

        static Behaviour never_answering_tls();
        static Behaviour refusing(int status, std::string reason = {});
        static Behaviour holding_upgrade();
        static Behaviour not_reading();
        static Behaviour answering(std::string to, std::vector<std::string> answers);
        // Answers the close-stream message with `answers` after `delay`, then closes.
        static Behaviour finishing_late(std::vector<std::string> answers, std::chrono::milliseconds delay);
        // Never closes a connection of its own accord, but answers a close frame.
        static Behaviour staying_open();
        static Behaviour claiming_extensions(std::string value);
        static Behaviour without_close_notify();
        static Behaviour never_closing();
    };

    // Frames a client must refuse, each written as raw bytes.
    enum class InvalidFrame {
        BadUtf8Text,     // a text frame whose payload is not UTF-8
        Masked,          // a masked frame (only a client masks)
        ReservedBit,     // a text frame with RSV1 set, no extension having been agreed
        ReservedOpcode,  // a frame with the reserved data opcode 0x3
        Oversized,       // the header of a binary frame announcing `oversized_length` bytes
    };

    // Listens on `address`, a loopback address of either family.
    explicit FakeSpeechService(const TlsCertificate& certificate, std::string_view address = "127.0.0.1");
    ~FakeSpeechService();  // stops serving; open connections are dropped
    FakeSpeechService(const FakeSpeechService&) = delete;
    FakeSpeechService& operator=(const FakeSpeechService&) = delete;

    std::uint16_t port() const;
    // "localhost:<port>", the form the listen-endpoint settings take.
    std::string host_and_port() const;

    void set_behaviour(Behaviour behaviour);

    // Connections whose opening request has been read.
    std::size_t connection_count() const;
    SpeechConnection connection(std::size_t index) const;

    // Each waits (real time) up to the patience and says whether the condition came true.
    bool wait_for_connections(std::size_t n) const;
    // Until a service that does not answer TLS has read the first bytes of the client's
    // handshake on connection `index` (counting every connection accepted).
    bool wait_for_unanswered_hello(std::size_t index) const;
    bool wait_for_upgrade(std::size_t index) const;
    bool wait_for_frames(std::size_t index, std::size_t n) const;
    bool wait_until_ended(std::size_t index) const;

    void send_text(std::size_t index, std::string text);
    void send_binary(std::size_t index, std::string bytes);
    void send_ping(std::size_t index, std::string payload);
    void send_close(std::size_t index);
    void send_invalid_frame(std::size_t index, InvalidFrame kind, std::uint64_t oversized_length = std::uint64_t{1} << 32);
    // Aborts the TCP connection (the peer sees a reset).
    void reset(std::size_t index);
    void resume_reading(std::size_t index);
    void release_upgrade(std::size_t index);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kelo::fakes
