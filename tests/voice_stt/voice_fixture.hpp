// The voice commands against a real peer: the fake speech service on loopback (its certificate
// made for this test and trusted through the deployment settings), a real App with the
// VoiceSttState and a tool client that sees every event, the commands invoked through the
// registry on a runtime of the test's own, and a virtual clock so that keep-alives move only
// when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "commands/voice_stt.hpp"
#include "common/command_calls.hpp"
#include "common/registry_call.hpp"
#include "config/deployment.hpp"
#include "fakes/speech_service.hpp"
#include "fakes/tls_certificate.hpp"
#include "framework/fixture.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "voice_stt/session_store.hpp"
#include "voice_stt/stream_tasks.hpp"

namespace kelo::voice_stt::testing {

using nlohmann::json;
using framework::testing::kPatience;
using Opcode = fakes::SpeechFrame::Opcode;

inline constexpr std::string_view kKey = "dg-test-key-5f3a9c";

inline const fakes::TlsCertificate& loopback_certificate() {
    static const auto cert = fakes::make_self_signed_certificate("DNS:localhost,IP:127.0.0.1");
    return cert;
}

// The bytes of a frame as text, for readable comparisons.
inline std::string describe(const fakes::SpeechFrame& frame) {
    switch (frame.opcode) {
        case Opcode::Text: return "text " + frame.bytes;
        case Opcode::Binary: return "binary " + std::to_string(frame.bytes.size());
        case Opcode::Close: return "close";
        case Opcode::Ping: return "ping " + frame.bytes;
        case Opcode::Pong: return "pong " + frame.bytes;
    }
    return "?";
}

inline std::vector<std::string> describe(const std::vector<fakes::SpeechFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(describe(f));
    return out;
}

inline const std::string kOpenEvent = R"({"kind":"open"})";
inline const std::string kClosedEvent = R"({"kind":"closed"})";

inline const std::string kKeepAliveFrame = "text " + std::string(kKeepAliveMessage);
inline const std::string kCloseStreamFrame = "text " + std::string(kCloseStreamMessage);

// The voice commands' own registry.
inline const commands::Registry& voice_registry() {
    return commands::testing::family_registry<&commands::voice_stt::register_voice_stt_commands>();
}

class VoiceFixture : public ::testing::Test {
protected:
    VoiceFixture()
        : trusted_("kelo-voice-ca", loopback_certificate().certificate_pem),
          service_(loopback_certificate()),
          key_env_("DEEPGRAM_API_KEY", std::string(kKey)) {}

    void SetUp() override {
        runtime::set_clock(clock_);
        config::DeploymentSettings settings;
        settings.deepgram_listen_host = service_.host_and_port();
        settings.deepgram_listen_host_au = "127.0.0.1:" + std::to_string(service_.port());
        settings.deepgram_ca_file = trusted_.path();
        config::set_deployment_for_testing(settings);

        auto app = framework::Builder().manage(state_).build(framework::testing::context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        app_.emplace(*app);
        loop_.emplace(*app_);
        tool_.emplace(framework::testing::Client::tool(socket_.socket()));
        ASSERT_TRUE(loop_->sync());
    }

    void TearDown() override {
        config::set_deployment_for_testing({});
        runtime::set_clock(nullptr);
    }

    std::string default_url() const { return "wss://" + service_.host_and_port() + "/v1/listen"; }

    std::future<framework::ReplyValue> call_async(std::string cmd, json args = json::object()) {
        return kelo::commands::testing::send_command(voice_registry(), *app_, rt_, std::move(cmd), std::move(args));
    }

    framework::ReplyValue call(std::string cmd, json args = json::object()) {
        auto reply = call_async(std::move(cmd), std::move(args));
        if (reply.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "no reply in time";
            return {false, "timeout"};
        }
        return reply.get();
    }

    // The reply's error text; "" when the call succeeded with null.
    std::string error_of(const framework::ReplyValue& reply) {
        if (reply.ok) {
            EXPECT_TRUE(reply.value.is_null()) << reply.value.dump();
            return "";
        }
        return reply.value.get<std::string>();
    }

    std::string start(json args = json{{"query", "encoding=linear16&sample_rate=16000"}}) {
        return error_of(call("voice_stt_start", std::move(args)));
    }
    std::string send_pcm(std::vector<std::uint8_t> bytes) { return error_of(call("voice_stt_send_pcm", {{"data", bytes}})); }
    std::string stop() { return error_of(call("voice_stt_stop")); }

    // Starts a session on connection `index` and waits for its first keep-alive.
    void start_session(std::size_t index) {
        ASSERT_EQ(start(), "");
        ASSERT_EQ(next_event(), R"({"kind":"open"})");
        ASSERT_TRUE(service_.wait_for_frames(index, 1));
    }

    // The payload of the next "voice-stt" event, exactly as written on the wire.
    std::string next_event() {
        auto line = tool_->raw().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        if (!line || !*line) return "<no event>";
        const std::string prefix = R"({"event":"voice-stt","payload":)";
        if (line->value().rfind(prefix, 0) != 0) return "<other line> " + line->value();
        return line->value().substr(prefix.size(), line->value().size() - prefix.size() - 1);
    }

    // The next n events in any order: the events of two sessions are not ordered.
    std::multiset<std::string> next_events(std::size_t n) {
        std::multiset<std::string> events;
        for (std::size_t i = 0; i < n; ++i) events.insert(next_event());
        return events;
    }

    // True when no "voice-stt" event is waiting: a marker emitted now is the next line.
    bool no_more_events() {
        EXPECT_TRUE(app_->emit("marker", nullptr));
        auto line = tool_->raw().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        return line && *line && line->value() == R"({"event":"marker","payload":null})";
    }

    std::vector<std::string> frames(std::size_t index) const { return describe(service_.connection(index).frames); }

    std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
    fakes::TempFile trusted_;
    fakes::FakeSpeechService service_;
    framework::testing::TempSocket socket_;
    framework::testing::ScopedEnv key_env_;
    std::shared_ptr<VoiceSttState> state_ = std::make_shared<VoiceSttState>();
    std::optional<framework::App> app_;
    std::optional<framework::testing::LoopThread> loop_;
    std::optional<framework::testing::Client> tool_;
    // Last, so it goes first: the session tasks end before the app and the service go.
    runtime::Runtime rt_;
};

}  // namespace kelo::voice_stt::testing
