// Where a name answers for IPv6 and IPv4 apart, or one of them late or never, the start opens with
// what answers; where an address's connect gets no answer, the next is tried 250 ms later, the
// two families taking turns, IPv6 first; the answer across families, where it comes in time, is
// the one used (a name the hosts file holds for IPv4 only).
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/full_backlog.hpp"
#include "fakes/http_server.hpp"
#include "stand_in_resolver.hpp"
#include "voice_fixture.hpp"
#include "voice_stt/name_look_up.hpp"
#include "voice_stt/websocket_client.hpp"

namespace kelo::voice_stt::testing {
namespace {

using namespace std::chrono_literals;
using Family = fakes::FullBacklogListener::Family;
using Answer = StandInResolver::Answer;

// A name that answers for each family apart: the service on IPv6 at [::1] and on IPv4 at
// 127.0.0.1, each with a port of its own, so that the connection shows which answer was taken;
// and a listener on each that never accepts.
class TwoFamilies : public ResolverFixture {
protected:
    void SetUp() override {
        ResolverFixture::SetUp();
        point_at(std::string(kName) + ":443");
    }

    static constexpr const char* kName = "localhost";  // what the services' certificate names

    Answer ipv6(bool held = false) const { return {.addresses = {{"::1", ipv6_service_.port()}}, .held = held}; }
    Answer ipv4(bool held = false) const { return {.addresses = {{"127.0.0.1", service_.port()}}, .held = held}; }
    static StandInResolver::Address at(const fakes::FullBacklogListener& listener) {
        return {listener.address(), listener.port()};
    }
    void answer(Answer for_ipv6, Answer for_ipv4) {
        resolver_.answer(kName, AF_INET6, std::move(for_ipv6));
        resolver_.answer(kName, AF_INET, std::move(for_ipv4));
    }

    void expect_opened_on(std::future<framework::ReplyValue>& reply, const fakes::FakeSpeechService& service) {
        ResolverFixture::expect_opened_on(reply, service, {&service_, &ipv6_service_});
    }

    fakes::FakeSpeechService ipv6_service_{loopback_certificate(), "::1"};
    fakes::FullBacklogListener dropping_ipv6_{Family::Ipv6};
    fakes::FullBacklogListener dropping_ipv4_{Family::Ipv4};
    StandInResolver resolver_;
};

// A network that loses AAAA queries: the start opens on IPv4 once the others have had their short
// wait, and the IPv6 look-up and the one across families, still waiting, are left to end on their
// own.
TEST_F(TwoFamilies, AnIpv4AnswerOpensAfterTheResolutionDelayWhileIpv6GetsNone) {
    answer(ipv6(/*held=*/true), ipv4());
    auto reply = start_async();
    ASSERT_TRUE(resolver_.wait_for_hanging(2));
    ASSERT_TRUE(sleepers_come_to(2));  // the bound's, and the IPv4 answer's wait for the others
    EXPECT_EQ(service_.connection_count(), 0u);
    clock_->advance(kResolutionDelay);
    expect_opened_on(reply, service_);
    EXPECT_EQ(name_look_ups_running(), 2u);
    resolver_.release();
    EXPECT_TRUE(StandInResolver::all_ended());
}

TEST_F(TwoFamilies, AnIpv6AnswerWithinTheResolutionDelayGoesFirst) {
    answer(ipv6(/*held=*/true), ipv4());
    auto reply = start_async();
    ASSERT_TRUE(resolver_.wait_for_hanging(2));
    ASSERT_TRUE(sleepers_come_to(2));
    resolver_.release();
    expect_opened_on(reply, ipv6_service_);
}

// It still waits the short delay for the answer across families, which could come from the hosts
// file and name other addresses.
TEST_F(TwoFamilies, AnIpv6AnswerOpensAfterTheResolutionDelayWhileIpv4GetsNone) {
    answer(ipv6(), ipv4(/*held=*/true));
    auto reply = start_async();
    ASSERT_TRUE(sleepers_come_to(2));
    EXPECT_EQ(ipv6_service_.connection_count(), 0u);
    clock_->advance(kResolutionDelay);
    expect_opened_on(reply, ipv6_service_);
}

// A family that fails, or whose address refuses the connection, leaves the start waiting for the
// other within the bound.
TEST_F(TwoFamilies, AnIpv4FailureWaitsForIpv6WithinTheBound) {
    answer(ipv6(/*held=*/true), {.error = EAI_NONAME});
    auto reply = start_async();
    ASSERT_TRUE(resolver_.wait_for_hanging(2));
    ASSERT_TRUE(sleepers_come_to(1));
    clock_->advance(kSmallBound - 1ms);
    EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
    resolver_.release();
    expect_opened_on(reply, ipv6_service_);
}

TEST_F(TwoFamilies, AnIpv4AddressThatRefusesWaitsForIpv6) {
    answer(ipv6(/*held=*/true), {.addresses = {{"127.0.0.1", fakes::unused_loopback_port()}}});
    auto reply = start_async();
    ASSERT_TRUE(resolver_.wait_for_hanging(2));
    ASSERT_TRUE(sleepers_come_to(2));
    clock_->advance(kResolutionDelay);
    EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
    resolver_.release();
    expect_opened_on(reply, ipv6_service_);
}

// A connect that gets no answer (the listener drops its SYNs, as a route that goes nowhere does)
// holds the start only kConnectionAttemptDelay: then the next address is tried beside it, and the
// first to connect is used, the other given up. The families take turns, IPv6 first.
TEST_F(TwoFamilies, AConnectThatGetsNoAnswerGivesTheNextAddressItsTurnAfterTheAttemptDelay) {
    const struct {
        const char* name;
        Answer for_ipv6;
        Answer for_ipv4;
        const fakes::FakeSpeechService& opens_on;
        const fakes::FullBacklogListener& dropping;
    } rows[] = {
        {"ipv6_dropped_then_ipv4", {.addresses = {at(dropping_ipv6_)}}, ipv4(), service_, dropping_ipv6_},
        {"two_ipv6_the_first_dropped",
         {.addresses = {at(dropping_ipv6_), {"::1", ipv6_service_.port()}}},
         {.error = EAI_NONAME},
         ipv6_service_,
         dropping_ipv6_},
        {"two_ipv4_the_first_dropped",
         {.error = EAI_NONAME},
         {.addresses = {at(dropping_ipv4_), {"127.0.0.1", service_.port()}}},
         service_,
         dropping_ipv4_},
        // The second IPv6 address comes after the first IPv4 one.
        {"ipv6_ipv4_taking_turns",
         {.addresses = {at(dropping_ipv6_), {"::1", ipv6_service_.port()}}},
         ipv4(),
         service_,
         dropping_ipv6_},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answer(row.for_ipv6, row.for_ipv4);
        clock_->advance(kAnswerKeptFor);  // no answer kept from the row before
        const std::size_t before = service_.connection_count() + ipv6_service_.connection_count();
        const std::size_t before_on = row.opens_on.connection_count();
        auto reply = start_async();
        ASSERT_TRUE(row.dropping.wait_for_waiting_connect());
        ASSERT_TRUE(sleepers_come_to(2));  // the bound's, and the attempt delay's
        clock_->advance(kConnectionAttemptDelay - 1ms);
        EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
        EXPECT_EQ(service_.connection_count() + ipv6_service_.connection_count(), before);
        clock_->advance(1ms);
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(error_of(reply.get()), "");
        EXPECT_EQ(next_event(), kOpenEvent);
        EXPECT_EQ(row.opens_on.connection_count(), before_on + 1);
        EXPECT_EQ(service_.connection_count() + ipv6_service_.connection_count(), before + 1);
        EXPECT_TRUE(row.dropping.wait_until_no_connect_waits());
        EXPECT_EQ(stop(), "");
        EXPECT_EQ(next_event(), kClosedEvent);
    }
}

TEST_F(TwoFamilies, AnAddressThatRefusesGivesTheNextItsTurnAtOnce) {
    answer({.addresses = {{"::1", fakes::unused_loopback_port()}}}, ipv4());
    auto reply = start_async();
    expect_opened_on(reply, service_);
}

// An IPv6 answer that comes while the IPv4 address's connect waits joins the attempts.
TEST_F(TwoFamilies, AnAnswerThatComesLateJoinsTheAttempts) {
    answer(ipv6(/*held=*/true), {.addresses = {at(dropping_ipv4_)}});
    auto reply = start_async();
    ASSERT_TRUE(resolver_.wait_for_hanging(2));
    ASSERT_TRUE(sleepers_come_to(2));
    clock_->advance(kResolutionDelay);
    ASSERT_TRUE(dropping_ipv4_.wait_for_waiting_connect());
    resolver_.release();
    ASSERT_TRUE(StandInResolver::all_ended());
    ASSERT_TRUE(sleepers_come_to(2));  // the bound's, and the attempt delay's
    clock_->advance(kConnectionAttemptDelay - 1ms);
    EXPECT_NE(reply.wait_for(50ms), std::future_status::ready);
    clock_->advance(1ms);
    expect_opened_on(reply, ipv6_service_);
    EXPECT_TRUE(dropping_ipv4_.wait_until_no_connect_waits());
}

// Where every address's connect gets no answer, the bound ends the start and names them.
TEST_F(TwoFamilies, TheBoundNamesTheAddressesTried) {
    answer({.addresses = {at(dropping_ipv6_)}}, {.addresses = {at(dropping_ipv4_)}});
    auto reply = start_async();
    ASSERT_TRUE(dropping_ipv6_.wait_for_waiting_connect());
    ASSERT_TRUE(sleepers_come_to(2));
    clock_->advance(kConnectionAttemptDelay);
    ASSERT_TRUE(dropping_ipv4_.wait_for_waiting_connect());
    ASSERT_TRUE(sleepers_come_to(1));
    clock_->advance(kSmallBound - kConnectionAttemptDelay);
    ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(reply.get()),
              "Deepgram connection failed: the connection got no answer within 2 s (addresses tried: ::1, 127.0.0.1)");
    EXPECT_TRUE(dropping_ipv6_.wait_until_no_connect_waits());
    EXPECT_TRUE(dropping_ipv4_.wait_until_no_connect_waits());
    EXPECT_TRUE(no_sleepers());
}

// Addresses that refuse give the next its turn at once; the text names the first
// kMaxAddressesNamed of those tried.
TEST_F(TwoFamilies, TheBoundNamesTheFirstAddressesTriedAndCountsTheRest) {
    Answer many{};
    for (int host = 2; host <= 11; ++host) many.addresses.push_back({"127.0.0." + std::to_string(host), 9});
    many.addresses.push_back(at(dropping_ipv4_));
    answer({.error = EAI_NONAME}, many);
    auto reply = start_async();
    ASSERT_TRUE(dropping_ipv4_.wait_for_waiting_connect());
    ASSERT_TRUE(sleepers_come_to(1));
    clock_->advance(kSmallBound);
    ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(error_of(reply.get()),
              "Deepgram connection failed: the connection got no answer within 2 s (addresses tried: 127.0.0.2, "
              "127.0.0.3, 127.0.0.4, 127.0.0.5, 127.0.0.6, 127.0.0.7, 127.0.0.8, 127.0.0.9 and 3 more)");
}

// The hosts file pins the name to an IPv4 address while the name server answers AAAA: glibc
// answers the look-up across families from the file, for both families, and the IPv6 look-up
// from the name server. The start goes where the file says.
TEST_F(TwoFamilies, TheAnswerAcrossFamiliesIsTakenOverTheFamiliesOwn) {
    answer(ipv6(), ipv4());
    resolver_.answer(kName, AF_UNSPEC, ipv4());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        open_and_stop();
        clock_->advance(kAnswerKeptFor);  // each start asks afresh
    }
    EXPECT_EQ(resolver_.asked(kName, AF_UNSPEC), 4u);
    EXPECT_EQ(service_.connection_count(), 4u);
    EXPECT_EQ(ipv6_service_.connection_count(), 0u);
}

// The hosts file holds the name for IPv4 only and the name server is silent: the file's answer
// across families comes at once, so no start waits for the IPv6 look-up, and the starts that
// follow take the answer kept, beginning no look-up of their own.
TEST_F(TwoFamilies, ANameTheHostsFileSettlesOpensAtOnceStartAfterStart) {
    answer({.error = EAI_AGAIN, .held = true}, ipv4());
    resolver_.answer(kName, AF_UNSPEC, ipv4());
    for (std::size_t i = 0; i < 2 * kMaxNameLookUps; ++i) {
        SCOPED_TRACE(i);
        open_and_stop();
        clock_->advance(1s);
    }
    EXPECT_EQ(resolver_.asked(kName, AF_UNSPEC), 1u);
    EXPECT_EQ(resolver_.asked(kName, AF_INET6), 1u);
    EXPECT_EQ(name_look_ups_running(), 1u);  // the IPv6 look-up, still waiting
}

}  // namespace
}  // namespace kelo::voice_stt::testing
