// The sender and receiver tasks of a session, seen from the fake speech service and from the
// events the web views receive.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "voice_fixture.hpp"

namespace kelo::voice_stt::testing {
namespace {

using Stream = VoiceFixture;

// Moves the virtual clock on by the close time-out until connection `index` has ended. The
// cut-off's sleep is enlisted by a task of its own, which may begin only after an advance made
// at the same moment; each further advance is one more whole time-out, never less.
bool pass_close_timeout(runtime::VirtualClock& clock, const fakes::FakeSpeechService& service, std::size_t index) {
    for (int advances = 0; advances < 20; ++advances) {
        clock.advance(kCloseTimeout);
        for (int polls = 0; polls < 50; ++polls) {
            if (service.connection(index).ended) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

// Waits (real time, up to the patience) until at least n sleepers wait on the clock: a test
// that goes wrong fails here rather than hanging.
bool wait_for_sleepers(const runtime::VirtualClock& clock, std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (clock.sleepers() < n) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Big enough that a service which does not read makes the sender wait after a few chunks.
constexpr std::size_t kBigChunk = 256 * 1024;

AudioChunk numbered_chunk(std::uint32_t n) {
    AudioChunk chunk(kBigChunk, 0);
    std::memcpy(chunk.data(), &n, sizeof n);
    return chunk;
}

std::uint32_t number_of(const fakes::SpeechFrame& frame) {
    std::uint32_t n = 0;
    std::memcpy(&n, frame.bytes.data(), sizeof n);
    return n;
}

TEST_F(Stream, KeepAlivesGoOutAtOnceAndThenEveryThreeSeconds) {
    const auto t0 = clock_->now();
    start_session(0);
    for (std::size_t n = 2; n <= 4; ++n) {
        clock_->wait_for_sleepers(1);
        clock_->advance(std::chrono::milliseconds(2999));
        clock_->wait_for_sleepers(1);
        EXPECT_EQ(service_.connection(0).frames.size(), n - 1);
        clock_->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(service_.wait_for_frames(0, n)) << n << " sleepers " << clock_->sleepers() << " frames "
                                                    << ::testing::PrintToString(frames(0));
    }
    const auto conn = service_.connection(0);
    ASSERT_EQ(conn.frames.size(), 4u);
    for (std::size_t i = 0; i < conn.frames.size(); ++i) {
        EXPECT_EQ(describe(conn.frames[i]), kKeepAliveFrame);
        EXPECT_EQ(conn.frames[i].at - t0, std::chrono::seconds(3 * i));
    }
}

// Fills the audio channel of a session whose service has stopped reading, until the sender is
// stuck on its write with 64 chunks queued behind it: then every further chunk is refused, for
// as long as the test keeps offering. Returns how many chunks were accepted.
std::uint32_t fill_until_stuck(VoiceSttState& state) {
    std::uint32_t accepted = 0;
    for (int refused_in_a_row = 0; refused_in_a_row < 100;) {
        auto queued = state.send_pcm(numbered_chunk(accepted));
        if (queued) {
            refused_in_a_row = 0;
            if (++accepted > 10000) {
                ADD_FAILURE() << "the audio channel never filled";
                break;
            }
            continue;
        }
        EXPECT_EQ(queued.error(), "Voice STT send buffer full");
        ++refused_in_a_row;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return accepted;
}

TEST_F(Stream, TheSixtyFifthWaitingChunkIsRefusedAndMissedTicksFollowTheQueuedChunks) {
    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::not_reading());
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(service_.wait_for_upgrade(0));
    const std::uint32_t accepted = fill_until_stuck(*state_);
    // 64 wait in the channel; the one being written does not count.
    EXPECT_GT(accepted, kAudioChannelCapacity);
    // Three ticks fall due while the sender is stuck.
    clock_->advance(std::chrono::seconds(9));

    service_.resume_reading(0);
    const std::size_t expected = 1 + accepted + 3;
    ASSERT_TRUE(service_.wait_for_frames(0, expected));
    const auto conn = service_.connection(0);
    ASSERT_EQ(conn.frames.size(), expected);
    EXPECT_EQ(describe(conn.frames[0]), kKeepAliveFrame);
    for (std::uint32_t n = 0; n < accepted; ++n) {
        ASSERT_EQ(conn.frames[1 + n].opcode, Opcode::Binary) << n;
        EXPECT_EQ(number_of(conn.frames[1 + n]), n);
    }
    for (std::size_t i = 1 + accepted; i < expected; ++i) EXPECT_EQ(describe(conn.frames[i]), kKeepAliveFrame);
    // Once the link has caught up, chunks are taken again.
    EXPECT_EQ(send_pcm({1}), "");
    ASSERT_TRUE(service_.wait_for_frames(0, expected + 1));
}

TEST_F(Stream, AStopSignalBeatsTheQueuedChunks) {
    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::not_reading());
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(service_.wait_for_upgrade(0));
    const std::uint32_t accepted = fill_until_stuck(*state_);
    ASSERT_EQ(stop(), "");
    service_.resume_reading(0);
    ASSERT_TRUE(service_.wait_until_ended(0));

    const auto conn = service_.connection(0);
    ASSERT_GE(conn.frames.size(), 3u);
    EXPECT_EQ(describe(conn.frames[0]), kKeepAliveFrame);
    const std::size_t sent = conn.frames.size() - 3;
    for (std::size_t n = 0; n < sent; ++n) EXPECT_EQ(number_of(conn.frames[1 + n]), n);
    // Only what the sender had taken before the signal; the 64 waiting chunks were not sent.
    EXPECT_EQ(sent + kAudioChannelCapacity, accepted);
    EXPECT_EQ(describe(conn.frames[conn.frames.size() - 2]), kCloseStreamFrame);
    EXPECT_EQ(describe(conn.frames.back()), "close");
}

TEST_F(Stream, TextMessagesAreRelayedAsEventsUntilTheServiceCloses) {
    start_session(0);
    service_.send_text(0, R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"upper right"}]}})");
    service_.send_text(0, "null");
    service_.send_binary(0, "\x01\x02");
    service_.send_ping(0, "are-you-there");
    EXPECT_EQ(next_event(),
              R"({"kind":"message","data":{"channel":{"alternatives":[{"transcript":"upper right"}]},"is_final":true,"type":"Results"}})");
    EXPECT_EQ(next_event(), R"({"kind":"message","data":null})");
    // The client answers the ping itself, and relays neither it nor the binary message.
    ASSERT_TRUE(service_.wait_for_frames(0, 2));
    EXPECT_EQ(frames(0)[1], "pong are-you-there");
    service_.send_text(0, "not json");
    service_.send_text(0, " [1, 2] ");
    service_.send_close(0);
    EXPECT_EQ(next_event(), R"({"kind":"message"})");
    EXPECT_EQ(next_event(), R"({"kind":"message","data":[1,2]})");
    EXPECT_EQ(next_event(), R"({"kind":"closed"})");
    EXPECT_TRUE(no_more_events());
}

// A service that quotes the request back hands the key back: no event carries it, in any
// form, and the rest of the message is relayed as the service sent it.
TEST_F(Stream, AMessageQuotingTheKeyIsRelayedWithoutIt) {
    struct Case {
        const char* name;
        std::string sent;
        std::string relayed;
    };
    const Case cases[] = {
        {"plain", R"({"err_msg":"bad key dg-test-key-5f3a9c","transcript":"upper \u0041 right \/ x"})",
         R"({"kind":"message","data":{"err_msg":"bad key [redacted]","transcript":"upper A right / x"}})"},
        {"percent_encoded", R"({"echo":"Token%20dg%2Dtest%2Dkey%2D5f3a9c"})", R"({"kind":"message","data":{"echo":"Token%20[redacted]"}})"},
        {"base64", R"({"echo":"VG9rZW4gZGctdGVzdC1rZXktNWYzYTlj"})", R"({"kind":"message","data":{"echo":"VG9rZW4g[redacted]"}})"},
        {"in_a_key", R"({"dg-test-key-5f3a9c":1})", R"({"kind":"message","data":{"[redacted]":1}})"},
        // Taking out a quoted Authorization line to the end of the text would leave no JSON:
        // each string is redacted on its own instead.
        {"authorization_line", R"({"head":"GET /v1/listen\nAuthorization: Token dg-test-key-5f3a9c","transcript":"a  b"})",
         R"({"kind":"message","data":{"head":"GET /v1/listen\nAuthorization: [redacted]","transcript":"a  b"}})"},
    };
    start_session(0);
    for (const Case& c : cases) service_.send_text(0, c.sent);
    for (const Case& c : cases) EXPECT_EQ(next_event(), c.relayed) << c.name;
    service_.send_close(0);
    EXPECT_EQ(next_event(), R"({"kind":"closed"})");
}

TEST_F(Stream, AfterTheServiceHasClosedChunksAreTakenUntilASendFails) {
    start_session(0);
    service_.send_close(0);
    EXPECT_EQ(next_event(), R"({"kind":"closed"})");
    // The sender is waiting and does not know yet: the first chunk is taken.
    EXPECT_EQ(send_pcm({1}), "");
    std::string answer;
    for (int i = 0; i < 2000 && answer.empty(); ++i) {
        answer = send_pcm({2});
        if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(answer, "Voice STT send buffer full");
    EXPECT_EQ(send_pcm({3}), "Voice STT send buffer full");
    EXPECT_EQ(stop(), "");
    EXPECT_EQ(send_pcm({4}), "Voice STT session not started");
    EXPECT_TRUE(no_more_events());
}

// Once the service's close frame has arrived the stream is over, cleanly, however TLS ends
// after it: many servers close TCP without a close_notify.
TEST_F(Stream, AnArrivedCloseFrameIsOneClosedEventWithOrWithoutTheTlsShutdown) {
    struct Case {
        const char* name;
        bool service_closes_first;  // else the service closes after a stop
        bool close_notify;
    };
    const Case cases[] = {
        {"service_closes", true, true},
        {"service_closes_without_close_notify", true, false},
        {"stop_answered", false, true},
        {"stop_answered_without_close_notify", false, false},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using Behaviour = fakes::FakeSpeechService::Behaviour;
        service_.set_behaviour(c.close_notify ? Behaviour{} : Behaviour::without_close_notify());
        start_session(index);
        if (c.service_closes_first) {
            service_.send_close(index);
        } else {
            ASSERT_EQ(stop(), "");
        }
        EXPECT_EQ(next_event(), kClosedEvent);
        ASSERT_TRUE(service_.wait_until_ended(index));
        EXPECT_TRUE(no_more_events());
        if (!c.service_closes_first) {
            EXPECT_EQ(frames(index), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"}));
        }
        ++index;
    }
}

TEST_F(Stream, AResetConnectionIsAnErrorEvent) {
    start_session(0);
    service_.reset(0);
    const std::string event = next_event();
    const auto payload = json::parse(event, nullptr, false);
    ASSERT_TRUE(payload.is_object()) << event;
    EXPECT_EQ(payload.value("kind", ""), "error") << event;
    EXPECT_FALSE(payload.value("message", "").empty()) << event;
    EXPECT_EQ(payload.size(), 2u) << event;
    EXPECT_TRUE(no_more_events());
}

std::string error_event(std::string_view message) {
    return json{{"kind", "error"}, {"message", message}}.dump();
}

// The frame's own description reaches the web views at once, whether the service then ends the
// connection properly (its close frame answering ours lands in the TLS shutdown) or never ends
// it (no close frame, no close_notify), in which case the connection is dropped after the close
// time-out.
TEST_F(Stream, AnInvalidFrameIsOneErrorEventWithTheFramesOwnDescription) {
    using Behaviour = fakes::FakeSpeechService::Behaviour;
    using Invalid = fakes::FakeSpeechService::InvalidFrame;
    struct Case {
        const char* name;
        Invalid frame;
        const char* message;
        std::uint16_t close_code;
    };
    const Case cases[] = {
        {"bad_utf8_text", Invalid::BadUtf8Text, "The WebSocket frame payload was not valid utf8", 1007},
        {"masked", Invalid::Masked, "The WebSocket frame was masked", 1002},
        {"reserved_bit", Invalid::ReservedBit, "The WebSocket frame contained illegal reserved bits", 1002},
        {"reserved_opcode", Invalid::ReservedOpcode, "The WebSocket frame contained an illegal opcode", 1002},
        {"over_the_size_limit", Invalid::Oversized, "The WebSocket message exceeded the locally configured limit",
         1009},
    };
    std::size_t index = 0;
    for (const bool service_closes : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (service_closes ? "" : ", service never closes"));
            service_.set_behaviour(service_closes ? Behaviour{} : Behaviour::never_closing());
            start_session(index);
            service_.send_invalid_frame(index, c.frame, kMaxServiceMessageBytes + 1);
            EXPECT_EQ(next_event(), error_event(c.message));
            ASSERT_TRUE(service_.wait_for_frames(index, 2));
            const auto conn = service_.connection(index);
            EXPECT_EQ(describe(conn.frames.back()), "close");
            EXPECT_EQ(conn.frames.back().close_code, c.close_code);
            if (!service_closes) {
                EXPECT_FALSE(service_.connection(index).ended);
                ASSERT_TRUE(pass_close_timeout(*clock_, service_, index));
            }
            ASSERT_TRUE(service_.wait_until_ended(index));
            EXPECT_TRUE(no_more_events());
            ++index;
        }
    }
}

// A message nested far deeper than the limit (60 KB, well under the size limit) is relayed as
// the stream's last event, an "error" that says why, and nothing after it; the program goes on:
// the session stops as usual and the next one relays the service's messages.
TEST_F(Stream, AMessageNestedTooDeeplyIsTheLastEventAnErrorAndTheProgramGoesOn) {
    start_session(0);
    constexpr std::size_t kDepth = 30000;
    service_.send_text(0, std::string(kDepth, '[') + std::string(kDepth, ']'));
    service_.send_text(0, R"({"type":"Results"})");
    EXPECT_EQ(next_event(), error_event("the service sent a message nested deeper than 127 levels"));
    EXPECT_EQ(stop(), "");
    ASSERT_TRUE(service_.wait_for_frames(0, 3));
    EXPECT_EQ(frames(0), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"}));
    EXPECT_TRUE(no_more_events());

    start_session(1);
    service_.send_text(1, R"({"type":"Results","is_final":true})");
    EXPECT_EQ(next_event(), R"({"kind":"message","data":{"is_final":true,"type":"Results"}})");
}

// After a message too deep to relay the connection is still read, so a close that the service
// answers at once ends it at once, whether the stop comes from voice_stt_stop or from a new
// start displacing the session; what the service sends in between is dropped. The virtual clock
// never moves here, so the close time-out cannot be what ends it.
TEST_F(Stream, AfterAMessageNestedTooDeeplyAStopTheServiceAnswersEndsTheConnectionAtOnce) {
    struct Case {
        const char* name;
        std::string message;
        bool displaced;  // stopped by a new start rather than by voice_stt_stop
    };
    const std::vector<Case> cases = {
        {"arrays_128", std::string(128, '[') + std::string(128, ']'), false},
        {"objects_128", [] {
             std::string text;
             for (int i = 0; i < 128; ++i) text += R"({"a":)";
             text += "1";
             return text + std::string(128, '}');
         }(), false},
        {"arrays_30000_displaced", std::string(30000, '[') + std::string(30000, ']'), true},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_session(index);
        service_.send_text(index, c.message);
        EXPECT_EQ(next_event(), error_event("the service sent a message nested deeper than 127 levels"));
        service_.send_text(index, R"({"type":"Results"})");
        if (c.displaced) {
            ASSERT_EQ(start(), "");
            EXPECT_EQ(next_event(), kOpenEvent);
        } else {
            ASSERT_EQ(stop(), "");
        }
        ASSERT_TRUE(service_.wait_for_frames(index, 3));
        EXPECT_EQ(frames(index), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"}));
        // A bound on a wait, far under the close time-out: the answer ends it, not the cut-off.
        const auto close_sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(service_.wait_until_ended(index));
        EXPECT_LT(std::chrono::steady_clock::now() - close_sent, kCloseTimeout / 5);
        EXPECT_TRUE(no_more_events());
        index += c.displaced ? 2 : 1;
        if (c.displaced) {
            ASSERT_EQ(stop(), "");
            EXPECT_EQ(next_event(), kClosedEvent);
        }
    }
}

TEST_F(Stream, AfterAFailedReadTheSenderStopsAtItsNextSendAndChunksAreRefused) {
    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::never_closing());
    start_session(0);
    service_.send_invalid_frame(0, fakes::FakeSpeechService::InvalidFrame::BadUtf8Text);
    EXPECT_EQ(next_event(), error_event("The WebSocket frame payload was not valid utf8"));
    // The sender sees the failure at its next send, which fails at once; it then stops.
    std::size_t taken = 0;
    std::string answer;
    for (int i = 0; i < 2000 && answer.empty(); ++i) {
        answer = send_pcm({1});
        if (answer.empty()) {
            ++taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(answer, "Voice STT send buffer full");
    EXPECT_LT(taken, kAudioChannelCapacity);
    EXPECT_EQ(send_pcm({2}), "Voice STT send buffer full");
    ASSERT_TRUE(service_.wait_for_frames(0, 2));
    EXPECT_EQ(frames(0), (std::vector<std::string>{kKeepAliveFrame, "close"}));
    EXPECT_EQ(stop(), "");
    EXPECT_EQ(send_pcm({3}), "Voice STT session not started");
    EXPECT_TRUE(no_more_events());
}

// A service that does not close after the close-stream message gets the program's close frame
// once the close time-out has passed since that message, not before; the stop has long
// returned. One that answers the close frame ends the stream cleanly; one that never does is
// cut off after the close time-out again, with the error event.
TEST_F(Stream, AServiceThatDoesNotCloseGetsTheCloseFrameAfterTheCloseTimeout) {
    using Behaviour = fakes::FakeSpeechService::Behaviour;
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::string last_event;
    };
    const Case cases[] = {
        {"answers_the_close_frame", Behaviour::staying_open(), kClosedEvent},
        {"never_closes", Behaviour::never_closing(),
         error_event("the service did not answer the close frame within 5 seconds")},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_behaviour(c.behaviour);
        start_session(index);
        ASSERT_TRUE(wait_for_sleepers(*clock_, 1));  // the keep-alive timer
        ASSERT_EQ(stop(), "");
        ASSERT_TRUE(service_.wait_for_frames(index, 2));
        // The keep-alive timer and the bound of the wait for the service's close.
        ASSERT_TRUE(wait_for_sleepers(*clock_, 2));
        clock_->advance(kCloseTimeout - std::chrono::milliseconds(1));
        ASSERT_TRUE(wait_for_sleepers(*clock_, 2));
        EXPECT_EQ(frames(index), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame}));
        clock_->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(service_.wait_for_frames(index, 3));
        const auto conn = service_.connection(index);
        EXPECT_EQ(describe(conn.frames), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"}));
        EXPECT_EQ(conn.frames[2].at - conn.frames[1].at, kCloseTimeout);
        if (c.behaviour.closes) {
            ASSERT_TRUE(service_.wait_until_ended(index));
        } else {
            EXPECT_FALSE(service_.connection(index).ended);
            ASSERT_TRUE(pass_close_timeout(*clock_, service_, index));
        }
        EXPECT_EQ(next_event(), c.last_event);
        EXPECT_TRUE(no_more_events());
        ++index;
    }
}

// The service sends its final transcript a while after the close-stream message and then
// closes; a close frame of the program's before that would have kept it from being sent. Every
// session's transcript arrives, also when a new session starts while the old one finishes.
TEST_F(Stream, TheFinalTranscriptAfterTheCloseStreamMessageIsRelayedBeforeTheServiceCloses) {
    const std::string final_result = R"({"channel":{"alternatives":[{"transcript":"bleeding on 16"}]},"is_final":true})";
    const std::string final_event = R"({"kind":"message","data":)" + final_result + "}";
    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::finishing_late({final_result}, std::chrono::milliseconds(200)));
    constexpr std::size_t kSessions = 4;
    for (std::size_t index = 0; index < kSessions; ++index) {
        SCOPED_TRACE(index);
        start_session(index);
        ASSERT_EQ(send_pcm({1, 2}), "");
        ASSERT_TRUE(service_.wait_for_frames(index, 2));
        ASSERT_EQ(stop(), "");
        if (index + 1 < kSessions) {
            EXPECT_EQ(next_event(), final_event);
            EXPECT_EQ(next_event(), kClosedEvent);
        } else {
            // The next session opens at once, beside the one still finishing.
            ASSERT_EQ(start(), "");
            EXPECT_EQ(next_events(3), (std::multiset<std::string>{kOpenEvent, final_event, kClosedEvent}));
            ASSERT_EQ(send_pcm({3}), "");
            ASSERT_TRUE(service_.wait_for_frames(index + 1, 2));
            EXPECT_EQ(frames(index + 1), (std::vector<std::string>{kKeepAliveFrame, "binary 1"}));
        }
        ASSERT_TRUE(service_.wait_until_ended(index));
        // The only close frame of the program's is its answer to the service's, which repeats
        // its code (one of the program's own carries none).
        EXPECT_EQ(frames(index), (std::vector<std::string>{kKeepAliveFrame, "binary 2", kCloseStreamFrame, "close"}));
        EXPECT_EQ(service_.connection(index).frames.back().close_code, 1000);
    }
    EXPECT_TRUE(no_more_events());
}

TEST_F(Stream, AfterStopTheServicesLastResultsStillArrive) {
    // The service answers the close-stream message with its final results and then closes; the
    // program's close frame is its answer to the service's.
    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::answering(
        std::string(kCloseStreamMessage), {R"({"type":"Results","is_final":true})", R"({"type":"Metadata"})"}));
    start_session(0);
    ASSERT_EQ(stop(), "");
    EXPECT_EQ(next_event(), R"({"kind":"message","data":{"is_final":true,"type":"Results"}})");
    EXPECT_EQ(next_event(), R"({"kind":"message","data":{"type":"Metadata"}})");
    EXPECT_EQ(next_event(), R"({"kind":"closed"})");
    EXPECT_TRUE(no_more_events());
    ASSERT_TRUE(service_.wait_for_frames(0, 3));
    EXPECT_EQ(frames(0), (std::vector<std::string>{kKeepAliveFrame, kCloseStreamFrame, "close"}));
}

}  // namespace
}  // namespace kelo::voice_stt::testing
