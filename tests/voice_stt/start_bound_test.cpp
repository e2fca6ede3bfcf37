// A start whose peer leaves it waiting at one step of the way up: the connect time-out ends it,
// naming the step, and a stop ends it at once; either way nothing of it is left waiting, and a
// look-up it gave up on holds up no later start.
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/full_backlog.hpp"
#include "voice_fixture.hpp"
#include "voice_stt/name_look_up.hpp"

namespace kelo::voice_stt::testing {
namespace {

using namespace std::chrono_literals;

// Small, so that the texts show the state's own bound is the one in force.
constexpr auto kSmallBound = 2s;

// Stands in for getaddrinfo while it lives: a look-up of kHangingHost waits until released, as
// one whose resolver gets no answer, and then fails as that one would; a name given a failure
// fails with it at once; every other name is the system's.
class StandInResolver {
public:
    static constexpr const char* kHangingHost = "hanging.test";

    StandInResolver() {
        set_get_addr_info_for_testing([gate = gate_](const char* host, const char* service, const addrinfo* hints,
                                                     addrinfo** result) {
            std::unique_lock lock(gate->mutex);
            if (const auto failure = gate->failures.find(host); failure != gate->failures.end()) return failure->second;
            if (std::string(host) != kHangingHost) {
                lock.unlock();
                return ::getaddrinfo(host, service, hints, result);
            }
            ++gate->hanging;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->released; });
            return EAI_AGAIN;
        });
    }
    ~StandInResolver() {
        release();
        EXPECT_TRUE(all_ended());
        set_get_addr_info_for_testing({});
    }
    StandInResolver(const StandInResolver&) = delete;
    StandInResolver& operator=(const StandInResolver&) = delete;

    void fail(const std::string& host, int error) {
        std::lock_guard lock(gate_->mutex);
        gate_->failures[host] = error;
    }
    // `count` look-ups of kHangingHost have begun, all told.
    bool wait_for_hanging(std::size_t count) const {
        std::unique_lock lock(gate_->mutex);
        return gate_->changed.wait_for(lock, kPatience, [&] { return gate_->hanging >= count; });
    }
    void release() {
        std::lock_guard lock(gate_->mutex);
        gate_->released = true;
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
        std::map<std::string, int> failures;
        std::size_t hanging = 0;
        bool released = false;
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
    bool start_is_waiting() const override { return resolver_.wait_for_hanging(1); }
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

    // Starts against `peer` and returns once the start waits there.
    std::future<framework::ReplyValue> start_stuck_at(StuckPeer& peer) {
        point_at(peer.host());
        auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
        EXPECT_TRUE(peer.start_is_waiting());
        return reply;
    }

    // Nothing sleeps on the clock: the bound's timer is gone with the start.
    bool no_sleepers() const {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (clock_->sleepers() != 0) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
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
    ASSERT_TRUE(resolver.wait_for_hanging(1));
    EXPECT_EQ(stop(), "");
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(stopped.get()), "Deepgram connection failed: the start was stopped");

    auto timed_out = call_async("voice_stt_start", {{"query", "a=1"}});
    ASSERT_TRUE(resolver.wait_for_hanging(2));
    clock_->advance(kSmallBound);
    ASSERT_EQ(timed_out.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(timed_out.get()), "Deepgram connection failed: the name look-up got no answer within 2 s");

    // Both are still inside getaddrinfo when a start on a name that answers opens.
    EXPECT_EQ(name_look_ups_running(), 2u);
    point_at(service_.host_and_port());
    start_session(0);
    EXPECT_EQ(name_look_ups_running(), 2u);
    // Their answers come with nobody waiting for them.
    resolver.release();
    EXPECT_TRUE(StandInResolver::all_ended());
    EXPECT_EQ(service_.connection_count(), 1u);
}

TEST_F(StuckStart, WithEveryLookUpPlaceHeldAStartFailsAtOnceUntilOneIsFree) {
    StandInResolver resolver;
    point_at(std::string(StandInResolver::kHangingHost) + ":443");
    for (std::size_t i = 1; i <= kMaxNameLookUps; ++i) {
        auto reply = call_async("voice_stt_start", {{"query", "a=1"}});
        ASSERT_TRUE(resolver.wait_for_hanging(i));
        EXPECT_EQ(stop(), "");
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
    }
    EXPECT_EQ(start(), "Deepgram connection failed: the name look-up of hanging.test cannot begin: 8 earlier "
                       "look-ups are still waiting for the system's resolver");
    EXPECT_TRUE(no_sleepers());

    resolver.release();
    ASSERT_TRUE(StandInResolver::all_ended());
    point_at(service_.host_and_port());
    start_session(0);
}

// The resolver's failures read as they always have.
TEST_F(StuckStart, AFailedLookUpSaysWhatTheResolverAnswered) {
    StandInResolver resolver;
    const struct {
        const char* host;
        int error;
        std::string text;
    } cases[] = {
        {"unknown.test", EAI_NONAME, "Host not found (authoritative)"},
        {"flaky.test", EAI_AGAIN, "Host not found (non-authoritative), try again later"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.host);
        resolver.fail(row.host, row.error);
        point_at(row.host);
        EXPECT_EQ(start(), "Deepgram connection failed: cannot resolve " + std::string(row.host) + ": " + row.text);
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
