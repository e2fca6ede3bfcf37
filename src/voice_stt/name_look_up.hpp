// The name look-up of a speech connection's opening. getaddrinfo cannot be interrupted, and a
// resolver that gets no answer keeps it for up to half a minute; so each look-up runs on a thread
// of its own, and one the opening has given up on holds up no look-up after it. Its answer is then
// dropped on that thread when it comes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "support/result.hpp"

struct addrinfo;

namespace kelo::voice_stt {

// The most look-ups that may be under way at once, those given up on included (each holds a thread
// until getaddrinfo returns). A start beyond it fails at once: see NameLookUp::start.
inline constexpr std::size_t kMaxNameLookUps = 8;

// getaddrinfo's shape. The system's own unless a test stands in for it; a stand-in's list must be
// one that freeaddrinfo frees (one getaddrinfo made).
using GetAddrInfo = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;
// An empty function puts the system's back.
void set_get_addr_info_for_testing(GetAddrInfo get_addr_info);
// The look-ups whose threads have not ended yet.
std::size_t name_look_ups_running();

struct AddrInfoFree {
    void operator()(addrinfo* list) const;
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct NameLookUpAnswer {
    int error = 0;         // what getaddrinfo returned
    int system_error = 0;  // errno after it, which tells an EAI_SYSTEM failure
    AddrInfoList addresses;
};

class NameLookUp {
public:
    // Starts looking up `host` for TCP to `service` (a port number), as getaddrinfo with no flags.
    // Fails when kMaxNameLookUps are under way ("the name look-up of HOST cannot begin: 8 earlier
    // look-ups are still waiting for the system's resolver") or no thread could be made.
    static support::Result<std::shared_ptr<NameLookUp>, std::string> start(const std::string& host,
                                                                           const std::string& service);

    // The answer once it comes; nothing once given up (at once, if the wait is under way then).
    runtime::Task<std::optional<NameLookUpAnswer>> answer();
    // From any thread; the look-up's thread drops the answer.
    void give_up();

    struct State;
    explicit NameLookUp(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace kelo::voice_stt
