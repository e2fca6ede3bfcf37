#include "voice_stt/name_look_up.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kelo::voice_stt {

namespace {

// Trivially destructible, so a look-up thread that ends while the process exits still finds it.
constinit std::atomic<std::size_t> g_look_ups_running{0};

std::mutex g_get_addr_info_mutex;
GetAddrInfo g_get_addr_info;

GetAddrInfo current_get_addr_info() {
    std::lock_guard lock(g_get_addr_info_mutex);
    if (g_get_addr_info) return g_get_addr_info;
    return [](const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
        return ::getaddrinfo(host, service, hints, result);
    };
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

// On the look-up's own thread: everything it holds is let go before its place is. A queue closed
// by give_up refuses the answer, which then goes here.
void look_up_and_deliver(std::shared_ptr<NameLookUp::Answers> answers, GetAddrInfo get_addr_info, int family,
                         std::string host, std::string service) {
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
    answer.addresses.reset(list);
    (void)answers->try_push(std::move(answer));
}

}  // namespace

void set_get_addr_info_for_testing(GetAddrInfo get_addr_info) {
    std::lock_guard lock(g_get_addr_info_mutex);
    g_get_addr_info = std::move(get_addr_info);
}

std::size_t name_look_ups_running() { return g_look_ups_running.load(); }

void AddrInfoFree::operator()(addrinfo* list) const {
    if (list != nullptr) ::freeaddrinfo(list);
}

NameLookUp::NameLookUp(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}

support::Result<std::shared_ptr<NameLookUp>, std::string> NameLookUp::start(const std::string& host,
                                                                            const std::string& service) {
    constexpr int kFamilies[] = {AF_INET6, AF_INET};
    if (const std::optional<std::size_t> running = take_places(std::size(kFamilies))) {
        return support::err(fmt::format(
            "the name look-up of {} cannot begin: {} earlier look-ups are still waiting for the system's resolver",
            host, *running));
    }
    auto look_up = std::make_shared<NameLookUp>(std::make_shared<Answers>(std::size(kFamilies)));
    const GetAddrInfo get_addr_info = current_get_addr_info();
    std::size_t started = 0;
    try {
        for (const int family : kFamilies) {
            std::thread([answers = look_up->answers_, get_addr_info, family, host, service]() mutable {
                look_up_and_deliver(std::move(answers), std::move(get_addr_info), family, std::move(host),
                                    std::move(service));
                g_look_ups_running.fetch_sub(1);
            }).detach();
            ++started;
        }
    } catch (const std::system_error& e) {
        // A thread already under way ends on its own, its answer dropped.
        look_up->give_up();
        g_look_ups_running.fetch_sub(std::size(kFamilies) - started);
        return support::err(fmt::format("cannot resolve {}: {}", host, e.what()));
    }
    return look_up;
}

runtime::Task<void> NameLookUp::wait() {
    if (at_hand_ || to_come_ == 0) co_return;
    // Held across the wait: the look-up may be let go meanwhile.
    const std::shared_ptr<Answers> answers = answers_;
    std::optional<NameLookUpAnswer> answer = co_await answers->pop();
    if (!answer) {  // given up
        to_come_ = 0;
        co_return;
    }
    --to_come_;
    at_hand_ = std::move(answer);
}

std::optional<NameLookUpAnswer> NameLookUp::take() { return std::exchange(at_hand_, std::nullopt); }

bool NameLookUp::answers_left() const { return at_hand_ || (to_come_ != 0 && !answers_->closed()); }

void NameLookUp::give_up() {
    answers_->close();
    at_hand_.reset();
    while (answers_->try_pop()) {
    }
}

}  // namespace kelo::voice_stt
