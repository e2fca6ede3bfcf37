// Files that another local user could have written, from outside: their `.env` in a folder every
// user may write, a connector settings file or a deployment settings file. None of them steers
// the program: the services they name on loopback receive nothing (no key, no request), and each
// is named in one warning. The same files of the user's own are read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/foreign_file.hpp"
#include "e2e/kelo_instance.hpp"
#include "fakes/http_server.hpp"
#include "fakes/model_service.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class Planted { dotenv, connector_settings, deployment_settings };
enum class Fault { another_users, writable_by_others, writable_by_its_group, none };

class ForeignFiles : public e2e::KeloInstance {
protected:
    // Plants the file naming `peer` as the place the program's requests go; false when the row
    // cannot be built here.
    bool plant(Planted planted, Fault fault, const std::string& peer) {
        const fs::path file = file_of(planted);
        fs::create_directories(file.parent_path());
        switch (planted) {
            case Planted::dotenv:
                // The folder the program starts in is one that every user may write.
                EXPECT_TRUE(foreign::set_mode(file.parent_path(), 01777));
                std::ofstream(file) << "KELO_CONNECT_URL=" << peer << "\n";
                break;
            case Planted::connector_settings:
                std::ofstream(file) << json{{"baseUrl", peer + "/"}}.dump();
                break;
            case Planted::deployment_settings:
                std::ofstream(file) << json{{"anthropicApiKey", kDeploymentKey}, {"anthropicEndpoint", peer}}.dump();
                env_.push_back("KELO_DEPLOYMENT_FILE=" + file.string());
                env_.push_back("LLM_PROVIDER=anthropic");
                break;
        }
        env_.push_back(std::string("KELO_CONNECT_API_KEY=") + kConnectorKey);
        EXPECT_TRUE(foreign::set_mode(file, fault == Fault::writable_by_others      ? 0666
                                            : fault == Fault::writable_by_its_group ? 0664
                                                                                    : 0644));
        return fault != Fault::another_users || foreign::give_to_another_user(file);
    }

    fs::path file_of(Planted planted) const {
        switch (planted) {
            case Planted::dotenv: return root_ / "work" / ".env";
            case Planted::connector_settings: return root_ / "appdata" / "kelo" / "kelo-connect-settings.json";
            case Planted::deployment_settings: return root_ / "deployment" / "kelo-deployment.json";
        }
        return {};
    }

    static constexpr const char* kConnectorKey = "ck-practice-0123456789";
    static constexpr const char* kDeploymentKey = "sk-deployment-0123456789";
};

TEST_F(ForeignFiles, SteerNothingAndAreEachNamedInOneWarning) {
    struct Case {
        const char* name;
        Planted planted;
        Fault fault;
        const char* warning;  // up to the path; none: the file is read
        const char* reason;
    };
    const Case cases[] = {
        {"dotenv_of_another_user", Planted::dotenv, Fault::another_users, "Ignoring .env file ", "owned by another user"},
        {"dotenv_writable_by_others", Planted::dotenv, Fault::writable_by_others, "Ignoring .env file ",
         "writable by group or others"},
        {"own_dotenv", Planted::dotenv, Fault::none, nullptr, nullptr},
        {"connector_settings_of_another_user", Planted::connector_settings, Fault::another_users,
         "Ignoring connector settings file ", "owned by another user"},
        {"connector_settings_writable_by_others", Planted::connector_settings, Fault::writable_by_others,
         "Ignoring connector settings file ", "writable by group or others"},
        {"connector_settings_writable_by_its_group", Planted::connector_settings, Fault::writable_by_its_group,
         "Ignoring connector settings file ", "writable by group or others"},
        {"own_connector_settings", Planted::connector_settings, Fault::none, nullptr, nullptr},
        {"deployment_settings_of_another_user", Planted::deployment_settings, Fault::another_users,
         "Ignoring deployment settings file ", "owned by another user"},
        {"deployment_settings_writable_by_others", Planted::deployment_settings, Fault::writable_by_others,
         "Ignoring deployment settings file ", "writable by group or others"},
        {"own_deployment_settings", Planted::deployment_settings, Fault::none, nullptr, nullptr},
    };
    const auto base_env = env_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        for (const char* folder : {"appdata", "deployment"}) fs::remove_all(root_ / folder, ec);
        fs::remove(root_ / "work" / ".env", ec);
        env_ = base_env;
        fakes::FakeHttpServer peer;
        peer.route("GET", "/api/v1/system/metadata", fakes::HttpReply::json(200, "{}"));
        peer.route("POST", "/v1/messages", fakes::FakeModelService::claude_text("{\"workflow_id\": null}", 10, 5));
        if (!plant(c.planted, c.fault, peer.base_url())) {
            std::cout << "skipped " << c.name << ": " << foreign::kNeedsRoot << std::endl;
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(start_kelo());
        // What the program would send the planted service: the connector's probe with its key,
        // resp. a model call with the deployment's key.
        if (c.planted == Planted::deployment_settings) {
            EXPECT_EQ(kelo_ipc({"call", "check_api_key"}).out, c.warning == nullptr ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
            EXPECT_NE(kelo_ipc({"call", "match_system_command", R"({"input":"chart the perio"})"}).out, "");
        } else {
            EXPECT_NE(kelo_ipc({"call", "kelo_connect_ping"}).out, "");
        }
        ::kill(pid_, SIGTERM);
        const auto ended = wait_output_within(pid_, root_ / "kelo.out", e2e::kPatience);
        pid_ = -1;

        if (c.warning == nullptr) {
            ASSERT_GE(peer.request_count(), 1u) << ended.out;
            const auto request = peer.requests().at(0);
            EXPECT_EQ(request.header("x-api-key"),
                      c.planted == Planted::deployment_settings ? kDeploymentKey : kConnectorKey);
            EXPECT_EQ(ended.out.find("Ignoring "), std::string::npos) << ended.out;
            continue;
        }
        EXPECT_EQ(peer.connection_count(), 0u) << ended.out;
        const std::string file = file_of(c.planted).string();
        const std::string mend = c.fault == Fault::another_users ? "" : " (chmod go-w " + file + ")";
        const std::string warning = std::string(c.warning) + file + ": " + c.reason + mend + "\n";
        const std::size_t at = ended.out.find(warning);
        EXPECT_NE(at, std::string::npos) << ended.out;
        EXPECT_EQ(ended.out.find(c.warning, at + 1), std::string::npos) << ended.out;
        EXPECT_EQ(ended.out.find("Loaded runtime .env from"), std::string::npos) << ended.out;
    }
}

// The speech key is in the .env file start-up ignored: the voice start says so, and how to mend
// it, rather than only to add the key that is there.
TEST_F(ForeignFiles, TheVoiceStartNamesTheIgnoredEnvFile) {
    const fs::path file = file_of(Planted::dotenv);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "DEEPGRAM_API_KEY=dg-0123456789abcdef\n";
    ASSERT_TRUE(foreign::set_mode(file, 0664));
    ASSERT_NO_FATAL_FAILURE(start_kelo());
    const auto started = kelo_ipc({"call", "voice_stt_start", R"({"query":"model=nova-2"})"});
    const std::string expected = "Deepgram API key not configured. Add DEEPGRAM_API_KEY to your .env file. The .env file " +
                                 file.string() + " was ignored: writable by group or others (chmod go-w " + file.string() + ").";
    EXPECT_EQ(started.out, json({{"err", expected}}).dump() + "\n");
}

}  // namespace
}  // namespace kelo
