// Shared pieces of the framework tests: a private socket per test, an app whose event loop runs
// on its own thread, and a line client that has said hello.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/builder.hpp"
#include "framework/ipc_client.hpp"
#include "framework/ipc_protocol.hpp"

namespace kelo::framework::testing {

// Long enough never to fire on a healthy run; it only turns a hang into a failure. Under the
// sanitizers a 16 MiB line alone takes tens of seconds to get through on a loaded machine.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr auto kPatience = std::chrono::seconds(180);
#else
inline constexpr auto kPatience = std::chrono::seconds(20);
#endif

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Makes a folder the process's working folder for the test's lifetime.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedWorkingFolder() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::filesystem::path old_;
};

// A fresh private folder (mode 0700) with KELO_IPC_SOCKET pointing into it.
class TempSocket {
public:
    TempSocket() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-fw-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        socket_ = folder_ / "ipc.sock";
        env_.emplace("KELO_IPC_SOCKET", socket_.string());
    }
    ~TempSocket() {
        env_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& socket() const { return socket_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path socket_;
    std::optional<ScopedEnv> env_;
};

// A listener at a socket path that is not the user's host: forked, so that it can listen as
// another user (it binds first, then takes that user's id, then listens: the id a client reads
// with SO_PEERCRED is the listener's at that moment). It accepts at most one connection and
// reports how many bytes came in before the client closed it, or that none connected.
class StrangeListener {
public:
    StrangeListener(const std::filesystem::path& socket, std::optional<uid_t> listen_as) {
        int report[2], stop[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls from here on: the test's other threads are not in this process.
            ::close(report[0]);
            ::close(stop[1]);  // else the stop would never come
            ::close(ready[0]);
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
            if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
            if (listen_as && (::setgid(*listen_as) != 0 || ::setuid(*listen_as) != 0)) ::_exit(4);
            if (::listen(listener, 4) != 0) ::_exit(5);
            (void)::write(ready[1], "r", 1);
            pollfd waits[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
            long received = -1;
            if (::poll(waits, 2, 30000) > 0 && (waits[0].revents & POLLIN) != 0) {
                const int peer = ::accept(listener, nullptr, nullptr);
                received = 0;
                char chunk[4096];
                pollfd incoming{peer, POLLIN, 0};
                while (::poll(&incoming, 1, 10000) == 1) {
                    const ssize_t n = ::read(peer, chunk, sizeof(chunk));
                    if (n <= 0) break;
                    received += n;
                }
            }
            (void)::write(report[1], &received, sizeof(received));
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(stop[0]);
        ::close(ready[1]);
        report_ = report[0];
        stop_ = stop[1];
        char byte = 0;
        listening_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~StrangeListener() { (void)received(); }
    StrangeListener(const StrangeListener&) = delete;
    StrangeListener& operator=(const StrangeListener&) = delete;

    bool listening() const { return listening_; }

    // Bytes the client sent before it closed; -1 when it never connected. Ends the listener.
    long received() {
        if (child_ <= 0) return result_;
        if (stop_ >= 0) ::close(std::exchange(stop_, -1));
        if (::read(report_, &result_, sizeof(result_)) != static_cast<ssize_t>(sizeof(result_))) result_ = -2;
        ::close(report_);
        int status = 0;
        ::waitpid(std::exchange(child_, -1), &status, 0);
        return result_;
    }

private:
    pid_t child_ = -1;
    int report_ = -1;
    int stop_ = -1;
    bool listening_ = false;
    long result_ = -1;
};

inline WindowConfig window(std::string label) {
    WindowConfig config;
    config.label = std::move(label);
    config.url = "index.html";
    return config;
}

inline Context context_with(std::vector<std::string> labels) {
    Context context;
    context.identifier = "com.example.kelo-test";
    context.product_name = "Kelo";
    for (auto& label : labels) context.windows.push_back(window(std::move(label)));
    return context;
}

// Runs an app's event loop on its own thread; ends it (if still running) on destruction.
class LoopThread {
public:
    explicit LoopThread(App app) : app_(std::move(app)) {
        ended_ = std::async(std::launch::async, [app = app_] { return app.run(); });
    }
    ~LoopThread() {
        app_.exit();
        if (ended_.valid()) ended_.wait();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // True once the loop has returned (waits up to the patience).
    bool ends() { return ended_.wait_for(kPatience) == std::future_status::ready; }
    bool ended() { return ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // Waits until the loop has handled everything posted before this call.
    bool sync() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        app_.run_on_main([done] { done->set_value(); });
        return future.wait_for(kPatience) == std::future_status::ready;
    }

    const App& app() const { return app_; }

private:
    App app_;
    std::future<int> ended_;
};

// A connected client that has been greeted.
class Client {
public:
    static Client connect(const std::filesystem::path& socket, const ipc::Hello& hello) {
        auto client = ipc::LineClient::connect(socket);
        EXPECT_TRUE(client) << (client ? "" : client.error().message);
        Client c(std::move(*client));
        EXPECT_TRUE(c.client_.send(ipc::hello_line(hello)));
        c.hello_answer = c.next();
        return c;
    }
    static Client tool(const std::filesystem::path& socket) {
        ipc::Hello hello;
        hello.kind = ipc::Hello::Kind::Tool;
        return connect(socket, hello);
    }
    static Client webview(const std::filesystem::path& socket, std::string label) {
        ipc::Hello hello;
        hello.kind = ipc::Hello::Kind::WebView;
        hello.label = std::move(label);
        return connect(socket, hello);
    }

    void send(const std::string& text) { EXPECT_TRUE(client_.send(text)); }
    void request(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    }
    // The next line as JSON; a "closed" marker when the host has closed the connection.
    nlohmann::json next() {
        auto line = client_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        if (!line) return nlohmann::json{{"timeout", true}};
        if (!*line) return nlohmann::json{{"closed", true}};
        return nlohmann::json::parse(**line, nullptr, false);
    }
    // True when the host closes the connection (lines before that are skipped).
    bool closed_by_host() {
        for (;;) {
            auto line = next();
            if (line.contains("closed")) return true;
            if (line.contains("timeout")) return false;
        }
    }
    ipc::LineClient& raw() { return client_; }

    nlohmann::json hello_answer;

private:
    explicit Client(ipc::LineClient client) : client_(std::move(client)) {}
    ipc::LineClient client_;
};

inline const nlohmann::json kHelloOk = {{"hello", "ok"}};

}  // namespace kelo::framework::testing
