// Starts against glibc's own getaddrinfo, with a hosts file and a name server of the check's: run
// by scripts/check-system-resolver.sh inside namespaces of its own (it needs root), skipped
// elsewhere. Which source answers a look-up is glibc's to say, which no stand-in can show.
//   hosts file:   127.0.0.1 localhost, 127.0.0.1 pinned.speech.test
//   name server:  pinned.speech.test AAAA ::1 and A 127.0.0.1; localhost A and AAAA dropped;
//                 dropped.speech.test A 127.0.0.1, its AAAA dropped; broken6.speech.test AAAA
//                 2001:db8::1, where ip6tables drops every TCP segment, and A 127.0.0.1
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "fakes/tls_certificate.hpp"
#include "stand_in_resolver.hpp"
#include "voice_fixture.hpp"
#include "voice_stt/name_look_up.hpp"

namespace kelo::voice_stt::testing {
namespace {

using namespace std::chrono_literals;

const fakes::TlsCertificate& check_certificate() {
    static const auto cert =
        fakes::make_self_signed_certificate(
            "DNS:localhost,DNS:pinned.speech.test,DNS:dropped.speech.test,DNS:broken6.speech.test");
    return cert;
}

class SystemResolver : public ResolverFixture {
protected:
    void SetUp() override {
        if (std::getenv("KELO_SYSTEM_RESOLVER_CHECK") == nullptr) {
            GTEST_SKIP() << "run by scripts/check-system-resolver.sh";
        }
        ResolverFixture::SetUp();
        set_get_addr_info_for_testing({});
        config::DeploymentSettings settings = config::deployment();
        settings.deepgram_ca_file = trusted_.path();
        config::set_deployment_for_testing(settings);

        // A listener on [::1] at the service's port, which tells whether a start went there.
        ipv6_listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(ipv4_.port());
        address.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::bind(ipv6_listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(ipv6_listener_, 8), 0);
    }
    void TearDown() override {
        if (ipv6_listener_ >= 0) ::close(ipv6_listener_);
        ResolverFixture::TearDown();
    }

    void point_at_name(const std::string& name) { point_at(name + ":" + std::to_string(ipv4_.port())); }
    // `count` starts, each stopped once open, and `between` after each: the test's clock moves on
    // 50 ms (the first family's wait for the others) for every 20 ms of real time a start waits,
    // so a start that waited on the resolver for more than 0.8 s would fail by its 2 s bound.
    // Returns the real time of the slowest.
    template <class Between>
    std::chrono::steady_clock::duration open_one_after_another(int count, Between between) {
        std::chrono::steady_clock::duration slowest{};
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const auto begun = std::chrono::steady_clock::now();
            auto reply = start_async();
            while (reply.wait_for(20ms) != std::future_status::ready) clock_->advance(kResolutionDelay);
            EXPECT_EQ(error_of(reply.get()), "");
            EXPECT_EQ(next_event(), kOpenEvent);
            slowest = std::max(slowest, std::chrono::steady_clock::now() - begun);
            EXPECT_EQ(stop(), "");
            EXPECT_EQ(next_event(), kClosedEvent);
            between(begun);
            clock_->advance(1s);
        }
        return slowest;
    }
    // For the check's reader; the bound on the test's clock is what fails a start that waits.
    static void report_slowest(std::chrono::steady_clock::duration slowest) {
        std::printf("the slowest start opened in %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    }
    bool connected_over_ipv6() const {
        pollfd waiting{.fd = ipv6_listener_, .events = POLLIN, .revents = 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

    fakes::TempFile trusted_{"kelo-resolver-ca", check_certificate().certificate_pem};
    fakes::FakeSpeechService ipv4_{check_certificate(), "127.0.0.1"};
    int ipv6_listener_ = -1;
};

// The hosts file pins the name to 127.0.0.1 while the name server answers AAAA with ::1: every
// start goes to the pinned address, as curl does (one that went to ::1 would wait there for TLS).
TEST_F(SystemResolver, TheHostsFilesPinHolds) {
    point_at_name("pinned.speech.test");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        open_and_stop();
        set_get_addr_info_for_testing({});  // nothing kept: each start asks afresh
    }
    EXPECT_EQ(ipv4_.connection_count(), 4u);
    EXPECT_FALSE(connected_over_ipv6());
}

// localhost is in the hosts file for IPv4 only and the name server is silent: the starts open at
// once, one after another, none refused.
TEST_F(SystemResolver, ANameTheHostsFileSettlesWaitsForNoNameServer) {
    point_at_name("localhost");
    for (std::size_t i = 0; i < kMaxNameLookUps; ++i) {
        SCOPED_TRACE(i);
        open_and_stop();
    }
}

// A name only the name server knows, which loses its AAAA queries: twenty starts a second apart
// (on real time, for the resolver's own time-outs) all open over IPv4.
TEST_F(SystemResolver, StartsOnANetworkThatLosesAaaaAllOpen) {
    point_at_name("dropped.speech.test");
    report_slowest(open_one_after_another(20, [](auto begun) { std::this_thread::sleep_until(begun + 1s); }));
    EXPECT_EQ(ipv4_.connection_count(), 20u);
}

// The most common broken IPv6: the address answers the name server but its SYNs go nowhere.
// Each start opens over IPv4 once the attempt delay has passed.
TEST_F(SystemResolver, AnIpv6AddressWhoseSynsAreDroppedCostsTheAttemptDelay) {
    point_at_name("broken6.speech.test");
    // Nothing kept: each start asks afresh.
    report_slowest(open_one_after_another(9, [](auto) { set_get_addr_info_for_testing({}); }));
    EXPECT_EQ(ipv4_.connection_count(), 9u);
}

}  // namespace
}  // namespace kelo::voice_stt::testing
