/*
 * Checks how the result of a metadata probe becomes a health record, and when such a record is
 * announced. The first tests pass hand-made results and records straight to the health functions.
 * The later ones put a client in front of a fake HTTP server and follow a scripted reply through
 * the probe to the record the client stores. Time comes from a virtual clock, which makes
 * timestamps and latencies exact. The monitor tests move that clock by hand and wait until the
 * monitor sleeps before each advance.
 */
#include "kelo_connect/health.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "fakes/http_server.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"

namespace kelo::kelo_connect {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using testing::block_on;
using testing::config_for;
using namespace std::chrono_literals;

constexpr const char* kMetadata = "/api/v1/system/metadata";

// 2026-12-13T19:45:12Z
const runtime::SystemTime kNoon = runtime::SystemTime{} + std::chrono::seconds(1797191112);

TEST(ConnectHealth, ClassifiesProbeResults) {
    struct Case {
        ConnectResult<SystemMetadata> probe;
        HealthState status;
        std::optional<std::string> reason;
    };
    // Server errors 500 and 599, the two ends of the 5xx range, are Degraded; every other failure
    // here is Offline. Network, unauthorized and 5xx errors get fixed reasons, so the "x" of the
    // network error does not show, while the rest use the error's own display text.
    const Case cases[] = {
        {SystemMetadata{}, HealthState::Online, std::nullopt},
        {support::err(KeloConnectError::network("x")), HealthState::Offline, "Unreachable"},
        {support::err(KeloConnectError::unauthorized()), HealthState::Offline, "API key missing or invalid"},
        {support::err(KeloConnectError::server(500, "server error")), HealthState::Degraded, "Connector or database error"},
        {support::err(KeloConnectError::server(599, "unexpected response")), HealthState::Degraded, "Connector or database error"},
        {support::err(KeloConnectError::server(403, "request failed")), HealthState::Offline, "server error (403): request failed"},
        {support::err(KeloConnectError::not_found()), HealthState::Offline, "not found"},
        {support::err(KeloConnectError::validation("invalid response: x")), HealthState::Offline,
         "validation error: invalid response: x"},
    };
    testing::ScopedVirtualClock clock;
    // The extra 250 ms show up as ".250" in last_checked. The next test uses a whole second and
    // expects no fraction at all.
    clock->set_system_now(kNoon + 250ms);
    for (const Case& c : cases) {
        const auto record = health::health_from_probe(c.probe, 42);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.reason, c.reason);
        // The same 42 is passed in for every case, but a failed probe must drop it: a latency is
        // kept only for a probe that succeeded.
        EXPECT_EQ(record.latency_ms, c.probe ? std::optional<std::uint64_t>(42) : std::nullopt);
        EXPECT_EQ(record.last_checked, "2026-12-13T19:45:12.250+00:00");
    }
}

TEST(ConnectHealth, WritesEveryMemberInOrderWithNulls) {
    testing::ScopedVirtualClock clock;
    clock->set_system_now(kNoon);
    // Comparing the dumped text, and not single members, pins the order of the members and
    // requires an absent reason or latency to be written as null instead of being left out.
    EXPECT_EQ(health::initial_health().to_json().dump(),
              R"({"status":"offline","reason":"Not checked yet","lastChecked":"2026-12-13T19:45:12+00:00","latencyMs":null})");
    const auto online = health::health_from_probe(SystemMetadata{}, 7);
    EXPECT_EQ(online.to_json().dump(),
              R"({"status":"online","reason":null,"lastChecked":"2026-12-13T19:45:12+00:00","latencyMs":7})");
    const auto degraded = health::health_from_probe(support::err(KeloConnectError::server(503, "")), 0);
    EXPECT_EQ(degraded.to_json()["status"], "degraded");
    EXPECT_EQ(PingResult{12}.to_json().dump(), R"({"latencyMs":12})");
}

TEST(ConnectHealth, ChangeIsStatusOrReasonOnly) {
    const KeloConnectHealth base{HealthState::Offline, std::string("Unreachable"), "t1", std::nullopt};
    struct Case {
        KeloConnectHealth next;
        bool change;
    };
    // The first case differs from base in time and latency and is no change. The others each
    // differ in one thing that counts: another reason, the same reason in another letter case, no
    // reason at all, or another status.
    const Case cases[] = {
        {{HealthState::Offline, std::string("Unreachable"), "t2", 5}, false},
        {{HealthState::Offline, std::string("not found"), "t1", std::nullopt}, true},
        {{HealthState::Offline, std::string("unreachable"), "t1", std::nullopt}, true},
        {{HealthState::Offline, std::nullopt, "t1", std::nullopt}, true},
        {{HealthState::Degraded, std::string("Unreachable"), "t1", std::nullopt}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(health::is_change(base, c.next), c.change);
    const KeloConnectHealth online{HealthState::Online, std::nullopt, "a", 1};
    EXPECT_FALSE(health::is_change(online, KeloConnectHealth{HealthState::Online, std::nullopt, "b", 900}));

    // Durations are cut down to whole milliseconds, not rounded: 1999999999 ns is 1999.999999 ms
    // and gives 1999. A negative duration gives 0, where a plain conversion to the unsigned result
    // would wrap to a huge number.
    EXPECT_EQ(health::latency_ms(1999999999ns), 1999u);
    EXPECT_EQ(health::latency_ms(999999ns), 0u);
    EXPECT_EQ(health::latency_ms(-5ms), 0u);
    EXPECT_EQ(health::latency_ms(250ms), 250u);
}

TEST(ConnectHealth, ProbeOutcomesByReply) {
    struct Case {
        const char* name;
        std::vector<HttpReply> script;
        HealthState status;
        const char* reason;  // empty: none
        std::size_t requests;
    };
    // Of these replies only the 500 and the 503 are asked for a second time, and their single
    // script entry answers both requests. The 4xx replies, the redirect and the 200 with an
    // unusable body settle the probe after one request.
    const Case cases[] = {
        {"ok", {HttpReply::json(200, R"(  {"version":"1.2"})")}, HealthState::Online, "", 1},
        {"401", {HttpReply::status_only(401)}, HealthState::Offline, "API key missing or invalid", 1},
        {"404", {HttpReply::status_only(404)}, HealthState::Offline, "not found", 1},
        {"403", {HttpReply::text(403, "no")}, HealthState::Offline, "server error (403): request failed", 1},
        {"409", {HttpReply::status_only(409)}, HealthState::Offline, "server error (409): request failed", 1},
        {"500_twice", {HttpReply::status_only(500)}, HealthState::Degraded, "Connector or database error", 2},
        {"503_twice", {HttpReply::status_only(503)}, HealthState::Degraded, "Connector or database error", 2},
        {"302", {HttpReply::status_only(302)}, HealthState::Offline, "server error (302): unexpected response", 1},
        {"array", {HttpReply::json(200, "[1]")}, HealthState::Offline,
         "validation error: invalid response: invalid type: sequence, expected a map", 1},
    };
    testing::ScopedVirtualClock clock;
    runtime::Runtime rt;
    for (const Case& c : cases) {
        // A new server for each case starts the request count from zero.
        FakeHttpServer server;
        server.route("GET", kMetadata, c.script);
        const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
        auto probe = block_on(rt, [client] { return client.check_health(); });
        const auto record = health::health_from_probe(std::move(probe), 0);
        EXPECT_EQ(record.status, c.status) << c.name;
        // Only the start is compared, so a message may go on with further detail. Every text
        // starts with the empty string, so this line proves nothing for the "ok" case; the next
        // one checks that it has no reason.
        EXPECT_TRUE(record.reason.value_or("").starts_with(c.reason)) << c.name << ": " << record.reason.value_or("");
        EXPECT_EQ(record.reason.has_value(), *c.reason != '\0') << c.name;
        EXPECT_EQ(server.request_count(), c.requests) << c.name;
        EXPECT_EQ(server.requests().at(0).target, kMetadata);
        EXPECT_EQ(server.requests().at(0).header("Accept"), "application/json");
    }
}

TEST(ConnectHealth, PingStoresWithoutAnnouncingAndMeasuresTheRetryPause) {
    testing::ScopedVirtualClock clock;
    runtime::Runtime rt;
    FakeHttpServer server;
    const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
    auto initial = block_on(rt, [client] { return client.health(); });
    EXPECT_EQ(initial.status, HealthState::Offline);
    EXPECT_EQ(initial.reason, "Not checked yet");
    EXPECT_FALSE(initial.latency_ms);

    // One ping uses up both replies: the 503, then, after a pause of 250 ms, the 200. The virtual
    // clock moves for the pause but not for the real time the loopback exchange takes, so the
    // latency can be compared exactly.
    server.route("GET", kMetadata, {HttpReply::status_only(503), HttpReply::json(200, "{}")});
    auto pinged = block_on(rt, [client] { return client.ping(); });
    ASSERT_TRUE(pinged) << pinged.error().display();
    EXPECT_EQ(*pinged, 250u);  // the pause is part of the probe
    auto stored = block_on(rt, [client] { return client.health(); });
    EXPECT_EQ(stored.status, HealthState::Online);
    EXPECT_EQ(stored.latency_ms, 250u);

    // Routing the same path again replaces the used script. This reply serves both tries of the
    // next ping, which then fails with the stored record's reason as the text of a network error.
    server.route("GET", kMetadata, HttpReply::status_only(500));
    auto degraded = block_on(rt, [client] { return client.ping(); });
    ASSERT_FALSE(degraded);
    EXPECT_EQ(degraded.error().display(), "network error: Connector or database error");
    EXPECT_EQ(block_on(rt, [client] { return client.health(); }).status, HealthState::Degraded);

    // Nothing listens on this port, so the probe gets no HTTP reply at all. The client is a
    // separate one and keeps its own health record.
    const auto nowhere = KeloConnectClient::from_config(
        config_for("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port())));
    auto unreachable = block_on(rt, [nowhere] { return nowhere.ping(); });
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().display(), "network error: Unreachable");
    auto offline = block_on(rt, [nowhere] { return nowhere.health(); });
    EXPECT_EQ(offline.reason, "Unreachable");
    EXPECT_FALSE(offline.latency_ms);
}

// Announcements of the monitor, waited for from the test thread.
class Announcements {
public:
    // Runs on the runtime's side, inside the monitor's task, while the test thread waits in
    // wait_for or calls size.
    void add(const KeloConnectHealth& record) {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
        changed_.notify_all();
    }
    std::vector<KeloConnectHealth> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The 20 s are real time, not virtual time. When they run out the records so far are
        // returned, perhaps fewer than n, so callers check the size or index with at(), which
        // throws instead of reading past the end.
        changed_.wait_for(lock, 20s, [&] { return records_.size() >= n; });
        return records_;
    }
    // A count that has not grown means something only once the round is known to be over, so the
    // tests wait for the monitor to sleep before they call this.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeloConnectHealth> records_;
};

TEST(ConnectHealth, TheMonitorAnnouncesOnlyChanges) {
    testing::ScopedVirtualClock clock(/*auto_advance=*/false);
    runtime::Runtime rt;
    FakeHttpServer server;
    // The 404 closes its connection, so the dropped one after it is a fresh connection's (a
    // pooled one would be tried again by the transport).
    HttpReply not_found = HttpReply::status_only(404);
    not_found.framing = HttpReply::Framing::CloseDelimited;
    // One line of replies for five rounds: 200, 200, 404, a dropped connection, and two 500s for
    // the last round and its second try. That makes the six requests counted at the end.
    server.route("GET", kMetadata,
                 {HttpReply::json(200, "{}"), HttpReply::json(200, "{}"), not_found, HttpReply::abrupt_close(),
                  HttpReply::status_only(500), HttpReply::status_only(500)});
    auto config = config_for(server.base_url());
    // Has to match the advance(15s) calls below, each of which starts exactly one round.
    config.health_interval = Seconds(15);
    const auto client = KeloConnectClient::from_config(config);
    auto announcements = std::make_shared<Announcements>();
    auto monitor = runtime::spawn_abortable(rt, [client, announcements]() -> runtime::Task<void> {
        health::HealthAnnouncer announce = [announcements](const KeloConnectHealth& h) { announcements->add(h); };
        co_await health::run_health_monitor_with(client, std::move(announce));
    });

    // The first round runs at once and always announces: nothing was checked before it.
    auto seen = announcements->wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, HealthState::Online);
    // The monitor sleeps only after its round, so its record is stored by now. The wait also has
    // to come before the advance: a sleep begun afterwards would count its 15 s from the moved
    // time and not wake.
    clock->wait_for_sleepers(1);
    const auto first = block_on(rt, [client] { return client.health(); });

    // Same status and reason: stored with its new time, not announced.
    clock->advance(15s);
    // This round announces nothing that could be waited for, so the test waits for the second
    // request and then for the next sleep. Only then does a count of 1 show that the announcement
    // was left out.
    ASSERT_TRUE(server.wait_for_requests(2));
    clock->wait_for_sleepers(1);
    const auto second = block_on(rt, [client] { return client.health(); });
    EXPECT_EQ(announcements->size(), 1u);
    EXPECT_NE(second.last_checked, first.last_checked);

    // Offline for one reason, then for another: both announced.
    clock->advance(15s);
    seen = announcements->wait_for(2);
    EXPECT_EQ(seen.at(1).reason, "not found");
    clock->wait_for_sleepers(1);
    clock->advance(15s);
    seen = announcements->wait_for(3);
    EXPECT_EQ(seen.at(2).reason, "Unreachable");
    EXPECT_EQ(seen.at(2).status, HealthState::Offline);

    // A 500 is tried again after 250 ms before the round is settled.
    clock->wait_for_sleepers(1);
    clock->advance(15s);
    ASSERT_TRUE(server.wait_for_requests(5));
    // This sleeper is the 250 ms pause before the second try, not the 15 s interval. The round is
    // still open, so the count stays at 3 until the clock moves on.
    clock->wait_for_sleepers(1);
    EXPECT_EQ(announcements->size(), 3u);
    clock->advance(250ms);
    seen = announcements->wait_for(4);
    EXPECT_EQ(seen.at(3).status, HealthState::Degraded);
    // Four rounds of one request and one of two. The dropped connection was therefore not tried
    // again within its round.
    EXPECT_EQ(server.request_count(), 6u);

    // The monitor is asleep on a clock that no longer moves, so it has to be aborted before join
    // can return. Joining here ends the task before the server and the runtime are destroyed.
    monitor.abort();
    monitor.join();
}

TEST(ConnectHealth, APingBeforeTheMonitorCanSpareItsAnnouncement) {
    testing::ScopedVirtualClock clock(/*auto_advance=*/false);
    runtime::Runtime rt;
    FakeHttpServer server;
    server.route("GET", kMetadata, HttpReply::json(200, "{}"));
    const auto client = KeloConnectClient::from_config(config_for(server.base_url()));
    // Stores an Online record before the monitor starts. The monitor's first round then finds the
    // same status and no reason, so it has no change to announce, unlike a first round that
    // follows "Not checked yet".
    ASSERT_TRUE(block_on(rt, [client] { return client.ping(); }));
    auto announcements = std::make_shared<Announcements>();
    auto monitor = runtime::spawn_abortable(rt, [client, announcements]() -> runtime::Task<void> {
        health::HealthAnnouncer announce = [announcements](const KeloConnectHealth& h) { announcements->add(h); };
        co_await health::run_health_monitor_with(client, std::move(announce));
    });
    // The ping made the first request, so the second one is the monitor's. Waiting for its sleep
    // as well makes sure that an announcement would have been counted by now.
    ASSERT_TRUE(server.wait_for_requests(2));
    clock->wait_for_sleepers(1);
    EXPECT_EQ(announcements->size(), 0u);
    monitor.abort();
    monitor.join();
}

}  // namespace
}  // namespace kelo::kelo_connect
