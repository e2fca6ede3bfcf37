// The name look-up of a speech connection's opening. The name is asked three ways at once: as the
// system's resolver answers it across families (getaddrinfo with AF_UNSPEC, where a source that
// holds the name, such as the hosts file, answers for both families), and for IPv6 and IPv4
// apart, so that a network that loses the one answers with the other at once (glibc asking for
// both together waits for both, and asks again one by one after 5 s). getaddrinfo cannot be
// interrupted, and a resolver that gets no answer keeps it for up to half a minute; so each
// look-up runs on a thread of its own, one the opening has given up on holds up no look-up after
// it, and a start whose name is already being asked the same way joins that look-up rather than
// beginning another. An answer with addresses is kept for kAnswerKeptFor, for the starts that
// follow. An answer that comes after a start gave up is not handed to it; one that came before
// and was not taken is dropped by give_up, on the opening's strand.
#pragma once

#include <array>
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
// until getaddrinfo returns). A start on a name that nothing is asking takes three, one for each
// way of asking; one that finds fewer free than it needs fails at once: see NameLookUp::start.
inline constexpr std::size_t kMaxNameLookUps = 12;

// How long the first family's answer waits for the system's answer across families (and an IPv4
// answer for the IPv6 one), so that a name the hosts file holds is answered from it, and IPv6
// goes first where both families answer about together (RFC 8305, section 3).
inline constexpr std::chrono::milliseconds kResolutionDelay{50};

// How long an answer with addresses serves the starts that follow on the same name, as libcurl
// keeps one; measured on the process clock from the moment it came.
inline constexpr std::chrono::seconds kAnswerKeptFor{60};

// getaddrinfo's shape. The system's own unless a test stands in for it; a stand-in's list must be
// one that freeaddrinfo frees (made of lists getaddrinfo made). Setting one, or putting the
// system's back with an empty function, forgets every answer kept and every look-up under way
// (which then ends on its own).
using GetAddrInfo = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;
void set_get_addr_info_for_testing(GetAddrInfo get_addr_info);
// The look-up threads that have not ended yet.
std::size_t name_look_ups_running();

struct AddrInfoFree {
    void operator()(const addrinfo* list) const;
};
// Shared by the starts that take one answer, and by the answers kept.
using AddrInfoList = std::shared_ptr<const addrinfo>;

struct NameLookUpAnswer {
    int family = 0;        // what was asked for: AF_UNSPEC (across families), AF_INET6 or AF_INET
    int error = 0;         // what getaddrinfo returned
    int system_error = 0;  // errno after it, which tells an EAI_SYSTEM failure
    AddrInfoList addresses;
};

class NameLookUp {
public:
    // Starts looking up `host` for TCP to `service` (a port number), as getaddrinfo with no flags,
    // across families, for IPv6 and for IPv4. An answer kept across families is all there is to
    // it; a family's kept answer is at hand at once; a look-up of the same name the same way that
    // is under way is joined. Fails when fewer places of kMaxNameLookUps are free than new
    // look-ups are needed ("the name look-up of HOST cannot begin: 12 earlier look-ups are still
    // waiting for the system's resolver", with the number under way) or no thread could be made.
    static support::Result<std::shared_ptr<NameLookUp>, std::string> start(const std::string& host,
                                                                           const std::string& service);

    // Returns once an answer is at hand for take(): at once when one is, when every answer has
    // been taken, or when the look-up was given up (then also as soon as that comes). An aborted
    // wait loses nothing: an answer it had got stays at hand. The calls that follow are for the
    // opening's strand alone.
    runtime::Task<void> wait();
    // The answer at hand, if any; the answers come in the order they came.
    std::optional<NameLookUpAnswer> take();
    // An answer is at hand or still to come.
    bool answers_left() const;
    // The answer asked `family`'s way is still to come (not taken, and not given up on).
    bool awaits(int family) const;
    // Drops the answers not taken; those still to come are not handed over.
    void give_up();

    using Answers = runtime::Queue<NameLookUpAnswer>;
    explicit NameLookUp(std::shared_ptr<Answers> answers);

private:
    std::shared_ptr<Answers> answers_;
    std::optional<NameLookUpAnswer> at_hand_;
    // The ways the name was asked whose answers are still to come: AF_UNSPEC, AF_INET6, AF_INET.
    std::array<bool, 3> to_come_{};
};

}  // namespace kelo::voice_stt
