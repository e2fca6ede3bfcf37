// The deployment settings file: read only when no one but its user could have written it, and
// a file that is not read is named in one warning that says why.
#include "config/deployment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/foreign_file.hpp"
#include "log/log.hpp"

namespace kelo::config {
namespace {

namespace fs = std::filesystem;

// The messages of every warning logged while it lives.
class WarningCapture final : public log::Logger {
public:
    // The level filter sits here alone. The write method keeps whatever it is handed, so the exact
    // counts below rely on the log asking this first.
    bool enabled(log::Level level, std::string_view) const override { return level >= log::Level::Warn; }
    void write(const log::Event& event) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(event.message);
    }
    // Hands out a copy made under the lock, so a test can hold an earlier list while later
    // messages are still being added.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Gives each test a fresh directory and puts the capture in as the logger for as long as the test
// runs. The capture is never emptied, so a test that loops over rows has to compare against the
// count before its own read.
class DeploymentFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in the buffer itself, so the pattern must be a
        // writable string and root_ can be set only afterwards.
        std::string pattern = (fs::temp_directory_path() / "kelo-deployment-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        log::set_logger(capture_);
    }
    void TearDown() override {
        // Take the capture out before the fixture goes, so that later tests do not log into it.
        // The removal below takes an error code so that a failed clean-up does not throw.
        log::set_logger(nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes the same path on every call, replacing the text and mode of the row before. Each mode
    // used here keeps the owner's write bit, which lets the next row open the file again.
    fs::path write(const std::string& text, mode_t mode = 0600) const {
        const fs::path file = root_ / "kelo-deployment.json";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // file before the mode changes. Setting the mode explicitly keeps the umask from deciding
        // the outcome.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_TRUE(foreign::set_mode(file, mode));
        return file;
    }
    std::vector<std::string> warnings() const { return capture_->messages(); }

    fs::path root_;
    std::shared_ptr<WarningCapture> capture_ = std::make_shared<WarningCapture>();
};

// Both values differ from what an unread file leaves behind, so each field shows by itself whether
// the file was taken.
constexpr const char* kPlanted = R"({"anthropicApiKey":"sk-planted","anthropicEndpoint":"http://127.0.0.1:9"})";

// The state after a refused file: no key at all, and the endpoint back at its default rather than
// empty.
void expect_nothing_taken(const DeploymentSettings& settings) {
    EXPECT_EQ(settings.anthropic_api_key, std::nullopt);
    EXPECT_EQ(settings.anthropic_endpoint, "https://api.anthropic.com");
}

TEST_F(DeploymentFile, OnlyThisUsersOwnFileIsRead) {
    struct Case {
        const char* name;
        mode_t mode;
        const char* reason;  // none: read
    };
    // Only the write bits of group and others (022) matter. 0644 & 022 is 0, so being readable by
    // all is accepted, while 0664 and 0620 both leave 020 and are refused, although 0620 gives
    // others nothing.
    const Case cases[] = {
        {"private", 0600, nullptr},
        {"readable_by_all", 0644, nullptr},
        {"writable_by_all", 0666, "writable by group or others"},
        {"writable_by_its_group", 0664, "writable by group or others"},
        {"writable_by_group", 0620, "writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(kPlanted, c.mode);
        // Earlier rows have already logged, so the row is judged by growth: none when the file is
        // read, exactly one when it is refused.
        const std::size_t before = warnings().size();
        const DeploymentSettings settings = read_deployment_settings(file);
        const auto logged = warnings();
        if (c.reason == nullptr) {
            EXPECT_EQ(settings.anthropic_api_key, "sk-planted");
            EXPECT_EQ(settings.anthropic_endpoint, "http://127.0.0.1:9");
            EXPECT_EQ(logged.size(), before);
            continue;
        }
        expect_nothing_taken(settings);
        // Must stop the test on failure, since back() on an empty list is undefined.
        ASSERT_EQ(logged.size(), before + 1);
        EXPECT_EQ(logged.back(),
                  "Ignoring deployment settings file " + file.string() + ": " + c.reason + " (chmod go-w " + file.string() + ")");
    }
}

TEST_F(DeploymentFile, AnotherUsersFileIsIgnored) {
    const fs::path file = write(kPlanted, 0644);
    // Changing a file's owner needs privileges, so without them the test is skipped, not failed.
    // The mode 0644 would pass on its own, which leaves ownership as the only ground for refusal,
    // and that warning carries no chmod hint.
    if (!foreign::give_to_another_user(file)) GTEST_SKIP() << foreign::kNeedsRoot;
    expect_nothing_taken(read_deployment_settings(file));
    EXPECT_EQ(warnings(), std::vector<std::string>{"Ignoring deployment settings file " + file.string() +
                                                   ": owned by another user"});
}

// A file that is no JSON says where it goes wrong, as the strict reader says it everywhere; one
// that is JSON but no object says so.
TEST_F(DeploymentFile, AFileThatIsNoObjectSaysWhy) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    // Columns count from 1 and point at the offending character. In the first row the comma is
    // character 31 and the error is placed on the brace after it, 32. In the NUL row the object
    // ends at 31 and the NUL is 32; the s suffix keeps the bytes from the NUL on, without which
    // the text would be a valid object.
    const Case cases[] = {
        {"trailing_comma", R"({"anthropicApiKey":"sk-test-1",})", "trailing comma at line 1 column 32"},
        {"trailing_comma_on_a_later_line", "{\n  \"anthropicApiKey\": \"sk-test-1\",\n}", "trailing comma at line 3 column 1"},
        {"nul_after_the_value", "{\"anthropicApiKey\":\"sk-test-1\"}\0junk"s, "trailing characters at line 1 column 32"},
        {"top_level_array", R"(["anthropicApiKey","sk-test-1"])", "not a JSON object"},
        {"top_level_string", R"("sk-test-1")", "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(c.text);
        const std::size_t before = warnings().size();
        expect_nothing_taken(read_deployment_settings(file));
        const auto logged = warnings();
        ASSERT_EQ(logged.size(), before + 1);
        EXPECT_EQ(logged.back(), "Ignoring deployment settings file " + file.string() + ": " + c.reason);
        // No value of the file is repeated.
        EXPECT_EQ(logged.back().find("sk-test-1"), std::string::npos);
    }
    // A byte order mark before the object is still read.
    EXPECT_EQ(read_deployment_settings(write("\xEF\xBB\xBF{\"anthropicApiKey\":\"sk-bom\"}")).anthropic_api_key, "sk-bom");
}

// A path KELO_DEPLOYMENT_FILE names was typed by someone, and may be mistyped: a missing file
// there is named. The default place, where there is no file by default, stays silent.
TEST_F(DeploymentFile, AMissingFileIsNamedWhenTheVariableNamedIt) {
    const fs::path missing = root_ / "none.json";
    const fs::path planted = write(kPlanted);
    struct Case {
        const char* name;
        // nullopt removes the variable for the row; a string is set as it stands.
        std::optional<std::string> variable;
        std::optional<std::string> key;  // the file's key, when it is read
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"missing_file_named_by_the_variable", missing.string(), std::nullopt,
         {"Ignoring deployment settings file " + missing.string() + ": No such file or directory"}},
        {"file_named_by_the_variable", planted.string(), "sk-planted", {}},
        {"variable_empty", std::string(), std::nullopt, {}},
        {"default_place", std::nullopt, std::nullopt, {}},
    };
    const char* saved = std::getenv("KELO_DEPLOYMENT_FILE");
    // Copied at once, because the setenv and unsetenv calls in the loop may invalidate the pointer
    // getenv returned.
    const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.variable) ::setenv("KELO_DEPLOYMENT_FILE", c.variable->c_str(), 1);
        else ::unsetenv("KELO_DEPLOYMENT_FILE");
        const std::size_t before = warnings().size();
        EXPECT_EQ(read_deployment_settings_of_this_process().anthropic_api_key, c.key);
        const auto logged = warnings();
        // Compares only what this row added. The first row logs one message, so the second starts
        // from index 1 and must add nothing.
        EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(before), logged.end()), c.warnings);
    }
    // Put the caller's environment back, as later tests in this process share it.
    if (kept) ::setenv("KELO_DEPLOYMENT_FILE", kept->c_str(), 1);
    else ::unsetenv("KELO_DEPLOYMENT_FILE");
}

}  // namespace
}  // namespace kelo::config
