#include "voice_stt/channels.hpp"

#include <gtest/gtest.h>

#include "voice_stt/session_store.hpp"

namespace kelo::voice_stt {
namespace {

TEST(SessionChannels, StopComesBeforeAudioAndTheSixtyFifthChunkIsRefused) {
    auto ends = make_session_channels();
    for (std::uint8_t i = 0; i < kAudioChannelCapacity; ++i) ASSERT_TRUE(ends.audio_tx.try_send({i})) << int(i);
    auto refused = ends.audio_tx.try_send({99});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AudioSender::Refusal::Full);

    EXPECT_TRUE(ends.stop_tx.send());
    EXPECT_TRUE(ends.inbox.take_stop());
    EXPECT_FALSE(ends.inbox.take_stop());  // one signal, taken once
    for (std::uint8_t i = 0; i < kAudioChannelCapacity; ++i) {
        auto chunk = ends.inbox.take_chunk();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(*chunk, AudioChunk{i});
    }
    EXPECT_FALSE(ends.inbox.take_chunk());
    EXPECT_FALSE(ends.inbox.audio_finished());
}

TEST(SessionChannels, DroppingTheAudioSenderEndsTheAudioAfterWhatIsQueued) {
    auto ends = make_session_channels();
    ASSERT_TRUE(ends.audio_tx.try_send({1}));
    { AudioSender gone = std::move(ends.audio_tx); }
    EXPECT_TRUE(ends.inbox.take_chunk());
    EXPECT_FALSE(ends.inbox.audio_finished());
    EXPECT_FALSE(ends.inbox.take_chunk());
    EXPECT_TRUE(ends.inbox.audio_finished());
}

TEST(SessionChannels, AStopSentAsTheAudioEndsIsTakenBeforeTheEnd) {
    auto ends = make_session_channels();
    EXPECT_FALSE(ends.inbox.take_stop());  // the sender task looks, before the session is stopped
    EXPECT_TRUE(ends.stop_tx.send());      // then the stop, and the audio sender gone, as a stop does
    { AudioSender gone = std::move(ends.audio_tx); }
    EXPECT_FALSE(ends.inbox.take_chunk());
    EXPECT_FALSE(ends.inbox.audio_finished());
    EXPECT_TRUE(ends.inbox.take_stop());
    EXPECT_TRUE(ends.inbox.audio_finished());
}

TEST(SessionChannels, AnEndedSenderTaskRefusesChunksAndStopSignals) {
    auto ends = make_session_channels();
    ASSERT_TRUE(ends.audio_tx.try_send({1}));
    { SenderInbox gone = std::move(ends.inbox); }
    auto refused = ends.audio_tx.try_send({2});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AudioSender::Refusal::Closed);
    EXPECT_FALSE(ends.stop_tx.send());
}

TEST(VoiceSttState, ReportsWhyAChunkWasNotQueued) {
    VoiceSttState state;
    auto none = state.send_pcm({1});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Voice STT session not started");

    auto ends = make_session_channels();
    ASSERT_TRUE(state.store(state.begin_start(), VoiceSession{std::move(ends.audio_tx), ends.stop_tx}));
    for (std::size_t i = 0; i < kAudioChannelCapacity; ++i) ASSERT_TRUE(state.send_pcm({}));
    auto full = state.send_pcm({});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Voice STT send buffer full");
    EXPECT_TRUE(state.has_session());  // a refused chunk leaves the session stored

    state.stop_session();
    EXPECT_TRUE(ends.inbox.take_stop());
    EXPECT_FALSE(state.has_session());
    state.stop_session();  // nothing stored: nothing happens
    EXPECT_FALSE(ends.inbox.take_stop());
}

TEST(VoiceSttState, ADisplacedSessionGetsItsStopSignal) {
    VoiceSttState state;
    auto first = make_session_channels();
    auto second = make_session_channels();
    // Two starts under way at once: the one that stores second displaces the first.
    auto first_start = state.begin_start();
    auto second_start = state.begin_start();
    ASSERT_TRUE(state.store(first_start, VoiceSession{std::move(first.audio_tx), first.stop_tx}));
    ASSERT_TRUE(state.store(second_start, VoiceSession{std::move(second.audio_tx), second.stop_tx}));
    EXPECT_TRUE(first.inbox.take_stop());
    EXPECT_FALSE(second.inbox.take_stop());
    ASSERT_TRUE(state.send_pcm({7}));
    EXPECT_EQ(second.inbox.take_chunk(), AudioChunk{7});
}

// A stop that comes after a start has connected but before it stores its session wins: the
// session is not stored. A start that begins after the stop is not touched by it.
TEST(VoiceSttState, AStopWhileAStartConnectsWinsOverItsStore) {
    VoiceSttState state;
    auto start = state.begin_start();
    bool told = false;
    start->on_stop([&told] { told = true; });
    state.stop_session();
    EXPECT_TRUE(told);
    auto ends = make_session_channels();
    EXPECT_FALSE(state.store(start, VoiceSession{std::move(ends.audio_tx), ends.stop_tx}));
    EXPECT_FALSE(state.has_session());

    auto later = state.begin_start();
    EXPECT_FALSE(later->stopped());
    auto more = make_session_channels();
    EXPECT_TRUE(state.store(later, VoiceSession{std::move(more.audio_tx), more.stop_tx}));
    EXPECT_TRUE(state.has_session());
}

}  // namespace
}  // namespace kelo::voice_stt
