// A resolver of the test's own in place of getaddrinfo, and a fixture of voice starts that point
// at names it answers.
#pragma once

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/deployment.hpp"
#include "voice_fixture.hpp"
#include "voice_stt/name_look_up.hpp"

namespace kelo::voice_stt::testing {

// Stands in for getaddrinfo while it lives. A name given an answer for a family (AF_INET6,
// AF_INET) gets it when asked for that family: a failure, or addresses of the test's; a held one
// first waits until released, as a look-up whose resolver gets no answer. Asked across families
// (AF_UNSPEC), a name gets the answer given for that, if any, else the two families' answers
// together, IPv6's first, as a name server gives them: held while either is. A name ending in
// kHangingDomain that was given nothing is held and then fails as such a look-up would. Every
// other name is the system's.
class StandInResolver {
public:
    static constexpr const char* kHangingDomain = "hanging.test";

    struct Address {
        std::string numeric;
        std::uint16_t port = 0;
    };
    struct Answer {
        int error = 0;
        std::vector<Address> addresses = {};  // when error is 0
        bool held = false;
    };

    StandInResolver() {
        set_get_addr_info_for_testing([gate = gate_](const char* host, const char* service, const addrinfo* hints,
                                                     addrinfo** result) {
            return gate->resolve(host, service, hints, result);
        });
    }
    ~StandInResolver() {
        release();
        EXPECT_TRUE(all_ended());
        set_get_addr_info_for_testing({});
    }
    StandInResolver(const StandInResolver&) = delete;
    StandInResolver& operator=(const StandInResolver&) = delete;

    void answer(const std::string& host, int family, Answer answer) {
        std::lock_guard lock(gate_->mutex);
        gate_->answers[{host, family}] = std::move(answer);
    }
    // `count` held look-ups have begun, all told (a start on a new name asks three ways).
    bool wait_for_hanging(std::size_t count) const {
        std::unique_lock lock(gate_->mutex);
        return gate_->changed.wait_for(lock, kPatience, [&] { return gate_->hanging >= count; });
    }
    std::size_t hanging() const {
        std::lock_guard lock(gate_->mutex);
        return gate_->hanging;
    }
    // How many times `host` was asked `family`'s way.
    std::size_t asked(const std::string& host, int family) const {
        std::lock_guard lock(gate_->mutex);
        const auto found = gate_->asked.find({host, family});
        return found == gate_->asked.end() ? 0 : found->second;
    }
    // Lets every held look-up under way answer.
    void release() {
        std::lock_guard lock(gate_->mutex);
        ++gate_->releases;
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
        std::map<std::pair<std::string, int>, Answer> answers;
        std::map<std::pair<std::string, int>, std::size_t> asked;
        std::size_t hanging = 0;
        std::size_t releases = 0;

        // The answer for `family`, when the test gave one (or the name hangs).
        std::optional<Answer> given(const std::string& host, int family) {
            const auto found = answers.find({host, family});
            if (found != answers.end()) return found->second;
            const std::string domain = kHangingDomain;
            if (host.size() >= domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0) {
                return Answer{.error = EAI_AGAIN, .held = true};
            }
            return std::nullopt;
        }

        int resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
            std::unique_lock lock(mutex);
            ++asked[{host, hints->ai_family}];
            std::optional<Answer> answer = given(host, hints->ai_family);
            if (!answer && hints->ai_family == AF_UNSPEC) {
                std::optional<Answer> ipv6 = given(host, AF_INET6);
                std::optional<Answer> ipv4 = given(host, AF_INET);
                if (ipv6 || ipv4) answer = together(host, service, std::move(ipv6), std::move(ipv4));
            }
            if (!answer) {
                lock.unlock();
                return ::getaddrinfo(host, service, hints, result);
            }
            if (answer->held) {
                ++hanging;
                changed.notify_all();
                const std::size_t seen = releases;
                changed.wait(lock, [&] { return releases != seen; });
            }
            if (answer->error != 0) return answer->error;
            lock.unlock();
            return numeric_list(answer->addresses, hints, result);
        }

        // The families' answers as one across families; a family the test gave nothing is the
        // system's.
        Answer together(const char* host, const char* service, std::optional<Answer> ipv6, std::optional<Answer> ipv4) {
            Answer both{.held = (ipv6 && ipv6->held) || (ipv4 && ipv4->held)};
            int error = EAI_NONAME;
            for (auto* family : {&ipv6, &ipv4}) {
                if (!*family) {
                    *family = system_answer(host, service, family == &ipv6 ? AF_INET6 : AF_INET);
                }
                if ((*family)->error != 0) {
                    if ((*family)->error != EAI_NONAME) error = (*family)->error;
                    continue;
                }
                both.addresses.insert(both.addresses.end(), (*family)->addresses.begin(), (*family)->addresses.end());
            }
            if (both.addresses.empty()) both.error = error;
            return both;
        }

        static Answer system_answer(const char* host, const char* service, int family) {
            addrinfo hints{};
            hints.ai_family = family;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            Answer answer;
            answer.error = ::getaddrinfo(host, service, &hints, &list);
            for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
                char numeric[NI_MAXHOST];
                char port[NI_MAXSERV];
                if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, port, sizeof port,
                                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
                    answer.addresses.push_back({numeric, static_cast<std::uint16_t>(std::stoi(port))});
                }
            }
            if (list != nullptr) ::freeaddrinfo(list);
            return answer;
        }

        // The addresses as lists getaddrinfo made, joined into one.
        static int numeric_list(const std::vector<Address>& addresses, const addrinfo* hints, addrinfo** result) {
            addrinfo numeric = *hints;
            numeric.ai_family = AF_UNSPEC;
            numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            addrinfo* first = nullptr;
            addrinfo** tail = &first;
            for (const auto& address : addresses) {
                addrinfo* one = nullptr;
                const int error =
                    ::getaddrinfo(address.numeric.c_str(), std::to_string(address.port).c_str(), &numeric, &one);
                if (error != 0) {
                    if (first != nullptr) ::freeaddrinfo(first);
                    return error;
                }
                *tail = one;
                while (*tail != nullptr) tail = &(*tail)->ai_next;
            }
            *result = first;
            return first == nullptr ? EAI_NONAME : 0;
        }
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Starts on names the stand-in answers, with a bound of the test's.
class ResolverFixture : public VoiceFixture {
protected:
    // Small, so that the texts show the state's own bound is the one in force.
    static constexpr auto kSmallBound = std::chrono::seconds(2);

    ResolverFixture() { state_ = std::make_shared<VoiceSttState>(kSmallBound); }

    void point_at(const std::string& host) {
        config::DeploymentSettings settings = config::deployment();
        settings.deepgram_listen_host = host;
        config::set_deployment_for_testing(settings);
    }

    // `count` sleep on the clock, soon if not now.
    bool sleepers_come_to(std::size_t count) const {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (clock_->sleepers() != count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Nothing sleeps on the clock: the bound's timer is gone with the start.
    bool no_sleepers() const { return sleepers_come_to(0); }

    std::future<framework::ReplyValue> start_async() { return call_async("voice_stt_start", {{"query", "a=1"}}); }

    // A start that opens, then its stop.
    void open_and_stop() {
        EXPECT_EQ(start(), "");
        EXPECT_EQ(next_event(), kOpenEvent);
        EXPECT_EQ(stop(), "");
        EXPECT_EQ(next_event(), kClosedEvent);
    }

    // The start has opened, on `service` and on no other of `all`.
    void expect_opened_on(std::future<framework::ReplyValue>& reply, const fakes::FakeSpeechService& service,
                          const std::vector<const fakes::FakeSpeechService*>& all) {
        ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(error_of(reply.get()), "");
        EXPECT_EQ(next_event(), kOpenEvent);
        EXPECT_EQ(service.connection_count(), 1u);
        std::size_t connections = 0;
        for (const auto* one : all) connections += one->connection_count();
        EXPECT_EQ(connections, 1u);
    }
};

}  // namespace kelo::voice_stt::testing
