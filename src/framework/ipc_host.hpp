// The event loop and the IPC host that runs on it: one io_context on the thread that calls
// run(), a listening Unix socket, and one connection object per client. Everything that touches
// a connection happens on that thread; the public calls below may come from any thread and are
// posted to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/invocation.hpp"
#include "support/result.hpp"

namespace kelo::framework {

// What the host asks of the application; each is called on the loop thread.
struct HostCallbacks {
    std::function<void(Invocation&&)> invoke;
    // A web view says hello for a window: the window's id, or the refusal text.
    std::function<support::Result<std::uint64_t, std::string>(const std::string& label)> attach_webview;
    std::function<void(std::uint64_t window_id)> webview_gone;
    // Empty: hand-overs are refused.
    std::function<void(std::vector<std::string> args, std::string cwd)> handover;
    std::function<void(int signal_number)> stop_signal;  // SIGINT or SIGTERM while running
};

inline constexpr std::size_t kMaxUnreadBytesPerClient = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t kMaxUnreadBytesTotal = std::size_t{512} * 1024 * 1024;
inline constexpr std::size_t kMaxUnfinishedInputBytesTotal = std::size_t{128} * 1024 * 1024;
inline constexpr std::size_t kMaxRequestBytesInHand = std::size_t{64} * 1024 * 1024;
// What a document of small numbers may take for each byte of its line (a value's slot and the
// array's spare room for each "0,"): against kMaxRequestBytesInHand, a parse under way counts as
// this much until its document is known.
inline constexpr std::size_t kParsedBytesPerLineByte = 16;
// A longer request line is parsed on one of kParseThreads threads instead of the event loop.
inline constexpr std::size_t kMaxLineBytesParsedOnLoop = 64 * 1024;
inline constexpr std::size_t kParseThreads = 2;
inline constexpr std::size_t kMaxClients = 1024;
inline constexpr std::size_t kMaxClientsBeforeHello = 64;
// Descriptors the program keeps for its own files, below the open-file limit, whatever the clients do.
inline constexpr std::size_t kDescriptorsKeptForFiles = 256;
inline constexpr std::chrono::milliseconds kHelloTimeout{10'000};
inline constexpr std::chrono::milliseconds kLineTimeout{60'000};
// The log lines that clients cause, over all of them together: a burst, then this rate; what is
// left out is summed up in one line a second.
inline constexpr std::size_t kClientLogBytesPerSecond = 32 * 1024;
inline constexpr std::size_t kClientLogBurstBytes = 64 * 1024;
inline constexpr std::chrono::seconds kClientLogSummaryInterval{1};

// What the host keeps for its clients before it drops one. Sizes count the buffers the host
// really holds (their capacity).
struct IpcLimits {
    // A single reply larger than this is answered with an error instead, and a single event
    // larger than this is left out for that client; a client whose unread output passes it is
    // dropped.
    std::size_t max_unread_bytes_per_client = kMaxUnreadBytesPerClient;
    // Over every client together; past it, the client with the most unread output goes first
    // (a web view only when no other client holds any).
    std::size_t max_unread_bytes_total = kMaxUnreadBytesTotal;
    // The request lines that have begun and not ended yet (each at most ipc::kMaxLineBytes), over
    // every client together; past it, the client with the largest goes first.
    std::size_t max_unfinished_input_bytes_total = kMaxUnfinishedInputBytesTotal;
    // What the complete requests the host holds over every client take: a line's text while it
    // waits for its turn or is parsed, its document as it is built, and the document until its
    // command has decoded the arguments and it is freed. A long line is parsed only while these
    // stay within it (see kParsedBytesPerLineByte), or while no other document is being parsed or
    // kept. A client that holds a line of its own reads on only while these and its own
    // unfinished line stay within it (or while no complete request is in hand); nobody is
    // dropped for it. Unfinished lines do not
    // count: an idle one never holds up another client's line, and max_unfinished_input_bytes_total
    // bounds them.
    std::size_t max_request_bytes_in_hand = kMaxRequestBytesInHand;
    // Clients at once, and of them those that have not said hello yet. Past the first, a new
    // client is refused; past the second, the one that has waited longest goes. The host takes
    // fewer when the open-file limit leaves less room beside kDescriptorsKeptForFiles.
    std::size_t max_clients = kMaxClients;
    std::size_t max_clients_before_hello = kMaxClientsBeforeHello;
    // A client that has not said hello in this time is closed, as is one that has begun a line
    // and not ended it in this time.
    std::chrono::milliseconds hello_timeout = kHelloTimeout;
    std::chrono::milliseconds line_timeout = kLineTimeout;
};

// SIGINT and SIGTERM are handled by the running host only. Called first thing in main, before
// any other thread exists (threads inherit it), this holds them back on every thread until
// run() is ready for them: a signal that comes in during start-up is handled then, instead of
// killing the process with its socket left behind.
void hold_stop_signals();

class IpcHost {
public:
    // Binds and listens on `socket` (whose folder has been checked and whose stale file has
    // been cleared by the caller). Nothing is accepted before run().
    static support::Result<std::unique_ptr<IpcHost>, std::string> listen(const std::filesystem::path& socket,
                                                                         HostCallbacks callbacks,
                                                                         IpcLimits limits = {});
    ~IpcHost();  // finishes the host if run() has not
    IpcHost(const IpcHost&) = delete;
    IpcHost& operator=(const IpcHost&) = delete;

    // Thread-safe. After the loop has ended these do nothing.
    void post(std::function<void()> fn);
    void broadcast(std::string line);                              // every web view and tool
    void send_to_window(std::uint64_t window_id, std::string line);  // that window's web view and every tool
    void close_webview(std::uint64_t window_id);                   // after what was queued for it is written
    void request_stop();  // drains every connection briefly, then ends run()
    // Destroys `doomed` on one of the parse threads, in turn with the parses, instead of the
    // calling thread: a request's document of millions of values takes seconds to free, and on
    // the loop every client would wait for it. After the loop has ended it goes here, and so does
    // what the command of a request parsed on the loop (a line of at most
    // kMaxLineBytesParsedOnLoop) gives back while it is dispatched there: a document that small
    // frees faster than a parse thread wakes.
    void free_off_loop(std::shared_ptr<void> doomed);

    // Runs the loop on the calling thread until request_stop; then removes the socket. Returns
    // at once when the loop has already ended.
    void run();

    struct Impl;

private:
    explicit IpcHost(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::framework
