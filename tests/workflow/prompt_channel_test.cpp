/*
 * Tests the channel that carries a prompt answer from a sender to a waiting run. It holds one
 * answer, can be polled with try_receive or awaited with receive, and stays open while a sender
 * and the receiver exist. The first two tests work on one thread; the other two await inside a
 * task on a runtime and pass the result back through a promise.
 */
#include "workflow/prompt_channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "framework/fixture.hpp"

namespace kelo::workflow {
namespace {

TEST(PromptChannel, HoldsOneAnswerAtATime) {
    auto [sender, receiver] = make_prompt_channel();
    ASSERT_TRUE(sender.try_send("first"));
    // A full channel refuses the new answer and keeps the old one, so "first" is still what comes
    // out next.
    auto full = sender.try_send("second");
    ASSERT_FALSE(full);
    EXPECT_EQ(describe(full.error()), "no available capacity");
    EXPECT_EQ(receiver.try_receive(), "first");
    EXPECT_TRUE(sender.try_send("third"));
    EXPECT_EQ(receiver.try_receive(), "third");
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(PromptChannel, SendingFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_prompt_channel();
    { PromptReceiver dropped = std::move(receiver); }
    // Moving the receiver into the inner block ended its life there; the moved-from object left
    // behind does not keep the channel open.
    auto closed = sender.try_send("late");
    ASSERT_FALSE(closed);
    EXPECT_EQ(describe(closed.error()), "channel closed");
}

TEST(PromptChannel, TheReceiverDrainsAndThenSeesTheEndWhenEverySenderIsGone) {
    runtime::Runtime rt;
    auto channel = make_prompt_channel();
    auto receiver = std::make_shared<PromptReceiver>(std::move(channel.second));
    std::optional<PromptSender> sender(std::move(channel.first));
    // The copy shares the single slot with the original, so "kept" makes it full for both.
    std::optional<PromptSender> copy = *sender;
    ASSERT_TRUE(sender->try_send("kept"));
    sender.reset();
    EXPECT_TRUE(copy->try_send("refused").error() == PromptSendError::Full);  // a copy keeps the channel open
    copy.reset();

    // The task shares ownership of the promise and the receiver, so they outlive this function's
    // locals if the wait below fails.
    auto answers = std::make_shared<std::promise<std::pair<std::optional<std::string>, std::optional<std::string>>>>();
    auto future = answers->get_future();
    rt.spawn([receiver, answers]() -> runtime::Task<void> {
        auto first = co_await receiver->receive();
        // The answer sent before the last sender went is delivered first; only then does the empty
        // value report the end.
        auto second = co_await receiver->receive();
        answers->set_value({std::move(first), std::move(second)});
    });
    ASSERT_EQ(future.wait_for(framework::testing::kPatience), std::future_status::ready);
    const auto [first, second] = future.get();
    EXPECT_EQ(first, "kept");
    EXPECT_EQ(second, std::nullopt);
}

TEST(PromptChannel, AWaitingReceiverGetsAnAnswerSentLater) {
    runtime::Runtime rt;
    auto [sender, receiver_value] = make_prompt_channel();
    auto receiver = std::make_shared<PromptReceiver>(std::move(receiver_value));
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    rt.spawn([receiver, answer]() -> runtime::Task<void> { answer->set_value(co_await receiver->receive()); });
    // An open but empty channel must keep the receiver waiting. An early empty value would
    // complete the future within these 20 ms.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_TRUE(sender.try_send("yes"));
    ASSERT_EQ(future.wait_for(framework::testing::kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), "yes");
}

}  // namespace
}  // namespace kelo::workflow
