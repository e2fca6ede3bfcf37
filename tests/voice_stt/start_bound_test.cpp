// A start whose peer leaves it waiting at one step of the way up: the connect time-out ends it,
// naming the step, and a stop ends it at once; either way nothing of it is left waiting, and a
// look-up it gave up on holds up no later start. A name whose IPv6 and IPv4 look-ups answer
// apart, or one of them never: the start opens with the one that answers. A name written with its
// trailing dot.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "fakes/full_backlog.hpp"
#include "fakes/http_server.hpp"
#include "voice_fixture.hpp"
#include "voice_stt/name_look_up.hpp"
#include "voice_stt/opening_stop.hpp"
#include "voice_stt/websocket_client.hpp"
#include "voice_stt/websocket_url.hpp"

namespace kelo::voice_stt::testing {
namespace {

using namespace std::chrono_literals;

// Small, so that the texts show the state's own bound is the one in force.
constexpr auto kSmallBound = 2s;

// Stands in for getaddrinfo while it lives. A name given an answer for a family (AF_UNSPEC: for
// both) gets it: a failure, or one address of the test's; a held one first waits until released,
// as a look-up whose resolver gets no answer. A look-up of kHangingHost is held and then fails as
// that one would. Every other name is the system's.
class StandInResolver {
public:
    static constexpr const char* kHangingHost = "hanging.test";

    struct Answer {
        int error = 0;
        std::string address = {};  // when error is 0: the one address, numeric
        std::uint16_t port = 0;
        bool held = false;
    };

    StandInResolver() {
        answer(kHangingHost, AF_UNSPEC, {.error = EAI_AGAIN, .held = true});
        set_get_addr_info_for_testing([gate = gate_](const char* host, const char* service,
                                                     const addrinfo* hints, addrinfo** result) {
            std::unique_lock lock(gate->mutex);
            auto found = gate->answers.find({host, hints->ai_family});
            if (found == gate->answers.end()) found = gate->answers.find({host, AF_UNSPEC});
            if (found == gate->answers.end()) {
                lock.unlock();
                return ::getaddrinfo(host, service, hints, result);
            }
            const Answer answer = found->second;
            if (answer.held) {
                ++gate->hanging;
                gate->changed.notify_all();
                const std::size_t releases = gate->releases;
                gate->changed.wait(lock, [&] { return gate->releases != releases; });
            }
            if (answer.error != 0) return answer.error;
            lock.unlock();
            addrinfo numeric = *hints;
            numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            return ::getaddrinfo(answer.address.c_str(), std::to_string(answer.port).c_str(), &numeric, result);
        });
    }
    ~StandInResolver() {
        release();
        EXPECT_TRUE(all_ended());
        set_get_addr_info_for_testing({});
    }
    StandInResolver(const StandInResolver&) = delete;
    StandInResolver& operator=(const StandInResolver&) = delete;

    void answer(const std::string& host, int family, Answer answer) {
        std::lock_guard lock(gate_->mutex);
        gate_->answers[{host, family}] = std::move(answer);
    }
    // `count` held look-ups have begun, all told (a start looks up IPv6 and IPv4 apart).
    bool wait_for_hanging(std::size_t count) const {
        std::unique_lock lock(gate_->mutex);
        return gate_->changed.wait_for(lock, kPatience, [&] { return gate_->hanging >= count; });
    }
    // Lets every held look-up under way answer.
    void release() {
        std::lock_guard lock(gate_->mutex);
        ++gate_->releases;
        gate_->changed.notify_all();
    }
    // Every look-up's thread has ended.
    static bool all_ended() {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (name_look_ups_running() != 0) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::pair<std::string, int>, Answer> answers;
        std::size_t hanging = 0;
        std::size_t releases = 0;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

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
    std::string host() const override { return std::string(StandInResolver::kHangingHost) + ":443"; }
    bool start_is_waiting() const override { return resolver_.wait_for_hanging(2); }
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
};

const Row kRows[] = {
    {"hanging_look_up", [] { return std::make_unique<HangingLookUp>(); }, "the name look-up"},
    {"never_accepting", [] { return std::make_unique<NeverAccepting>(); }, "the connection"},
    {"never_answering_tls", [] { return std::make_unique<NeverAnsweringTls>(); }, "the TLS handshake"},
    {"holding_upgrade", [] { return std::make_unique<HoldingUpgrade>(); }, "the WebSocket upgrade"},
};

class StuckStart : public VoiceFixture {
protected:
    StuckStart() { state_ = std::make_shared<VoiceSttState>(kSmallBound); }

    void point_at(const std::string& host) {
        config::DeploymentSettings settings = config::deployment();
        settings.deepgram_listen_host = host;
        config::set_deployment_for_testing(settings);
    }

    // Starts against `peer` and returns once the start waits there, its bound's timer on the
    // clock (a timer that began to sleep after the clock moved on would measure from then).
    std::future<framework::ReplyValue> start_stuck_at(StuckPeer& peer) {
        point_at(peer.host());
        auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
        EXPECT_TRUE(peer.start_is_waiting());
        EXPECT_TRUE(sleepers_come_to(1));
        return reply;
    }

    // `count` sleep on the clock, soon if not now.
    bool sleepers_come_to(std::size_t count) const {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (clock_->sleepers() != count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Nothing sleeps on the clock: the bound's timer is gone with the start.
    bool no_sleepers() const { return sleepers_come_to(0); }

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
        expect_ended(reply, *peer, "Deepgram connection failed: " + row.step + " got no answer within 2 s");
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
    point_at(std::string(StandInResolver::kHangingHost) + ":443");
    auto stopped = call_async("voice_stt_start", {{"query", "a=1"}});
    ASSERT_TRUE(resolver.wait_for_hanging(2));
    EXPECT_EQ(stop(), "");
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(stopped.get()), "Deepgram connection failed: the start was stopped");

    auto timed_out = call_async("voice_stt_start", {{"query", "a=1"}});
    ASSERT_TRUE(resolver.wait_for_hanging(4));
    ASSERT_TRUE(sleepers_come_to(1));
    clock_->advance(kSmallBound);
    ASSERT_EQ(timed_out.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(timed_out.get()), "Deepgram connection failed: the name look-up got no answer within 2 s");

    // The four are still inside getaddrinfo when a start on a name that answers opens.
    EXPECT_EQ(name_look_ups_running(), 4u);
    point_at(service_.host_and_port());
    start_session(0);
    EXPECT_EQ(name_look_ups_running(), 4u);
    // Their answers come with nobody waiting for them.
    resolver.release();
    EXPECT_TRUE(StandInResolver::all_ended());
    EXPECT_EQ(service_.connection_count(), 1u);
}

// A stopped opening lets go at once of everything it holds, its look-up still inside
// getaddrinfo: here the stop that its request carried.
TEST_F(StuckStart, AStoppedOpeningLetsItsRequestGoWhileItsLookUpWaits) {
    StandInResolver resolver;
    auto url = parse_websocket_url("wss://" + std::string(StandInResolver::kHangingHost) + "/v1/listen");
    ASSERT_TRUE(url);
    auto stop = std::make_shared<OpeningStop>();
    std::promise<std::string> failed;
    rt_.spawn([request = OpeningRequest{.url = *url, .authorization = "Token x", .stop = stop},
               &failed]() mutable -> runtime::Task<void> {
        TlsTrust trust;  // named: g++ 12 destroys an aggregate temporary beside a co_await twice
        auto opened = co_await connect_websocket(std::move(request), std::move(trust));
        failed.set_value(opened ? "" : opened.error());
    });
    ASSERT_TRUE(resolver.wait_for_hanging(2));
    stop->stop();
    auto error = failed.get_future();
    ASSERT_EQ(error.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error.get(), kOpeningStoppedText);

    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (stop.use_count() != 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stop.use_count(), 1);
    EXPECT_EQ(name_look_ups_running(), 2u);
}

// Each start takes two places, one for each family; an IPv6 look-up left behind by a start that
// opened on IPv4 keeps its place until it ends.
TEST_F(StuckStart, WithEveryLookUpPlaceHeldAStartFailsAtOnceUntilOneIsFree) {
    StandInResolver resolver;
    // Starts on the hanging name, each stopped once both its look-ups are under way.
    std::size_t held = 0;
    auto leave_hanging = [&](std::size_t starts) {
        point_at(std::string(StandInResolver::kHangingHost) + ":443");
        for (std::size_t i = 0; i < starts; ++i) {
            auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
            held += 2;
            ASSERT_TRUE(resolver.wait_for_hanging(held));
            EXPECT_EQ(stop(), "");
            ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        }
    };
    leave_hanging(kMaxNameLookUps / 2);
    EXPECT_EQ(start(), "Deepgram connection failed: the name look-up of hanging.test cannot begin: 8 earlier "
                       "look-ups are still waiting for the system's resolver");
    EXPECT_TRUE(no_sleepers());
    resolver.release();
    ASSERT_TRUE(StandInResolver::all_ended());

    // A start that opened on IPv4 leaves its IPv6 look-up waiting; with it, one place is free.
    resolver.answer("localhost", AF_INET6, {.error = EAI_AGAIN, .held = true});
    point_at(service_.host_and_port());
    auto opened = call_async("voice_stt_start", {{"query", "a=1"}});
    held += 1;
    ASSERT_TRUE(resolver.wait_for_hanging(held));
    ASSERT_TRUE(sleepers_come_to(2));  // the bound's, and the IPv4 answer's wait for IPv6
    clock_->advance(kResolutionDelay);
    ASSERT_EQ(opened.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(opened.get()), "");
    EXPECT_EQ(next_event(), kOpenEvent);
    leave_hanging(kMaxNameLookUps / 2 - 1);
    EXPECT_EQ(name_look_ups_running(), kMaxNameLookUps - 1);
    EXPECT_EQ(start(), "Deepgram connection failed: the name look-up of hanging.test cannot begin: 7 earlier "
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

// A name that answers for each family apart: the service on IPv6 at [::1] and on IPv4 at
// 127.0.0.1, each with a port of its own, so that the connection shows which answer was taken.
class TwoFamilies : public StuckStart {
protected:
    void SetUp() override {
        StuckStart::SetUp();
        point_at(std::string(kName) + ":443");
    }

    static constexpr const char* kName = "localhost";  // what the services' certificate names

    StandInResolver::Answer ipv6(bool held = false) const {
        return {.address = "::1", .port = ipv6_service_.port(), .held = held};
    }
    StandInResolver::Answer ipv4(bool held = false) const {
        return {.address = "127.0.0.1", .port = service_.port(), .held = held};
    }
    void answer(StandInResolver::Answer for_ipv6, StandInResolver::Answer for_ipv4) {
        resolver_.answer(kName, AF_INET6, std::move(for_ipv6));
        resolver_.answer(kName, AF_INET, std::move(for_ipv4));
    }

    // The start has opened, on `service` and not on the other.
    void expect_opened_on(std::future<framework::ReplyValue>& reply, const fakes::FakeSpeechService& service) {
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(error_of(reply.get()), "");
        EXPECT_EQ(next_event(), kOpenEvent);
        EXPECT_EQ(service.connection_count(), 1u);
        EXPECT_EQ(service_.connection_count() + ipv6_service_.connection_count(), 1u);
    }

    fakes::FakeSpeechService ipv6_service_{loopback_certificate(), "::1"};
    StandInResolver resolver_;
};

// A network that loses AAAA queries: the start opens on IPv4 once IPv6 has had its short wait,
// and the IPv6 look-up, still waiting, is left to end on its own.
TEST_F(TwoFamilies, AnIpv4AnswerOpensAfterTheResolutionDelayWhileIpv6GetsNone) {
    answer(ipv6(/*held=*/true), ipv4());
    auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
    ASSERT_TRUE(resolver_.wait_for_hanging(1));
    ASSERT_TRUE(sleepers_come_to(2));  // the bound's, and the IPv4 answer's wait for IPv6
    EXPECT_EQ(service_.connection_count(), 0u);
    clock_->advance(kResolutionDelay);
    expect_opened_on(reply, service_);
    EXPECT_EQ(name_look_ups_running(), 1u);
    resolver_.release();
    EXPECT_TRUE(StandInResolver::all_ended());
}

TEST_F(TwoFamilies, AnIpv6AnswerWithinTheResolutionDelayGoesFirst) {
    answer(ipv6(/*held=*/true), ipv4());
    auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
    ASSERT_TRUE(sleepers_come_to(2));
    resolver_.release();
    expect_opened_on(reply, ipv6_service_);
}

TEST_F(TwoFamilies, AnIpv6AnswerOpensAtOnceWhileIpv4GetsNone) {
    answer(ipv6(), ipv4(/*held=*/true));
    auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
    expect_opened_on(reply, ipv6_service_);
}

// A family that fails, or whose address refuses the connection, leaves the start waiting for the
// other within the bound.
TEST_F(TwoFamilies, AnIpv4FailureWaitsForIpv6WithinTheBound) {
    answer(ipv6(/*held=*/true), {.error = EAI_NONAME});
    auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
    ASSERT_TRUE(resolver_.wait_for_hanging(1));
    ASSERT_TRUE(sleepers_come_to(1));
    clock_->advance(kSmallBound - 1ms);
    EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
    resolver_.release();
    expect_opened_on(reply, ipv6_service_);
}

TEST_F(TwoFamilies, AnIpv4AddressThatRefusesWaitsForIpv6) {
    answer(ipv6(/*held=*/true), {.address = "127.0.0.1", .port = fakes::unused_loopback_port()});
    auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
    ASSERT_TRUE(sleepers_come_to(2));
    clock_->advance(kResolutionDelay);
    EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
    resolver_.release();
    expect_opened_on(reply, ipv6_service_);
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
        resolver.answer("d0.speech.test.", AF_INET, {.address = "127.0.0.1", .port = service.port()});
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
