// A start whose peer leaves it waiting at one step of the way up: the connect time-out ends it,
// naming the step, and a stop ends it at once; either way nothing of it is left waiting, and a
// look-up it gave up on holds up no later start. A name written with its trailing dot.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "fakes/full_backlog.hpp"
#include "fakes/http_server.hpp"
#include "stand_in_resolver.hpp"
#include "voice_fixture.hpp"
#include "voice_stt/name_look_up.hpp"
#include "voice_stt/opening_stop.hpp"
#include "voice_stt/websocket_client.hpp"
#include "voice_stt/websocket_url.hpp"

namespace kelo::voice_stt::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHangingHost = "a.hanging.test";

// A peer that keeps a start waiting at one step.
class StuckPeer {
public:
    virtual ~StuckPeer() = default;
    virtual std::string host() const = 0;  // the listen host setting that reaches it
    virtual bool start_is_waiting() const = 0;
    virtual bool connection_gone() = 0;  // the start has let its connection go
};

class NeverAccepting : public StuckPeer {
public:
    std::string host() const override { return listener_.host_and_port(); }
    bool start_is_waiting() const override { return listener_.wait_for_waiting_connect(); }
    bool connection_gone() override { return listener_.wait_until_no_connect_waits(); }

private:
    fakes::FullBacklogListener listener_;
};

class NeverAnsweringTls : public StuckPeer {
public:
    NeverAnsweringTls() { service_.set_behaviour(fakes::FakeSpeechService::Behaviour::never_answering_tls()); }
    std::string host() const override { return service_.host_and_port(); }
    bool start_is_waiting() const override { return service_.wait_for_unanswered_hello(0); }
    bool connection_gone() override { return service_.wait_until_ended(0); }

private:
    fakes::FakeSpeechService service_{loopback_certificate()};
};

class HoldingUpgrade : public StuckPeer {
public:
    HoldingUpgrade() { service_.set_behaviour(fakes::FakeSpeechService::Behaviour::holding_upgrade()); }
    std::string host() const override { return service_.host_and_port(); }
    bool start_is_waiting() const override { return service_.wait_for_connections(1); }
    // A held upgrade reads nothing: once answered, it finds the connection closed.
    bool connection_gone() override {
        service_.release_upgrade(0);
        return service_.wait_until_ended(0);
    }

private:
    fakes::FakeSpeechService service_{loopback_certificate()};
};

// A name whose look-up never ends while the start waits. Its answer comes once the start has let
// it go, and nothing reads it.
class HangingLookUp : public StuckPeer {
public:
    std::string host() const override { return std::string(kHangingHost) + ":443"; }
    bool start_is_waiting() const override { return resolver_.wait_for_hanging(3); }
    bool connection_gone() override {
        resolver_.release();
        return StandInResolver::all_ended();
    }

private:
    StandInResolver resolver_;
};

struct Row {
    const char* name;
    std::function<std::unique_ptr<StuckPeer>()> make;
    std::string step;
    std::string tried = {};  // what the bound's text says of the addresses tried
};

const Row kRows[] = {
    {"hanging_look_up", [] { return std::make_unique<HangingLookUp>(); }, "the name look-up"},
    {"never_accepting", [] { return std::make_unique<NeverAccepting>(); }, "the connection",
     " (addresses tried: 127.0.0.1)"},
    {"never_answering_tls", [] { return std::make_unique<NeverAnsweringTls>(); }, "the TLS handshake"},
    {"holding_upgrade", [] { return std::make_unique<HoldingUpgrade>(); }, "the WebSocket upgrade"},
};

class StuckStart : public ResolverFixture {
protected:

    // Starts against `peer` and returns once the start waits there, its bound's timer on the
    // clock (a timer that began to sleep after the clock moved on would measure from then).
    std::future<framework::ReplyValue> start_stuck_at(StuckPeer& peer) {
        point_at(peer.host());
        auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
        EXPECT_TRUE(peer.start_is_waiting());
        EXPECT_TRUE(sleepers_come_to(1));
        return reply;
    }

    // The start has failed with `error` and left nothing behind.
    void expect_ended(std::future<framework::ReplyValue>& reply, StuckPeer& peer, const std::string& error) {
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(error_of(reply.get()), error);
        EXPECT_TRUE(peer.connection_gone());
        EXPECT_TRUE(no_sleepers());
        EXPECT_EQ(send_pcm({1}), "Voice STT session not started");
    }
};

TEST_F(StuckStart, TheBoundEndsTheStartAndNamesTheStepThatGotNoAnswer) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        auto peer = row.make();
        auto reply = start_stuck_at(*peer);
        clock_->advance(kSmallBound - 1ms);
        EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
        clock_->advance(1ms);
        expect_ended(reply, *peer, "Deepgram connection failed: " + row.step + " got no answer within 2 s" + row.tried);
    }
    EXPECT_TRUE(no_more_events());  // no "open"
}

TEST_F(StuckStart, AStopEndsAStartAtOnceWhateverStepItWaitsFor) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        auto peer = row.make();
        auto reply = start_stuck_at(*peer);
        EXPECT_EQ(stop(), "");
        expect_ended(reply, *peer, "Deepgram connection failed: the start was stopped");
    }
    EXPECT_TRUE(no_more_events());
    // The next start is not held up by any of them.
    point_at(service_.host_and_port());
    start_session(0);
}

TEST_F(StuckStart, ALookUpGivenUpOnHoldsUpNoLaterStart) {
    StandInResolver resolver;
    point_at(std::string(kHangingHost) + ":443");
    auto stopped = start_async();
    ASSERT_TRUE(resolver.wait_for_hanging(3));
    EXPECT_EQ(stop(), "");
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(stopped.get()), "Deepgram connection failed: the start was stopped");

    point_at("b.hanging.test:443");
    auto timed_out = start_async();
    ASSERT_TRUE(resolver.wait_for_hanging(6));
    ASSERT_TRUE(sleepers_come_to(1));
    clock_->advance(kSmallBound);
    ASSERT_EQ(timed_out.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(timed_out.get()), "Deepgram connection failed: the name look-up got no answer within 2 s");

    // The six are still inside getaddrinfo when a start on a name that answers opens.
    EXPECT_EQ(name_look_ups_running(), 6u);
    point_at(service_.host_and_port());
    start_session(0);
    // Their answers come with nobody waiting for them.
    resolver.release();
    EXPECT_TRUE(StandInResolver::all_ended());
    EXPECT_EQ(service_.connection_count(), 1u);
}

// A stopped opening lets go at once of everything it holds, its look-up still inside
// getaddrinfo: here the stop that its request carried.
TEST_F(StuckStart, AStoppedOpeningLetsItsRequestGoWhileItsLookUpWaits) {
    StandInResolver resolver;
    auto url = parse_websocket_url("wss://" + std::string(kHangingHost) + "/v1/listen");
    ASSERT_TRUE(url);
    auto stop = std::make_shared<OpeningStop>();
    std::promise<std::string> failed;
    rt_.spawn([request = OpeningRequest{.url = *url, .authorization = "Token x", .stop = stop},
               &failed]() mutable -> runtime::Task<void> {
        TlsTrust trust;  // named: g++ 12 destroys an aggregate temporary beside a co_await twice
        auto opened = co_await connect_websocket(std::move(request), std::move(trust));
        failed.set_value(opened ? "" : opened.error());
    });
    ASSERT_TRUE(resolver.wait_for_hanging(3));
    stop->stop();
    auto error = failed.get_future();
    ASSERT_EQ(error.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error.get(), kOpeningStoppedText);

    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (stop.use_count() != 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stop.use_count(), 1);
    EXPECT_EQ(name_look_ups_running(), 3u);
}

// A start on a name nothing is asking takes three places; an IPv6 look-up left behind by a start
// that opened on IPv4 keeps its place until it ends, and so does the look-up across families
// that waits for it.
TEST_F(StuckStart, WithEveryLookUpPlaceHeldAStartOnANewNameFailsAtOnceUntilOneIsFree) {
    StandInResolver resolver;
    // Starts on hanging names of their own, each stopped once its look-ups are under way.
    std::size_t names = 0;
    auto leave_hanging = [&](std::size_t starts) {
        for (std::size_t i = 0; i < starts; ++i) {
            point_at(std::to_string(names++) + ".hanging.test:443");
            auto reply = start_async();
            ASSERT_TRUE(resolver.wait_for_hanging(resolver.hanging() + 3));
            EXPECT_EQ(stop(), "");
            ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        }
    };
    leave_hanging(kMaxNameLookUps / 3);
    point_at("next.hanging.test:443");
    EXPECT_EQ(start(), "Deepgram connection failed: the name look-up of next.hanging.test cannot begin: 12 earlier "
                       "look-ups are still waiting for the system's resolver");
    EXPECT_TRUE(no_sleepers());
    resolver.release();
    ASSERT_TRUE(StandInResolver::all_ended());

    // A start that opened on IPv4 leaves its IPv6 look-up waiting, and the one across families.
    resolver.answer("localhost", AF_INET6, {.error = EAI_AGAIN, .held = true});
    point_at(service_.host_and_port());
    const std::size_t held = resolver.hanging();
    auto opened = start_async();
    ASSERT_TRUE(resolver.wait_for_hanging(held + 2));
    ASSERT_TRUE(sleepers_come_to(2));  // the bound's, and the IPv4 answer's wait for the others
    clock_->advance(kResolutionDelay);
    ASSERT_EQ(opened.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(opened.get()), "");
    EXPECT_EQ(next_event(), kOpenEvent);
    leave_hanging(kMaxNameLookUps / 3 - 1);
    EXPECT_EQ(name_look_ups_running(), kMaxNameLookUps - 1);
    point_at("next.hanging.test:443");
    EXPECT_EQ(start(), "Deepgram connection failed: the name look-up of next.hanging.test cannot begin: 11 earlier "
                       "look-ups are still waiting for the system's resolver");

    resolver.release();
    ASSERT_TRUE(StandInResolver::all_ended());
    resolver.answer("localhost", AF_INET6, {.error = EAI_NONAME});
    point_at(service_.host_and_port());
    EXPECT_EQ(next_event(), kClosedEvent);  // the opened session, stopped by the next start
    start_session(1);
}

// The resolver's failures read as they always have; where the two families fail apart, the one
// that got no answer is named rather than "no such name".
TEST_F(StuckStart, AFailedLookUpSaysWhatTheResolverAnswered) {
    StandInResolver resolver;
    const struct {
        const char* host;
        int ipv6_error;
        int ipv4_error;
        std::string text;
    } cases[] = {
        {"unknown.test", EAI_NONAME, EAI_NONAME, "Host not found (authoritative)"},
        {"flaky.test", EAI_AGAIN, EAI_AGAIN, "Host not found (non-authoritative), try again later"},
        {"ipv4-lost.test", EAI_NONAME, EAI_AGAIN, "Host not found (non-authoritative), try again later"},
        {"ipv6-lost.test", EAI_AGAIN, EAI_NONAME, "Host not found (non-authoritative), try again later"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.host);
        resolver.answer(row.host, AF_INET6, {.error = row.ipv6_error});
        resolver.answer(row.host, AF_INET, {.error = row.ipv4_error});
        point_at(row.host);
        EXPECT_EQ(start(), "Deepgram connection failed: cannot resolve " + std::string(row.host) + ": " + row.text);
    }
}

// A listen host written fully qualified, with its trailing dot: looked up as written, sent in SNI
// and checked against the certificate without the dot, in the Host header as written (as curl
// sends it; a server that chooses its site by name, such as nginx, drops the dot itself), and
// named as written in the errors.
TEST_F(StuckStart, AHostWithItsTrailingDotIsLookedUpSoAndCheckedWithoutIt) {
    StandInResolver resolver;
    const auto named = fakes::make_self_signed_certificate("DNS:d0.speech.test");
    const auto elsewhere = fakes::make_self_signed_certificate("DNS:elsewhere.speech.test");
    const struct {
        const char* name;
        const fakes::TlsCertificate& certificate;
        std::string error;
    } cases[] = {
        {"matching", named, ""},
        {"other_name", elsewhere,
         "Deepgram connection failed: TLS handshake with d0.speech.test. failed: certificate verify failed (SSL "
         "routines) (hostname mismatch)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fakes::FakeSpeechService service(row.certificate);
        fakes::TempFile trusted("kelo-d0-ca", row.certificate.certificate_pem);
        resolver.answer("d0.speech.test.", AF_INET, {.addresses = {{"127.0.0.1", service.port()}}});
        resolver.answer("d0.speech.test.", AF_INET6, {.error = EAI_NONAME});
        config::DeploymentSettings settings = config::deployment();
        settings.deepgram_listen_host = "d0.speech.test.:" + std::to_string(service.port());
        settings.deepgram_ca_file = trusted.path();
        config::set_deployment_for_testing(settings);
        EXPECT_EQ(start(), row.error);
        if (!row.error.empty()) continue;
        EXPECT_EQ(next_event(), kOpenEvent);
        const fakes::SpeechConnection connection = service.connection(0);
        EXPECT_EQ(connection.server_name, "d0.speech.test");
        EXPECT_EQ(connection.header("Host"), "d0.speech.test.:" + std::to_string(service.port()));
        EXPECT_EQ(stop(), "");
        EXPECT_EQ(next_event(), kClosedEvent);
    }
}

class DefaultBound : public StuckStart {
protected:
    DefaultBound() { state_ = std::make_shared<VoiceSttState>(); }
};

TEST_F(DefaultBound, IsFifteenSeconds) {
    NeverAnsweringTls peer;
    auto reply = start_stuck_at(peer);
    clock_->advance(15s - 1ms);
    EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
    clock_->advance(1ms);
    expect_ended(reply, peer, "Deepgram connection failed: the TLS handshake got no answer within 15 s");
}

}  // namespace
}  // namespace kelo::voice_stt::testing
