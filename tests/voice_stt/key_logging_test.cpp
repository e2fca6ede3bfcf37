// The speech key reaches the service's Authorization header and nothing else: no log line and
// no error text, on any path.
#include <gtest/gtest.h>

#include <mutex>

#include "log/log.hpp"
#include "voice_fixture.hpp"

namespace kelo::voice_stt::testing {
namespace {

// Joins an event's target, message and each field's name and value into one line, so a single
// search per line covers them all.
class CapturingLogger : public log::Logger {
public:
    // Accepts each level and target, so what is logged only at a verbose level is captured too.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& event) override {
        std::string line = std::string(event.target) + " " + std::string(event.message);
        for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
        // The line is built before this lock, which guards only the shared vector.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class KeyLogging : public VoiceFixture {
protected:
    // The logger goes in before the fixture's own set-up and, in TearDown, comes out after the
    // fixture's, so lines written during both are captured.
    void SetUp() override {
        log::set_logger(logger_);
        VoiceFixture::SetUp();
    }
    void TearDown() override {
        VoiceFixture::TearDown();
        log::set_logger(nullptr);
    }
    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(KeyLogging, TheKeyAppearsInNoLogLineAndNoErrorText) {
    std::vector<std::string> errors;
    start_session(0);
    ASSERT_EQ(send_pcm({1, 2}), "");
    service_.send_text(0, "{}");
    EXPECT_EQ(next_event(), R"({"kind":"message","data":{}})");
    ASSERT_EQ(stop(), "");
    EXPECT_EQ(next_event(), kClosedEvent);

    service_.set_behaviour(fakes::FakeSpeechService::Behaviour::refusing(403));
    errors.push_back(start());
    service_.set_behaviour({});
    {
        // Holds kKey whole, so an error text that quoted the refused header value would be found
        // by the search below.
        const std::string bad_key = std::string(kKey) + "\r\n";
        framework::testing::ScopedEnv env("DEEPGRAM_API_KEY", bad_key);
        errors.push_back(start());
    }
    errors.push_back(start({{"query", "a=1\n"}}));

    start_session(2);
    service_.reset(2);
    errors.push_back(next_event());
    // Proves that kKey was the key really sent; without it the searches below could pass for a key
    // never used.
    ASSERT_EQ(service_.connection(0).header("Authorization"), "Token " + std::string(kKey));

    // The order of the pushes matters: 0 is the 403 refusal, 1 the bad key, 2 the bad query, 3 the
    // reset.
    EXPECT_EQ(errors[1], "Invalid Deepgram auth header: failed to parse header value");
    for (const auto& e : errors) EXPECT_EQ(e.find(kKey), std::string::npos) << e;
    const auto lines = logger_->lines();
    EXPECT_FALSE(lines.empty());  // the capture works: the framework logs its start
    for (const auto& line : lines) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

}  // namespace
}  // namespace kelo::voice_stt::testing
