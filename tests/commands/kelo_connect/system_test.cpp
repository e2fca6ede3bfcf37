// The connector's client, address, ping and health commands through a registry of the
// connector family.
#include <gtest/gtest.h>

#include <future>

#include "commands/command_table.hpp"
#include "commands/kelo_connect/commands.hpp"
#include "common/registry_call.hpp"
#include "fakes/http_server.hpp"
#include "framework/fixture.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"

namespace kelo::commands::kelo_connect {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using kelo::kelo_connect::KeloConnectClient;
using nlohmann::json;

// Sends connector commands by name to a registry and checks the replies, the settings file, the
// health record and the log. A test builds an app around a client, or around none, and call() then
// invokes a command and blocks until its reply arrives. The client lives as long as the app, so
// calls in one test build on each other: an address that was set is read back, and a ping changes
// what the health command answers. Settings go to a folder of the fixture's own.
const Registry& connector_registry() {
    return commands::testing::family_registry<&register_kelo_connect_commands>();
}

// ordered_json keeps keys in insertion order, where plain json would sort "apiKeyConfigured"
// before "baseUrl". The comparisons with dump() depend on it.
struct Reply {
    bool ok = false;
    nlohmann::ordered_json value;
};

class KeloConnectCommands : public ::testing::Test {
protected:
    // An app whose managed connector client is `client`.
    framework::App app_with(std::optional<KeloConnectClient> client) {
        framework::Builder builder;
        // With nullopt nothing is managed, which is how a test gets an app without a client.
        // Otherwise the app holds its own copy of the client object.
        if (client) builder.manage(std::make_shared<KeloConnectClient>(*client));
        auto app = builder.build(framework::testing::context_with({}));
        EXPECT_TRUE(app) << app.error().message;
        return *app;
    }

    Reply call(const framework::App& app, std::string cmd, json args = json::object()) {
        // Shared, because the callback may still be inside set_value on another thread when get()
        // returns here. Its own reference keeps the promise alive until it is done.
        auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
        auto future = promise->get_future();
        framework::Invocation inv{std::move(cmd), framework::InvokeBody(std::move(args)),
                                  framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
        EXPECT_TRUE(connector_registry().invoke(app, std::move(inv), rt_));
        // The command has to reply exactly once: without a reply this waits forever, and a second
        // one makes set_value throw.
        auto v = future.get();
        return {v.ok, std::move(v.value)};
    }

    // Members are destroyed in reverse order, so the runtime goes first, while the settings folder
    // and the socket still exist.
    framework::testing::TempSocket socket_;
    kelo::kelo_connect::testing::ScopedSettingsFolder folder_;
    runtime::Runtime rt_;
};

TEST_F(KeloConnectCommands, GetConfigShowsTheDefaultAddress) {
    auto app = app_with(KeloConnectClient::create());
    const auto reply = call(app, "kelo_connect_get_config");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(), R"({"baseUrl":"http://localhost:5088/","apiKeyConfigured":false})");
}

TEST_F(KeloConnectCommands, SetBaseUrlSavesAndAppliesTheAddress) {
    auto app = app_with(KeloConnectClient::create());
    auto set = call(app, "kelo_connect_set_base_url", {{"baseUrl", " 10.0.0.5:6000 "}});
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_EQ(set.value.dump(), R"({"baseUrl":"http://10.0.0.5:6000/","apiKeyConfigured":false})");
    EXPECT_EQ(call(app, "kelo_connect_get_config").value, set.value);
    EXPECT_EQ(folder_.read_settings(), "{\n  \"baseUrl\": \"http://10.0.0.5:6000/\"\n}");

    struct Refusal {
        json args;
        const char* error;
    };
    // One entry for each way to be refused: a scheme other than http or https, credentials in the
    // address, a blank text, a port above 65535, and no argument at all, which fails while the
    // arguments are read.
    const Refusal refusals[] = {
        {{{"baseUrl", "ftp://h"}}, "URL must use http:// or https://"},
        {{{"baseUrl", "http://user:secret@h"}}, "URL must not include a user name or password"},
        {{{"baseUrl", "  "}}, "URL is required"},
        {{{"baseUrl", "http://h:70000"}}, "Invalid URL: invalid port number"},
        {json::object(), "invalid args `baseUrl` for command `kelo_connect_set_base_url`: command "
                         "kelo_connect_set_base_url missing required key baseUrl"},
    };
    for (const auto& r : refusals) {
        auto refused = call(app, "kelo_connect_set_base_url", r.args);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, r.error);
    }
    // The file and the running address stay as they were.
    EXPECT_EQ(folder_.read_settings(), "{\n  \"baseUrl\": \"http://10.0.0.5:6000/\"\n}");
    EXPECT_EQ(call(app, "kelo_connect_get_config").value, set.value);
    // An address change neither probes nor touches the health record.
    EXPECT_EQ(call(app, "kelo_connect_health").value["reason"], "Not checked yet");
}

TEST_F(KeloConnectCommands, PingAndHealth) {
    FakeHttpServer server;
    server.route("GET", "/api/v1/system/metadata", HttpReply::json(200, R"({"version":"1"})"));
    auto app = app_with(KeloConnectClient::from_config(kelo::kelo_connect::testing::config_for(server.base_url())));

    const auto before = call(app, "kelo_connect_health");
    ASSERT_TRUE(before.ok);
    // Before the first ping the status is already "offline", not a third value; the reason text
    // and the null latency tell the two situations apart.
    EXPECT_EQ(before.value["status"], "offline");
    EXPECT_EQ(before.value["reason"], "Not checked yet");
    EXPECT_TRUE(before.value["latencyMs"].is_null());

    const auto pinged = call(app, "kelo_connect_ping");
    ASSERT_TRUE(pinged.ok) << pinged.value;
    // Fatal, because operator[] on a const json object must not be used with an absent key.
    ASSERT_TRUE(pinged.value.contains("latencyMs"));
    EXPECT_TRUE(pinged.value["latencyMs"].is_number_unsigned());
    const auto after = call(app, "kelo_connect_health");
    EXPECT_EQ(after.value["status"], "online");
    // The health command repeats the figure the ping measured; it does not measure again.
    EXPECT_EQ(after.value["latencyMs"], pinged.value["latencyMs"]);
}

TEST_F(KeloConnectCommands, PingWhereNothingListens) {
    // A loopback port without a listener makes the connection fail, with no outside host involved.
    auto nowhere = app_with(KeloConnectClient::from_config(
        kelo::kelo_connect::testing::config_for("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()))));
    const auto failed = call(nowhere, "kelo_connect_ping");
    EXPECT_FALSE(failed.ok);
    // The reply puts "network error: " before the reason, while the health record keeps the bare
    // reason.
    EXPECT_EQ(failed.value, "network error: Unreachable");
    EXPECT_EQ(call(nowhere, "kelo_connect_health").value["reason"], "Unreachable");
}

TEST_F(KeloConnectCommands, DebugSnapshotIsAcceptedAndDropped) {
    auto app = app_with(KeloConnectClient::create());
    // The payload must be present but may be null or of another JSON type; the file name may be
    // left out or null. Further down, no payload and a numeric file name are refused.
    for (const json& args : {json{{"payload", nullptr}}, json{{"payload", {{"a", 1}}}, {"fileName", "x.json"}},
                             json{{"payload", "text"}, {"fileName", nullptr}}}) {
        const auto reply = call(app, "kelo_connect_write_debug_snapshot", args);
        EXPECT_TRUE(reply.ok) << args;
        EXPECT_TRUE(reply.value.is_null());
    }
    EXPECT_FALSE(call(app, "kelo_connect_write_debug_snapshot", json::object()).ok);
    EXPECT_FALSE(call(app, "kelo_connect_write_debug_snapshot", {{"payload", 1}, {"fileName", 5}}).ok);
    // Accepted calls leave nothing on disk, neither under the settings folder nor in the working
    // directory, where a relative "x.json" would land.
    EXPECT_FALSE(std::filesystem::exists(folder_.folder() / "kelo"));
    EXPECT_FALSE(std::filesystem::exists("x.json"));
}

TEST_F(KeloConnectCommands, WithoutTheManagedClientTheCommandsAnswer) {
    auto app = app_with(std::nullopt);
    const auto reply = call(app, "kelo_connect_health");
    EXPECT_FALSE(reply.ok);
    // The command is still recognised, as call() expects, and the absent client comes back as an
    // error reply.
    EXPECT_EQ(reply.value, "state not managed for field `state` on command `kelo_connect_health`");
}

TEST_F(KeloConnectCommands, TheApiKeyNeverReachesALogLine) {
    const std::string key = "sk-kelo-very-secret-0042";
    // Set before create(), which picks the key up from the environment. The padding must be gone
    // by the time the key is sent: the header check below compares with the bare key.
    framework::testing::ScopedEnv env("KELO_CONNECT_API_KEY", "  " + key + "  ");
    // Unset so that a value on the machine running the test cannot take part.
    framework::testing::ScopedEnv url("KELO_CONNECT_URL", std::nullopt);
    kelo::kelo_connect::testing::ScopedLogCapture logs;
    FakeHttpServer server;
    // A 500 and a 200 with broken JSON give the client two kinds of failure to report while it
    // holds the key.
    server.route("GET", "/api/v1/system/metadata", {HttpReply::status_only(500), HttpReply::json(200, "[")});
    auto client = KeloConnectClient::create();
    auto app = app_with(client);
    EXPECT_TRUE(call(app, "kelo_connect_get_config").value["apiKeyConfigured"]);
    // A remote plain-http address is warned about, with the address.
    ASSERT_TRUE(call(app, "kelo_connect_set_base_url", {{"baseUrl", "http://connector.example:5088"}}).ok);
    // Moves the client to the fake server so that the pings arrive there. The key survives both
    // address changes, as the header check shows.
    ASSERT_TRUE(call(app, "kelo_connect_set_base_url", {{"baseUrl", server.base_url()}}).ok);
    EXPECT_FALSE(call(app, "kelo_connect_ping").ok);
    EXPECT_FALSE(call(app, "kelo_connect_ping").ok);
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("x-api-key"), key);

    const auto events = logs->events();
    // Without this, the loop below would pass on an empty log and prove nothing.
    EXPECT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e.all_text().find(key), std::string::npos) << e.all_text();
}

}  // namespace
}  // namespace kelo::commands::kelo_connect
