// Shared pieces of the connector client's tests: captured log events, a private settings folder,
// the process clock replaced for a test, and running a task to its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "framework/fixture.hpp"
#include "kelo_connect/client.hpp"
#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace kelo::kelo_connect::testing {

using framework::testing::ScopedEnv;

// Holds its own copies of the target, message and fields, so an event can still be read after the
// logging call that made it has returned.
struct LoggedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;

    // Gives the value of the first field with this name. A missing field gives nullopt, which a
    // test can tell from a field whose value is empty.
    std::optional<std::string> field(std::string_view name) const {
        for (const auto& f : fields) {
            if (f.name == name) return f.value;
        }
        return std::nullopt;
    }
    // Everything the line would show.
    std::string all_text() const {
        // The level is left out. Target "t", message "m" and a field n of value 1 give "t m n=1".
        std::string out = target + " " + message;
        for (const auto& f : fields) out += " " + f.name + "=" + f.value;
        return out;
    }
};

// Records every event at every level while it lives.
class LogCapture : public log::Logger {
public:
    static std::shared_ptr<LogCapture> install() {
        auto capture = std::make_shared<LogCapture>();
        log::set_logger(capture);
        return capture;
    }
    ~LogCapture() override = default;

    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& e) override {
        // Events may be logged on a runtime thread while the test thread reads them, so each
        // access to events_ takes the mutex. It is mutable because the const readers lock it too.
        std::lock_guard lock(mutex_);
        events_.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
    }
    // Returns a copy made under the lock, so a caller can walk the list while further events
    // arrive.
    std::vector<LoggedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<LoggedEvent> with_target(std::string_view target) const {
        std::vector<LoggedEvent> out;
        for (auto& e : events()) {
            if (e.target == target) out.push_back(e);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedEvent> events_;
};

// Captures for one scope. The end of the scope sets a null logger and does not put back the one
// that was there before, so two of these must not be nested.
class ScopedLogCapture {
public:
    ScopedLogCapture() : capture_(LogCapture::install()) {}
    ~ScopedLogCapture() { log::set_logger(nullptr); }
    LogCapture* operator->() const { return capture_.get(); }

private:
    std::shared_ptr<LogCapture> capture_;
};

// APPDATA pointing to a fresh folder, and the connector's variables unset, for the test's life.
class ScopedSettingsFolder {
public:
    ScopedSettingsFolder() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-connect-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        appdata_.emplace("APPDATA", folder_.string());
        url_.emplace("KELO_CONNECT_URL", std::nullopt);
        key_.emplace("KELO_CONNECT_API_KEY", std::nullopt);
        timeout_.emplace("KELO_CONNECT_REQUEST_TIMEOUT_SECS", std::nullopt);
        interval_.emplace("KELO_CONNECT_HEALTH_INTERVAL_SECS", std::nullopt);
    }
    ~ScopedSettingsFolder() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the test process.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    const std::filesystem::path& folder() const { return folder_; }
    // Only the path is built here. The constructor creates neither the "kelo" folder nor the file,
    // so a test starts without settings until write_settings runs.
    std::filesystem::path settings_file() const { return folder_ / "kelo" / "kelo-connect-settings.json"; }
    void write_settings(const std::string& text) const {
        std::filesystem::create_directories(settings_file().parent_path());
        std::FILE* f = std::fopen(settings_file().c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::optional<std::string> read_settings() const {
        std::FILE* f = std::fopen(settings_file().c_str(), "rb");
        // No file to open gives nullopt, while an empty file gives an empty string.
        if (f == nullptr) return std::nullopt;
        std::string text;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
        return text;
    }

private:
    std::filesystem::path folder_;
    // Optional because the constructor fills them in its body, once the folder's name is known.
    std::optional<ScopedEnv> appdata_, url_, key_, timeout_, interval_;
};

// Installs a virtual clock as the process clock for the test's life.
class ScopedVirtualClock {
public:
    // With auto_advance a test need not move time itself; with false it calls advance. Declare
    // this before the Runtime, so that the runtime is destroyed while the clock is still
    // installed.
    explicit ScopedVirtualClock(bool auto_advance = true) {
        runtime::VirtualClock::Options options;
        options.auto_advance = auto_advance;
        clock_ = std::make_shared<runtime::VirtualClock>(options);
        runtime::set_clock(clock_);
    }
    ~ScopedVirtualClock() { runtime::set_clock(nullptr); }
    runtime::VirtualClock& operator*() const { return *clock_; }
    runtime::VirtualClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<runtime::VirtualClock> clock_;
};

// Runs the task the factory makes on rt and waits for its value.
template <class F>
auto block_on(runtime::Runtime& rt, F factory) {
    using T = typename std::invoke_result_t<F&>::value_type;
    // co_spawn hands over a default-constructed value beside an exception, so the optional lets T
    // be a type without a default constructor. The wrapper owns the factory, which keeps the
    // factory's captures alive until the task ends.
    auto wrapper = [factory = std::move(factory)]() mutable -> runtime::Task<std::optional<T>> {
        co_return co_await factory();
    };
    // get() blocks the calling thread and rethrows what the task threw, so call this from the test
    // thread and not from one that has to run the task. The optional holds a value whenever get()
    // returns.
    return std::move(*boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(wrapper),
                                            boost::asio::use_future)
                          .get());
}

// A configuration for the connector at `base_url` (validated as the operator would type it).
inline KeloConnectConfig config_for(const std::string& base_url, std::optional<std::string> api_key = std::nullopt) {
    KeloConnectConfig config;
    auto url = config::validate_base_url(base_url);
    // ASSERT cannot be used in a function that returns a value. A refused URL marks the test as
    // failed and leaves base_url at its default.
    EXPECT_TRUE(url) << base_url;
    if (url) config.base_url = *url;
    config.api_key = std::move(api_key);
    config.request_timeout = Seconds(5);
    return config;
}

}  // namespace kelo::kelo_connect::testing
