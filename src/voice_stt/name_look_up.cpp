#include "voice_stt/name_look_up.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.hpp"

namespace kelo::voice_stt {

namespace {

// Trivially destructible, so a look-up thread that ends while the process exits still finds it.
constinit std::atomic<std::size_t> g_look_ups_running{0};

// The ways a name is asked, in the order of NameLookUp::to_come_.
constexpr int kWays[] = {AF_UNSPEC, AF_INET6, AF_INET};

std::size_t way_of(int family) {
    return static_cast<std::size_t>(std::find(std::begin(kWays), std::end(kWays), family) - std::begin(kWays));
}

// One getaddrinfo call, shared by the starts that ask the same name the same way while it is under
// way, and its answer once it has come with addresses, until kAnswerKeptFor has passed.
struct SharedLookUp {
    std::vector<std::shared_ptr<NameLookUp::Answers>> waiting;
    std::optional<NameLookUpAnswer> answer;
    runtime::SteadyTime came{};
};

using LookUpKey = std::tuple<std::string, std::string, int>;  // host, service, family

struct Registry {
    std::mutex mutex;
    GetAddrInfo get_addr_info;
    std::map<LookUpKey, std::shared_ptr<SharedLookUp>> look_ups;
};

Registry& registry() {
    // Never destroyed: a look-up thread may end while the process exits.
    static auto* registry = new Registry();
    return *registry;
}

// Takes `count` of the kMaxNameLookUps places, if that many are free; otherwise says how many are
// taken.
std::optional<std::size_t> take_places(std::size_t count) {
    std::size_t running = g_look_ups_running.load();
    do {
        if (running + count > kMaxNameLookUps) return running;
    } while (!g_look_ups_running.compare_exchange_weak(running, running + count));
    return std::nullopt;
}

// On the look-up's own thread: everything it holds is let go before its place is. A start that
// gave up has closed its queue, which refuses the answer.
void look_up_and_deliver(std::shared_ptr<SharedLookUp> look_up, LookUpKey key, GetAddrInfo get_addr_info) {
    const auto& [host, service, family] = key;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    errno = 0;
    NameLookUpAnswer answer;
    answer.family = family;
    answer.error = get_addr_info(host.c_str(), service.c_str(), &hints, &list);
    answer.system_error = errno;
    answer.addresses = AddrInfoList(list, AddrInfoFree{});
    const runtime::SteadyTime came = runtime::clock().now();

    std::vector<std::shared_ptr<NameLookUp::Answers>> waiting;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        waiting = std::move(look_up->waiting);
        const auto found = r.look_ups.find(key);
        // Gone when the resolver was replaced meanwhile (a test's).
        if (found != r.look_ups.end() && found->second == look_up) {
            if (answer.error == 0 && answer.addresses) {
                look_up->answer = answer;
                look_up->came = came;
            } else {
                r.look_ups.erase(found);
            }
        }
    }
    for (const auto& answers : waiting) (void)answers->try_push(answer);
}

}  // namespace

void set_get_addr_info_for_testing(GetAddrInfo get_addr_info) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.get_addr_info = std::move(get_addr_info);
    r.look_ups.clear();
}

std::size_t name_look_ups_running() { return g_look_ups_running.load(); }

void AddrInfoFree::operator()(const addrinfo* list) const {
    if (list != nullptr) ::freeaddrinfo(const_cast<addrinfo*>(list));
}

NameLookUp::NameLookUp(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}

support::Result<std::shared_ptr<NameLookUp>, std::string> NameLookUp::start(const std::string& host,
                                                                            const std::string& service) {
    const runtime::SteadyTime now = runtime::clock().now();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.look_ups, [&](const auto& entry) {
        return entry.second->answer && now - entry.second->came >= kAnswerKeptFor;
    });

    // What is there already: the look-up of each way under way, or its answer kept.
    std::array<std::shared_ptr<SharedLookUp>, std::size(kWays)> existing;
    for (std::size_t way = 0; way < std::size(kWays); ++way) {
        const auto found = r.look_ups.find({host, service, kWays[way]});
        if (found != r.look_ups.end()) existing[way] = found->second;
    }
    // An answer across families kept is the whole answer.
    const std::size_t ways = existing[0] && existing[0]->answer ? 1 : std::size(kWays);
    const auto needed = static_cast<std::size_t>(std::count(existing.begin(), existing.begin() + ways, nullptr));
    if (const std::optional<std::size_t> running = take_places(needed)) {
        return support::err(fmt::format(
            "the name look-up of {} cannot begin: {} earlier look-ups are still waiting for the system's resolver",
            host, *running));
    }

    // Every place taken is given back unless a thread holds it; every look-up entered without a
    // thread to answer it is taken out again.
    std::size_t places = needed;
    std::optional<LookUpKey> unanswered;
    std::shared_ptr<NameLookUp> look_up;
    try {
        look_up = std::make_shared<NameLookUp>(std::make_shared<Answers>(std::size(kWays)));
        for (std::size_t way = 0; way < ways; ++way) {
            look_up->to_come_[way] = true;
            const std::shared_ptr<SharedLookUp>& known = existing[way];
            if (known && known->answer) {
                (void)look_up->answers_->try_push(*known->answer);
            } else if (known) {
                known->waiting.push_back(look_up->answers_);
            } else {
                LookUpKey key{host, service, kWays[way]};
                auto shared = std::make_shared<SharedLookUp>();
                shared->waiting.push_back(look_up->answers_);
                unanswered = key;
                r.look_ups[key] = shared;
                GetAddrInfo get_addr_info = r.get_addr_info;
                if (!get_addr_info) get_addr_info = ::getaddrinfo;
                std::thread([shared = std::move(shared), key = std::move(key),
                             get_addr_info = std::move(get_addr_info)]() mutable {
                    look_up_and_deliver(std::move(shared), std::move(key), std::move(get_addr_info));
                    g_look_ups_running.fetch_sub(1);
                }).detach();
                unanswered.reset();
                --places;
            }
        }
    } catch (const std::exception& e) {
        // A thread already under way ends on its own, its answer refused by the closed queue.
        if (unanswered) r.look_ups.erase(*unanswered);
        g_look_ups_running.fetch_sub(places);
        if (look_up) look_up->answers_->close();
        return support::err(fmt::format("cannot resolve {}: {}", host, e.what()));
    }
    return look_up;
}

runtime::Task<void> NameLookUp::wait() {
    if (at_hand_ || std::none_of(to_come_.begin(), to_come_.end(), [](bool left) { return left; })) co_return;
    // Held across the wait: the look-up may be let go meanwhile.
    const std::shared_ptr<Answers> answers = answers_;
    std::optional<NameLookUpAnswer> answer = co_await answers->pop();
    if (!answer) {  // given up
        to_come_.fill(false);
        co_return;
    }
    to_come_[way_of(answer->family)] = false;
    at_hand_ = std::move(answer);
}

std::optional<NameLookUpAnswer> NameLookUp::take() { return std::exchange(at_hand_, std::nullopt); }

bool NameLookUp::answers_left() const {
    return at_hand_ || (std::any_of(to_come_.begin(), to_come_.end(), [](bool left) { return left; }) &&
                        !answers_->closed());
}

bool NameLookUp::awaits(int family) const {
    const std::size_t way = way_of(family);
    return way < to_come_.size() && to_come_[way] && !answers_->closed();
}

void NameLookUp::give_up() {
    answers_->close();
    at_hand_.reset();
    while (answers_->try_pop()) {
    }
}

}  // namespace kelo::voice_stt
