// The look-ups of a name are shared: a start joins the look-up of its name under way, and an
// answer with addresses serves the starts that follow for a minute, so that on a network that
// loses AAAA queries no start is refused for look-ups that earlier starts left waiting. A look-up
// given up drops what it had not taken; one whose thread cannot be made gives its places back.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "stand_in_resolver.hpp"
#include "voice_fixture.hpp"
#include "voice_stt/name_look_up.hpp"

namespace kelo::voice_stt::testing {
namespace {

using namespace std::chrono_literals;

class SharedLookUps : public ResolverFixture {
protected:
    StandInResolver resolver_;
};

// Resolver defaults: the AAAA query is asked twice, 5 s each, and gets no answer. Each start opens
// on IPv4 after the resolution delay; the IPv6 look-up and the one across families are asked once.
TEST_F(SharedLookUps, StartsOneSecondApartOnANetworkThatLosesAaaaAllOpen) {
    resolver_.answer("localhost", AF_INET6, {.error = EAI_AGAIN, .held = true});
    point_at(service_.host_and_port());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto reply = start_async();
        ASSERT_TRUE(sleepers_come_to(2));  // the bound's, and the IPv4 answer's wait for the others
        clock_->advance(kResolutionDelay);
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(error_of(reply.get()), "");
        EXPECT_EQ(next_event(), kOpenEvent);
        EXPECT_EQ(stop(), "");
        EXPECT_EQ(next_event(), kClosedEvent);
        // Nothing of the session is left on the clock.
        ASSERT_TRUE(service_.wait_until_ended(static_cast<std::size_t>(i)));
        ASSERT_TRUE(no_sleepers());
        clock_->advance(1s - kResolutionDelay);
    }
    EXPECT_EQ(resolver_.asked("localhost", AF_INET6), 1u);
    EXPECT_EQ(resolver_.asked("localhost", AF_UNSPEC), 1u);
    EXPECT_EQ(resolver_.asked("localhost", AF_INET), 1u);  // kept
    EXPECT_EQ(name_look_ups_running(), 2u);
    EXPECT_EQ(service_.connection_count(), 20u);
}

// An answer across families serves the starts that follow until kAnswerKeptFor has passed; a
// failure is not kept.
TEST_F(SharedLookUps, AnAnswerIsKeptForAWhile) {
    point_at(service_.host_and_port());
    resolver_.answer("localhost", AF_INET6, {.error = EAI_NONAME});
    start_session(0);
    EXPECT_EQ(stop(), "");
    EXPECT_EQ(next_event(), kClosedEvent);
    clock_->advance(kAnswerKeptFor - 1ms);
    start_session(1);
    EXPECT_EQ(resolver_.asked("localhost", AF_UNSPEC), 1u);
    EXPECT_EQ(stop(), "");
    EXPECT_EQ(next_event(), kClosedEvent);
    clock_->advance(1ms);
    start_session(2);
    EXPECT_EQ(resolver_.asked("localhost", AF_UNSPEC), 2u);
    EXPECT_EQ(stop(), "");
    EXPECT_EQ(next_event(), kClosedEvent);

    resolver_.answer("unknown.test", AF_INET6, {.error = EAI_NONAME});
    resolver_.answer("unknown.test", AF_INET, {.error = EAI_NONAME});
    point_at("unknown.test");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(start(), "Deepgram connection failed: cannot resolve unknown.test: Host not found (authoritative)");
    }
    EXPECT_EQ(resolver_.asked("unknown.test", AF_UNSPEC), 2u);
}

// Runs the look-up's wait on the test's runtime and says whether an answer was at hand then.
bool answer_after_wait(runtime::Runtime& rt, const std::shared_ptr<NameLookUp>& look_up) {
    std::promise<bool> taken;
    rt.spawn([look_up, &taken]() -> runtime::Task<void> {
        co_await look_up->wait();
        taken.set_value(look_up->take().has_value());
    });
    auto result = taken.get_future();
    if (result.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not end";
        return true;
    }
    return result.get();
}

// Answers that came before the give-up, and were not taken, go with it.
TEST_F(SharedLookUps, GivingUpDropsTheAnswersThatCameBeforeIt) {
    resolver_.answer("given-up.test", AF_INET6, {.addresses = {{"::1", 443}}});
    resolver_.answer("given-up.test", AF_INET, {.addresses = {{"127.0.0.1", 443}}});
    auto look_up = NameLookUp::start("given-up.test", "443");
    ASSERT_TRUE(look_up);
    ASSERT_TRUE(StandInResolver::all_ended());  // every answer has come
    EXPECT_TRUE(answer_after_wait(rt_, *look_up));
    (*look_up)->give_up();
    EXPECT_FALSE((*look_up)->answers_left());
    EXPECT_FALSE(answer_after_wait(rt_, *look_up));
}

// A stand-in whose copies fail once `copies_left` runs out, as a thread's callable that cannot be
// made fails.
struct FailingCopies {
    std::shared_ptr<std::atomic<int>> copies_left;

    explicit FailingCopies(std::shared_ptr<std::atomic<int>> left) : copies_left(std::move(left)) {}
    FailingCopies(const FailingCopies& other) : copies_left(other.copies_left) {
        if (copies_left->fetch_sub(1) <= 0) throw std::bad_alloc();
    }
    FailingCopies(FailingCopies&&) noexcept = default;
    FailingCopies& operator=(const FailingCopies&) = delete;
    FailingCopies& operator=(FailingCopies&&) = delete;
    ~FailingCopies() = default;

    int operator()(const char*, const char*, const addrinfo*, addrinfo**) const { return EAI_NONAME; }
};

// However far a start got before memory ran out, it keeps no place, and leaves no look-up that a
// later start would join and wait on for ever.
TEST_F(SharedLookUps, AStartThatCannotMakeItsThreadsKeepsNoPlace) {
    for (int copies = 0; copies < 3; ++copies) {
        SCOPED_TRACE(copies);
        auto left = std::make_shared<std::atomic<int>>(copies);
        set_get_addr_info_for_testing(FailingCopies(left));
        const auto look_up = NameLookUp::start("no-memory.test", "443");
        ASSERT_FALSE(look_up);
        EXPECT_EQ(look_up.error(), "cannot resolve no-memory.test: std::bad_alloc");
        EXPECT_TRUE(StandInResolver::all_ended());

        left->store(1000);
        const auto again = NameLookUp::start("no-memory.test", "443");
        ASSERT_TRUE(again);
        for (int answers = 0; answers < 3; ++answers) EXPECT_TRUE(answer_after_wait(rt_, *again));
        EXPECT_TRUE(StandInResolver::all_ended());
    }
}

}  // namespace
}  // namespace kelo::voice_stt::testing
