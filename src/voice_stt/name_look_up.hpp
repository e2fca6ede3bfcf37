// The name look-up of a speech connection's opening: IPv6 and IPv4 asked apart, so that a network
// that loses the one answers with the other at once (glibc asking for both together waits for
// both, and asks again one by one after 5 s). getaddrinfo cannot be interrupted, and a resolver
// that gets no answer keeps it for up to half a minute; so each family's look-up runs on a thread
// of its own, and one the opening has given up on holds up no look-up after it. An answer that
// comes after the give-up is dropped on its look-up's thread; one that came before it, and was
// not taken, is dropped by give_up, on the opening's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

struct addrinfo;

namespace kelo::voice_stt {

// The most look-up threads under way at once, those given up on included (each holds its thread
// until getaddrinfo returns). A start takes two, one for each address family; one that finds
// fewer free fails at once: see NameLookUp::start.
inline constexpr std::size_t kMaxNameLookUps = 8;

// How long an IPv4 answer waits for the IPv6 one still to come, so that IPv6 goes first where
// both answer about together (RFC 8305, section 3). An IPv6 answer is used at once.
inline constexpr std::chrono::milliseconds kResolutionDelay{50};

// getaddrinfo's shape. The system's own unless a test stands in for it; a stand-in's list must be
// one that freeaddrinfo frees (one getaddrinfo made).
using GetAddrInfo = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;
// An empty function puts the system's back.
void set_get_addr_info_for_testing(GetAddrInfo get_addr_info);
// The look-up threads that have not ended yet.
std::size_t name_look_ups_running();

struct AddrInfoFree {
    void operator()(addrinfo* list) const;
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct NameLookUpAnswer {
    int family = 0;        // what was asked for: AF_INET6 or AF_INET
    int error = 0;         // what getaddrinfo returned
    int system_error = 0;  // errno after it, which tells an EAI_SYSTEM failure
    AddrInfoList addresses;
};

class NameLookUp {
public:
    // Starts looking up `host` for TCP to `service` (a port number), as getaddrinfo with no flags,
    // once for IPv6 and once for IPv4. Fails when fewer than two of kMaxNameLookUps places are
    // free ("the name look-up of HOST cannot begin: 8 earlier look-ups are still waiting for the
    // system's resolver", with the number under way) or no thread could be made.
    static support::Result<std::shared_ptr<NameLookUp>, std::string> start(const std::string& host,
                                                                           const std::string& service);

    // Returns once a family's answer is at hand for take(): at once when one is, when both have
    // been taken, or when the look-up was given up (then also as soon as that comes). An aborted
    // wait loses nothing: an answer it had got stays at hand. The calls that follow are for the
    // opening's strand alone.
    runtime::Task<void> wait();
    // The answer at hand, if any; the answers come in the order the families answered.
    std::optional<NameLookUpAnswer> take();
    // An answer is at hand or still to come.
    bool answers_left() const;
    // Drops the answers not taken; the look-ups still under way drop theirs when they come.
    void give_up();

    using Answers = runtime::Queue<NameLookUpAnswer>;
    explicit NameLookUp(std::shared_ptr<Answers> answers);

private:
    std::shared_ptr<Answers> answers_;
    std::optional<NameLookUpAnswer> at_hand_;
    std::size_t to_come_ = 2;
};

}  // namespace kelo::voice_stt
