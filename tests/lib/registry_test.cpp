#include "lib/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "config/deployment.hpp"

namespace kelo::lib {
namespace {

using nlohmann::json;

struct Call {
    bool recognised = false;
    std::future<framework::ReplyValue> reply;
};

Call call(const Registry& reg, runtime::Runtime& rt, std::string cmd, json args = json::object()) {
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    Call c;
    c.reply = promise->get_future();
    framework::Invocation inv{std::move(cmd), framework::InvokeBody(std::move(args)),
                              framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
    c.recognised = reg.invoke(framework::App(nullptr), std::move(inv), rt);
    return c;
}

class RegistryTest : public ::testing::Test {
protected:
    runtime::Runtime rt_;
};

TEST_F(RegistryTest, TableHasFortyTwoDistinctNames) {
    std::set<std::string_view> names;
    for (const auto& c : kCommands) names.insert(c.name);
    EXPECT_EQ(names.size(), 42u);
}

TEST_F(RegistryTest, NamesMatchExactlyOrNotAtAll) {
    for (const char* name : {"Get_platform_capabilities", "get_platform_capabilitiesx", "get_platform_capabilitie",
                             "GET_PLATFORM_CAPABILITIES", " get_platform_capabilities", ""}) {
        auto c = call(registry(), rt_, name);
        EXPECT_FALSE(c.recognised) << name;
    }
}

TEST_F(RegistryTest, PrefixOfALongerNameMatchesOnlyItself) {
    Registry reg;
    reg.add("kelo_connect_get_appointment", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
                co_return nlohmann::ordered_json("single");
            }));
    auto c = call(reg, rt_, "kelo_connect_get_appointment_treatment_notes");
    EXPECT_FALSE(c.recognised);
    auto d = call(reg, rt_, "kelo_connect_get_appointment");
    ASSERT_TRUE(d.recognised);
    EXPECT_EQ(d.reply.get().value, "single");
}

TEST_F(RegistryTest, CommandsWithoutABodyAreNotRecognised) {
    // Bodies that a later build adds are not stubbed: the name stays unknown until then.
    for (const auto& c : kCommands) {
        if (c.name == "get_platform_capabilities" || c.name == "check_api_key") continue;
        if (registry().contains(c.name)) continue;
        EXPECT_FALSE(call(registry(), rt_, std::string(c.name)).recognised) << c.name;
    }
}

TEST_F(RegistryTest, PlatformCapabilitiesRunOnTheCallingThreadInKeyOrder) {
    auto c = call(registry(), rt_, "get_platform_capabilities", json{{"ignored", 1}});
    ASSERT_TRUE(c.recognised);
    // A main-thread command has replied before the dispatch returns.
    ASSERT_EQ(c.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto v = c.reply.get();
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.value.dump(), R"({"exactPms":true,"uia":true,"keloConnect":true})");
}

TEST_F(RegistryTest, CheckApiKeyFollowsTheEnvironmentThenTheDeployment) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> fallback;
        bool expected;
    };
    const Case cases[] = {
        {"unset_without_fallback", std::nullopt, std::nullopt, false},
        {"empty_value_counts", std::string(), std::nullopt, true},
        {"set", std::string("sk-test"), std::nullopt, true},
        {"deployment_fallback", std::nullopt, std::string("sk-deploy"), true},
    };
    for (const auto& c : cases) {
        config::DeploymentSettings d;
        d.anthropic_api_key = c.fallback;
        config::set_deployment_for_testing(d);
        if (c.env) {
            setenv("ANTHROPIC_API_KEY", c.env->c_str(), 1);
        } else {
            unsetenv("ANTHROPIC_API_KEY");
        }
        auto r = call(registry(), rt_, "check_api_key");
        ASSERT_TRUE(r.recognised);
        EXPECT_EQ(r.reply.get().value, c.expected) << c.name;
    }
    unsetenv("ANTHROPIC_API_KEY");
    config::set_deployment_for_testing({});
}

TEST_F(RegistryTest, RuntimeCommandsRunSideBySide) {
    // Two invocations of one command: the first waits for the second, so they can only both
    // finish if each is its own task.
    Registry reg;
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    reg.add("start_workflow", RuntimeBody([gate, opened](framework::App, Args args) -> runtime::Task<Outcome> {
                auto id = args.text("workflowId");
                if (*id == "second") {
                    gate->set_value();
                } else {
                    auto wait = [opened] { opened.wait(); };
                    auto done = co_await runtime::run_blocking(std::move(wait));
                    if (!done) co_return support::err(done.error());
                }
                co_return nlohmann::ordered_json(*id);
            }));
    auto first = call(reg, rt_, "start_workflow", json{{"workflowId", "first"}});
    auto second = call(reg, rt_, "start_workflow", json{{"workflowId", "second"}});
    EXPECT_EQ(second.reply.get().value, "second");
    EXPECT_EQ(first.reply.get().value, "first");
}

TEST_F(RegistryTest, DecodingFailureIsTheReplyAndTheBodyDoesNotRun) {
    Registry reg;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    reg.add("wait_for_exact_pms", RuntimeBody([ran](framework::App, Args args) -> runtime::Task<Outcome> {
                auto secs = args.u64("timeoutSecs");
                if (!secs) co_return support::err(secs.error());
                ran->store(true);
                co_return nlohmann::ordered_json(*secs);
            }));
    auto bad = call(reg, rt_, "wait_for_exact_pms", json{{"timeoutSecs", -1}});
    const auto v = bad.reply.get();
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.value, "invalid args `timeoutSecs` for command `wait_for_exact_pms`: invalid value: integer `-1`, expected u64");
    EXPECT_FALSE(ran->load());

    auto zero = call(reg, rt_, "wait_for_exact_pms", json{{"timeoutSecs", 0}});
    EXPECT_EQ(zero.reply.get().value, 0);
}

}  // namespace
}  // namespace kelo::lib
