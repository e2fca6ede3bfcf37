#include "voice_stt/name_look_up.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kelo::voice_stt {

// Shared by the look-up's thread and its opening; whichever comes last frees it.
struct NameLookUp::State {
    std::mutex mutex;
    std::optional<NameLookUpAnswer> answer;
    bool answered = false;
    bool given_up = false;
    std::function<void()> resume;  // the opening's wait, while it waits
};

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

// Takes one of the kMaxNameLookUps places, if one is free.
bool take_place() {
    std::size_t running = g_look_ups_running.load();
    do {
        if (running >= kMaxNameLookUps) return false;
    } while (!g_look_ups_running.compare_exchange_weak(running, running + 1));
    return true;
}

// On the look-up's own thread: everything it holds is let go before its place is.
void look_up_and_deliver(std::shared_ptr<NameLookUp::State> state, GetAddrInfo get_addr_info, std::string host,
                         std::string service) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    errno = 0;
    NameLookUpAnswer answer;
    answer.error = get_addr_info(host.c_str(), service.c_str(), &hints, &list);
    answer.system_error = errno;
    answer.addresses.reset(list);

    std::function<void()> resume;
    {
        std::lock_guard lock(state->mutex);
        state->answered = true;
        if (!state->given_up) state->answer = std::move(answer);
        resume = std::move(state->resume);
        state->resume = nullptr;
    }
    if (resume) resume();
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

NameLookUp::NameLookUp(std::shared_ptr<State> state) : state_(std::move(state)) {}

support::Result<std::shared_ptr<NameLookUp>, std::string> NameLookUp::start(const std::string& host,
                                                                            const std::string& service) {
    if (!take_place()) {
        return support::err(fmt::format(
            "the name look-up of {} cannot begin: {} earlier look-ups are still waiting for the system's resolver",
            host, kMaxNameLookUps));
    }
    auto state = std::make_shared<State>();
    try {
        std::thread([state, get_addr_info = current_get_addr_info(), host, service]() mutable {
            look_up_and_deliver(std::move(state), std::move(get_addr_info), std::move(host), std::move(service));
            g_look_ups_running.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        g_look_ups_running.fetch_sub(1);
        return support::err(fmt::format("cannot resolve {}: {}", host, e.what()));
    }
    return std::make_shared<NameLookUp>(std::move(state));
}

runtime::Task<std::optional<NameLookUpAnswer>> NameLookUp::answer() {
    auto state = state_;
    std::function<void(std::function<void()>)> wait = [state](std::function<void()> resume) {
        {
            std::lock_guard lock(state->mutex);
            if (!state->answered && !state->given_up) {
                state->resume = std::move(resume);
                return;
            }
        }
        resume();
    };
    std::function<void()> cancel = [state] { NameLookUp(state).give_up(); };
    co_await runtime::await_resumption(std::move(wait), std::move(cancel));
    std::lock_guard lock(state->mutex);
    if (state->given_up || !state->answer) co_return std::nullopt;
    co_return std::move(state->answer);
}

void NameLookUp::give_up() {
    std::function<void()> resume;
    std::optional<NameLookUpAnswer> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->given_up = true;
        dropped = std::move(state_->answer);
        state_->answer.reset();
        resume = std::move(state_->resume);
        state_->resume = nullptr;
    }
    if (resume) resume();
}

}  // namespace kelo::voice_stt
