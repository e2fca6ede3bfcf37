// A start whose peer leaves it waiting at one step of the way up: the connect time-out ends it,
// naming the step, and a stop ends it at once; either way nothing of it is left waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/full_backlog.hpp"
#include "voice_fixture.hpp"

namespace kelo::voice_stt::testing {
namespace {

using namespace std::chrono_literals;

// Small, so that the texts show the state's own bound is the one in force.
constexpr auto kSmallBound = 2s;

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

struct Row {
    const char* name;
    std::function<std::unique_ptr<StuckPeer>()> make;
    std::string step;
};

const Row kRows[] = {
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
