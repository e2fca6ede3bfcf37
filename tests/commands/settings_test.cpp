// The settings commands through a registry of their own family: what the platform can do and
// whether a model key is configured, then the fingerprint and refresh-token commands on the
// simulated desktop, with the app's data folder in a private APPDATA and every log event captured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/settings.hpp"
#include "common/registry_call.hpp"
#include "config/deployment.hpp"
#include "framework/app_inner.hpp"
#include "log/log.hpp"
#include "sim/desktop/scoped_desktop.hpp"
#include "system/fingerprint.hpp"

namespace kelo::commands::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sim::desktop::CredentialCall;

// Invokes the settings commands by name and checks their replies, together with what they leave in
// the data folder, the credential store and the log. The first fixture has just a runtime and goes
// through the free call(), which hands back a future. The second adds an app, a simulated desktop,
// a private data folder and a capturing logger, and its call() expects the reply at once.
// Environment variables, the logger, the deployment settings and the fingerprint cache belong to
// the whole process, so tests set them up first and reset them afterwards.
constexpr const char* kIdentifier = "app.kelo.shell-test";

// Every event as one text: target, message and fields.
class CapturingLogger : public log::Logger {
public:
    // Accepts all levels and targets, so that a leak in a debug line is caught as well.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Event& event) override {
        std::string line = std::string(event.target) + " " + std::string(event.message);
        // Fields are part of the text, so a search for a token also finds one logged as a field
        // value.
        for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
        // The line is built before the lock is taken; the lock covers just the vector, which may
        // be written from more than one thread.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a caller can walk through it while events still
    // arrive.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const Registry& settings_registry() {
    return commands::testing::family_registry<&register_settings_commands>();
}

// A command through the settings registry, with its reply still to come for a runtime command.
struct Call {
    // What invoke() returned. The tests check it before they wait on the reply.
    bool recognised = false;
    std::future<framework::ReplyValue> reply;
};

Call call(runtime::Runtime& rt, std::string cmd, json args = json::object()) {
    // Once call() returns, the callback alone keeps the promise alive. If it is dropped
    // unanswered, get() throws broken_promise and does not hang.
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    Call c;
    c.reply = promise->get_future();
    framework::Invocation inv{std::move(cmd), framework::InvokeBody(std::move(args)),
                              framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
    // The app is empty, so this helper suits commands that need nothing from it; the others go
    // through ShellCommands.
    c.recognised = settings_registry().invoke(framework::App(nullptr), std::move(inv), rt);
    return c;
}

class SettingsCommands : public ::testing::Test {
protected:
    runtime::Runtime rt_;
};

TEST_F(SettingsCommands, PlatformCapabilitiesRunOnTheCallingThreadInKeyOrder) {
    auto c = call(rt_, "get_platform_capabilities", json{{"ignored", 1}});
    // Fatal, because a command that was not recognised may leave the future without a value.
    ASSERT_TRUE(c.recognised);
    // A main-thread command has replied before the dispatch returns.
    ASSERT_EQ(c.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto v = c.reply.get();
    EXPECT_TRUE(v.ok);
    // Compared as text to fix the key order, which is not alphabetical: "uia" stands before
    // "keloConnect".
    EXPECT_EQ(v.value.dump(), R"({"exactPms":true,"uia":true,"keloConnect":true})");
}

TEST_F(SettingsCommands, CheckApiKeyFollowsTheEnvironmentThenTheDeployment) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> fallback;
        bool expected;
    };
    // Being set is what counts, not the content: an empty variable answers true. The deployment's
    // key is enough when the variable is unset.
    const Case cases[] = {
        {"unset_without_fallback", std::nullopt, std::nullopt, false},
        {"empty_value_counts", std::string(), std::nullopt, true},
        {"set", std::string("sk-test"), std::nullopt, true},
        {"deployment_fallback", std::nullopt, std::string("sk-deploy"), true},
    };
    for (const auto& c : cases) {
        config::DeploymentSettings d;
        d.anthropic_api_key = c.fallback;
        // Installed for each case, also when there is no fallback, so that the key of an earlier
        // case does not linger.
        config::set_deployment_for_testing(d);
        if (c.env) {
            setenv("ANTHROPIC_API_KEY", c.env->c_str(), 1);
        } else {
            // Setting an empty value would not do here, since an empty value counts as configured.
            unsetenv("ANTHROPIC_API_KEY");
        }
        auto r = call(rt_, "check_api_key");
        ASSERT_TRUE(r.recognised);
        EXPECT_EQ(r.reply.get().value, c.expected) << c.name;
    }
    // Both settings are process-wide and would otherwise carry over into later tests.
    unsetenv("ANTHROPIC_API_KEY");
    config::set_deployment_for_testing({});
}

framework::App make_app() {
    framework::AppSettings settings;
    // The identifier shows up twice later: as the folder name under APPDATA and as the tail of the
    // credential's name.
    settings.identifier = kIdentifier;
    return framework::App(std::make_shared<framework::AppInner>(std::move(settings)));
}

class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelo-shell-XXXXXX").string();
        // mkdtemp writes the final name over the six X's, so it needs a writable buffer, not a
        // constant string.
        appdata_ = ::mkdtemp(pattern.data());
        // Stays empty when the variable was not set, so that TearDown can tell "unset" from "set
        // to an empty text".
        if (const char* old = std::getenv("APPDATA")) old_appdata_ = old;
        ::setenv("APPDATA", appdata_.c_str(), 1);
        log::set_logger(logger_);
        // A fingerprint remembered from an earlier test would not match the install id in this
        // test's new folder.
        system::fingerprint::clear_cache_for_testing();
    }
    void TearDown() override {
        system::fingerprint::clear_cache_for_testing();
        log::set_logger(nullptr);
        if (old_appdata_) ::setenv("APPDATA", old_appdata_->c_str(), 1);
        else ::unsetenv("APPDATA");
        // With an error code remove_all reports a failure without throwing, so a leftover file
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(appdata_, ec);
    }

    // A main-thread command has replied before the dispatch returns.
    framework::ReplyValue call(std::string cmd, json args = json::object()) {
        // The callback writes to this local by reference, so call() is meant for commands that
        // reply inside invoke(). A later reply would write to a variable that is gone.
        std::optional<framework::ReplyValue> reply;
        framework::Invocation invocation{std::move(cmd), framework::InvokeBody(std::move(args)),
                                         framework::Reply([&reply](framework::ReplyValue v) { reply = std::move(v); })};
        EXPECT_TRUE(settings_registry().invoke(app_, std::move(invocation), rt_));
        EXPECT_TRUE(reply.has_value());
        // The fallback gives the caller a failed reply to look at when none came, where value()
        // would throw.
        return reply.value_or(framework::ReplyValue{false, "no reply"});
    }

    // Declared first and so destroyed last: the simulated desktop outlasts the runtime and the app
    // that use it.
    sim::desktop::ScopedDesktop sim_;
    runtime::Runtime rt_;
    framework::App app_{make_app()};
    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
    fs::path appdata_;
    std::optional<std::string> old_appdata_;
};

TEST_F(ShellCommands, MachineFingerprintLivesInTheAppDataFolder) {
    const auto first = call("get_machine_fingerprint");
    ASSERT_TRUE(first.ok) << first.value;
    const std::string fingerprint = first.value.get<std::string>();
    ASSERT_EQ(fingerprint.size(), 64u);
    // The 64 characters are one half of 32 written twice.
    EXPECT_EQ(fingerprint.substr(0, 32), fingerprint.substr(32));

    std::ifstream in(appdata_ / kIdentifier / "device_install_id");
    std::string id;
    ASSERT_TRUE(std::getline(in, id));
    const auto guid = sim_->registry_value("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    // Recomputed from its two sources, the registry's MachineGuid and the id stored in the file,
    // which shows that the file's id is the one in use.
    EXPECT_EQ(fingerprint, system::fingerprint::fingerprint_of(*guid, id));
    EXPECT_EQ(call("get_machine_fingerprint").value, fingerprint);

    // A fresh process on a machine without a MachineGuid.
    system::fingerprint::clear_cache_for_testing();
    // The cache was emptied first, because a remembered fingerprint could answer without the
    // registry being read.
    sim_->remove_machine_guid();
    const auto failed = call("get_machine_fingerprint");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "MachineGuid not found in registry");
    // Neither the successful calls nor the failed one may log anything.
    EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(ShellCommands, RefreshTokenRoundTripUnderTheApplicationIdentifier) {
    // The trailing space is deliberate: the token must come back exactly as given, not trimmed.
    const std::string token = "eyJhbGciOi.refresh-token-value ";
    // With nothing stored, loading gives null.
    EXPECT_EQ(call("secure_load_refresh_token").value, nullptr);
    const auto stored = call("secure_store_refresh_token", json{{"token", token}});
    EXPECT_TRUE(stored.ok);
    EXPECT_EQ(stored.value, nullptr);
    // The name is "refresh_token." followed by the app's identifier, so apps with different
    // identifiers do not share a token.
    EXPECT_TRUE(sim_->credential(u"refresh_token.app.kelo.shell-test"));
    EXPECT_EQ(call("secure_load_refresh_token").value, token);

    const auto cleared = call("secure_clear_refresh_token");
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.value, nullptr);
    EXPECT_EQ(call("secure_load_refresh_token").value, nullptr);
    // Clearing again with nothing stored still succeeds, so a caller need not check first.
    EXPECT_TRUE(call("secure_clear_refresh_token").ok);
}

TEST_F(ShellCommands, RefreshTokenArgumentAndRefusals) {
    const auto missing = call("secure_store_refresh_token");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `token` for command `secure_store_refresh_token`: command secure_store_refresh_token "
              "missing required key token");
    // A token of spaces alone counts as empty, although spaces around a real token are kept.
    const auto blank = call("secure_store_refresh_token", json{{"token", "  "}});
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.value, "refresh token is empty");
}

TEST_F(ShellCommands, TheTokenNeverReachesALogLineOrAnErrorText) {
    const std::string marker = "SECRET-5f2c";
    // The marker leads the long token, so an error that quoted even the beginning of it would be
    // found. This store is refused; the one with the bare marker succeeds.
    const std::string long_token = marker + std::string(1300, 'x');
    std::vector<framework::ReplyValue> replies;
    replies.push_back(call("secure_store_refresh_token", json{{"token", long_token}}));
    replies.push_back(call("secure_store_refresh_token", json{{"token", marker}}));
    replies.push_back(call("secure_load_refresh_token"));
    // From here on writing, reading and removing all fail with access denied, so the next three
    // calls run the error path of each command.
    for (const auto failing : {CredentialCall::write, CredentialCall::read, CredentialCall::remove}) {
        sim_->fail_credentials(failing, platform::win32_error::access_denied);
    }
    replies.push_back(call("secure_store_refresh_token", json{{"token", marker}}));
    replies.push_back(call("secure_load_refresh_token"));
    replies.push_back(call("secure_clear_refresh_token"));

    EXPECT_EQ(replies[2].value, marker);  // the one place it belongs
    // Erasing shifts the later entries down by one: replies[2] below is the store made after the
    // failures were set, which was replies[3] before. The successful load has to go, since it
    // rightly contains the marker.
    replies.erase(replies.begin() + 2);
    for (const auto& reply : replies) EXPECT_EQ(reply.value.dump().find(marker), std::string::npos) << reply.value;
    EXPECT_FALSE(replies[0].ok);
    EXPECT_FALSE(replies[2].ok);
    // Covers the refused, the successful and the failing calls together, since the logger has been
    // capturing since SetUp.
    for (const auto& line : logger_->lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
}

}  // namespace
}  // namespace kelo::commands::settings
