// Helpers shared by the runtime's tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace kelo::runtime::testing {

// Runs the task that factory makes on rt and waits for its value (or rethrows its exception).
template <class F>
auto block_on(Runtime& rt, F factory) {
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(factory),
                                 boost::asio::use_future)
        .get();
}

// A door that threads wait at until it is opened (for good).
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Collects log events, so a test can wait for one.
class RecordingLogger : public log::Logger {
public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
        std::vector<log::Field> fields;
    };

    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& event) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({event.level, std::string(event.target), std::string(event.message), event.fields});
        changed_.notify_all();
    }
    std::vector<Line> wait_for_lines(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return lines_.size() >= n; });
        return lines_;
    }
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
};

// Installs a RecordingLogger for the life of the scope.
class ScopedRecordingLogger {
public:
    ScopedRecordingLogger() : logger_(std::make_shared<RecordingLogger>()) { log::set_logger(logger_); }
    ~ScopedRecordingLogger() { log::set_logger(nullptr); }
    RecordingLogger& operator*() const { return *logger_; }
    RecordingLogger* operator->() const { return logger_.get(); }

private:
    std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace kelo::runtime::testing
