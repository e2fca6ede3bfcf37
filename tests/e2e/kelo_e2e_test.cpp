// Starts the built program and talks to it the way a user's tools do: kelo-ipc over the socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"
#include "fakes/model_service.hpp"
#include "e2e/kelo_instance.hpp"
#include "framework/ipc_client.hpp"
#include "framework/ipc_host.hpp"
#include "framework/ipc_paths.hpp"
#include "http/client.hpp"

extern char** environ;

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::kPatience;
using e2e::KeloInstance;
using e2e::bin_dir;

// A connector that accepts every connection and never answers: each connection it holds is a
// descriptor of the program's.
class StalledPeer {
public:
    StalledPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 4096);
        socklen_t size = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                held_.push_back(fd);
                ++accepted_;
            }
        });
    }
    ~StalledPeer() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t accepted() const { return accepted_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

TEST_F(KeloInstance, AnswersOverTheSocketAndHandsASecondLaunchToTheFirst) {
    ASSERT_NO_FATAL_FAILURE(start_kelo());

    auto caps = kelo_ipc({"call", "get_platform_capabilities"});
    EXPECT_EQ(caps.status, 0);
    EXPECT_EQ(caps.out, "{\"ok\":{\"exactPms\":true,\"uia\":true,\"keloConnect\":true}}\n");

    auto unknown = kelo_ipc({"call", "Get_platform_capabilities", "{}"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "{\"err\":\"Command Get_platform_capabilities not found\"}\n");

    // The agent's session answers; its task run stays behind the gate (KELO_ALLOW_AGENT unset).
    auto stopped = kelo_ipc({"call", "stop_agent"});
    EXPECT_EQ(stopped.out, "{\"ok\":null}\n");
    auto agent = kelo_ipc({"call", "get_agent_status"});
    EXPECT_NE(agent.out.find("\"status\":\"Idle\",\"target_window\":null,\"current_task\":null,\"action_count\":0}"),
              std::string::npos)
        << agent.out;
    auto task = kelo_ipc({"call", "execute_task", "{\"task\":\"open the notes\"}"});
    EXPECT_EQ(task.status, 1);
    EXPECT_EQ(task.out, "{\"err\":\"execute_task is disabled (requires debug build and KELO_ALLOW_AGENT=1)\"}\n");

    // Bad input on the wire gets an error reply, and the host keeps serving.
    auto client = framework::ipc::LineClient::connect(root_ / "sock" / "ipc.sock");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("{\"hello\":\"tool\"}\n"));
    ASSERT_TRUE(client->send("{\"id\":6,\"cmd\":\"check_api_key\",\"args\":{},\"extra\":true}\n"));
    ASSERT_TRUE(client->send("{\"id\":7,\"cmd\":\"check_api_key\",\"args\":{\"unused\":[1,2]}}\n"));
    ASSERT_TRUE(client->send("{\"id\":8,\"cmd\":\n"));
    ASSERT_TRUE(client->send("{\"id\":9,\"cmd\":\"get_platform_capabilities\",\"bytes\":\"AAEC\"}\n"));
    std::vector<json> lines;
    while (lines.size() < 5) {
        auto line = client->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
        ASSERT_TRUE(line && *line);
        lines.push_back(json::parse(**line));
    }
    EXPECT_EQ(lines[0], (json{{"hello", "ok"}}));
    std::map<json, json> by_id;
    for (std::size_t i = 1; i < lines.size(); ++i) by_id[lines[i].value("id", json())] = lines[i];
    EXPECT_EQ(by_id[6], (json{{"id", 6}, {"err", "invalid request: unknown field `extra`"}}));
    // Argument keys a command does not read are ignored.
    EXPECT_EQ(by_id[7], (json{{"id", 7}, {"ok", false}}));
    // A line cut off after its id is refused under that id.
    EXPECT_TRUE(by_id[8].contains("err")) << lines[2];
    EXPECT_EQ(by_id[9]["ok"]["uia"], true);

    // A second launch hands over and exits; the first instance goes on answering.
    const auto second_out = root_ / "second.out";
    env_.push_back("KELO_LOG=warn,kelo=info,framework=info");
    auto second = wait_output(spawn(bin_dir() / "kelo", {"--from-test"}, second_out), second_out);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_NE(second.out.find("already running"), std::string::npos) << second.out;
    EXPECT_EQ(kelo_ipc({"call", "check_api_key"}).out, "{\"ok\":false}\n");

    // The first instance logged its banner to the console and the daily file.
    const auto log = read_file(root_ / "kelo.out");
    EXPECT_NE(log.find(" INFO kelo_lib: Starting KELO - Exact PMS Automation Agent"), std::string::npos) << log;
    bool file_found = false;
    for (const auto& entry : fs::directory_iterator(root_ / "appdata" / "kelo" / "debug")) {
        file_found = file_found || entry.path().filename().string().starts_with("kelo.log.");
    }
    EXPECT_TRUE(file_found);
}

TEST_F(KeloInstance, SignalClosesEveryWindowAndEndsTheProcess) {
    ASSERT_NO_FATAL_FAILURE(start_kelo());
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(root_ / "sock" / "ipc.sock"));
}

// The test holds the instance lock, so the program's start-up waits for it with the signal
// already in: the program must still end on its own, with its socket gone.
TEST_F(KeloInstance, ASignalDuringStartUpEndsTheProcessOnceItRuns) {
    const auto socket = root_ / "sock" / "ipc.sock";
    const int lock = ::open(framework::ipc::lock_path(socket).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    env_.push_back("KELO_LOG=warn,kelo=info,framework=info");
    pid_ = spawn(bin_dir() / "kelo", {}, root_ / "kelo.out");
    ASSERT_GT(pid_, 0);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (read_file(root_ / "kelo.out").find("Starting KELO") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(root_ / "kelo.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ::close(lock);

    auto ended = wait_output_within(pid_, root_ / "kelo.out", kPatience);
    pid_ = -1;
    EXPECT_EQ(ended.status, 0) << ended.out;
    EXPECT_NE(ended.out.find("Received signal 15: closing every window"), std::string::npos) << ended.out;
    EXPECT_FALSE(fs::exists(socket));
}

// The program's main job as a user's tools see it: a dictated chart goes in through
// "start_workflow", the program drives the simulated Exact to its perio dialog, types the chart and
// saves it, and the tool sees the run's events up to its one completion.
TEST_F(KeloInstance, ChartsADictatedPerioChartIntoTheSimulatedExact) {
    ASSERT_NO_FATAL_FAILURE(start_kelo());

    const json chart = {
        {"sections",
         {{{"jaw", "upper"},
           {"type", "poc"},
           {"location", "buccal"},
           {"measurements", {{{"tooth", 16}, {"values", {5, 3, 6}}, {"bleeding", {"mesiobuccal"}}}}}},
          {{"jaw", "lower"},
           {"type", "poc"},
           {"location", "lingual"},
           {"measurements", {{{"tooth", 36}, {"values", {4, nullptr, 12}}}}}}}},
        {"mobility", {{{"jaw", "upper"}, {"measurements", {{{"tooth", 16}, {"grade", 2}}}}}}}};
    auto session = chart_through_session(chart);
    ASSERT_EQ(session.status, 0) << session.out;

    std::optional<json> complete;
    int completions = 0;
    std::istringstream lines(session.out);
    for (std::string line; std::getline(lines, line);) {
        auto value = json::parse(line, nullptr, false);
        if (value.is_object() && value.value("event", "") == "workflow:complete") {
            complete = value["payload"];
            ++completions;
        }
    }
    ASSERT_TRUE(complete) << session.out;
    EXPECT_EQ(completions, 1);
    EXPECT_EQ((*complete)["success"], true) << complete->dump();
    EXPECT_EQ((*complete)["result"], "Perio chart saved successfully.");

    // What Exact saved, as its own record of the chart.
    std::ifstream saved(root_ / "appdata" / "kelo" / "sim-exact" / "perio-charts.jsonl");
    std::string last;
    for (std::string line; std::getline(saved, line);) last = line;
    const json record = json::parse(last, nullptr, false);
    ASSERT_TRUE(record.is_object()) << last;
    auto row = [&](std::string_view jaw, std::string_view side) {
        for (const auto& r : record["rows"]) {
            if (r["jaw"] == jaw && r["side"] == side && r["kind"] == "poc") return r["teeth"];
        }
        return json();
    };
    const json upper = row("upper", "buccal");
    ASSERT_TRUE(upper.contains("16")) << record.dump();
    // Sites left to right, as dictated; on the upper right the mesial site is the rightmost.
    EXPECT_EQ(upper["16"][0]["value"], 5);
    EXPECT_EQ(upper["16"][1]["value"], 3);
    EXPECT_EQ(upper["16"][2]["value"], 6);
    EXPECT_EQ(upper["16"][2]["site"], "mesiobuccal");
    EXPECT_EQ(upper["16"][2]["bleeding"], true);
    EXPECT_EQ(upper["16"][0]["bleeding"], false);
    const json lower = row("lower", "lingual");
    ASSERT_TRUE(lower.contains("36")) << record.dump();
    EXPECT_EQ(lower["36"][0]["value"], 4);
    EXPECT_TRUE(lower["36"][1]["value"].is_null());
    EXPECT_EQ(lower["36"][2]["value"], 12);
    EXPECT_EQ(record["mobility"]["upper"]["16"], "2");
}

// With its open-file limit at 1,024 (hard 1,100) and 1,100 idle connections waiting, the program
// still answers a new client at once and saves a perio chart it is given.
TEST_F(KeloInstance, ElevenHundredIdleConnectionsLeaveRoomForClientsAndFiles) {
    pid_ = spawn("/bin/sh", {"-c", "ulimit -S -n 1024 && ulimit -H -n 1100 && exec \"$0\"", (bin_dir() / "kelo").string()},
                 root_ / "kelo.out");
    ASSERT_GT(pid_, 0);
    const auto socket = root_ / "sock" / "ipc.sock";
    std::vector<framework::ipc::LineClient> idle;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (idle.empty() && std::chrono::steady_clock::now() < deadline) {
        if (auto first = framework::ipc::LineClient::connect(socket)) idle.push_back(std::move(*first));
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(idle.empty()) << read_file(root_ / "kelo.out");
    while (idle.size() < 1100) {
        auto raw = framework::ipc::LineClient::connect(socket);
        ASSERT_TRUE(raw) << idle.size() << ": " << raw.error().message;
        idle.push_back(std::move(*raw));
    }

    expect_a_new_call_answered_and_a_chart_saved();
    if (HasFatalFailure()) return;

    const std::string log = read_file(root_ / "kelo.out");
    EXPECT_NE(log.find("Open-file limit raised from 1024 to 1100"), std::string::npos) << log.substr(0, 2000);
}

// With its open-file limit at 1,024 and a connector that holds 1,100 requests unanswered, the
// program opens few connections to it, answers a new client at once and saves a perio chart.
TEST_F(KeloInstance, ElevenHundredStalledConnectorRequestsLeaveRoomForClientsAndFiles) {
    StalledPeer connector;
    env_.push_back("KELO_CONNECT_URL=" + connector.base_url());
    env_.push_back("KELO_CONNECT_API_KEY=e2e-key-0123456789");
    pid_ = spawn("/bin/sh", {"-c", "ulimit -n 1024 && exec \"$0\"", (bin_dir() / "kelo").string()}, root_ / "kelo.out");
    ASSERT_GT(pid_, 0);
    std::optional<framework::ipc::LineClient> caller;
    ASSERT_NO_FATAL_FAILURE(connect_tool(caller));
    std::string requests;
    for (int i = 0; i < 1100; ++i) {
        requests += json{{"id", i}, {"cmd", "kelo_connect_get_appointment"}, {"args", {{"appointmentId", "a-" + std::to_string(i)}}}}.dump();
        requests += "\n";
    }
    ASSERT_TRUE(caller->send(requests));
    for (int i = 0; i < 1000 && connector.accepted() < http::kMaxReadConnections; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(connector.accepted(), http::kMaxReadConnections);

    expect_a_new_call_answered_and_a_chart_saved();
    if (HasFatalFailure()) return;
    EXPECT_LE(connector.accepted(), http::kMaxReadConnections);
    const std::string log = read_file(root_ / "kelo.out");
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log.substr(0, 2000);
}

// A model service on loopback that holds every call until it is released, then answers each
// with "no workflow matched"; the program reaches it through its deployment file.
class HeldModelService {
public:
    HeldModelService() {
        fakes::HttpReply reply = fakes::FakeModelService::gemini_text("{\"workflow_id\": null}", 10, 5);
        reply.held = true;
        server_.route("POST", "/v1/publishers/google/models/gemini-2.5-pro:generateContent", reply);
    }
    std::string deployment() const { return json{{"geminiEndpoint", server_.base_url()}}.dump(); }
    fakes::FakeHttpServer& server() { return server_; }

private:
    fakes::FakeHttpServer server_;
};

class HeldModelCalls : public KeloInstance {
protected:
    static constexpr int kHeld = 1100;

    // Starts the program at an open-file limit of 1,024 against the service, and sends kHeld
    // "match_system_command" calls without waiting (each asks the model first).
    void start_with_held_calls() {
        const auto deployment = root_ / "deployment.json";
        std::ofstream(deployment) << models_.deployment();
        env_.push_back("KELO_DEPLOYMENT_FILE=" + deployment.string());
        env_.push_back("GEMINI_API_KEY=e2e-model-key-0123456789");
        pid_ = spawn("/bin/sh", {"-c", "ulimit -n 1024 && exec \"$0\"", (bin_dir() / "kelo").string()}, root_ / "kelo.out");
        ASSERT_GT(pid_, 0);
        ASSERT_NO_FATAL_FAILURE(connect_tool(caller_));
        std::string requests;
        for (int i = 0; i < kHeld; ++i) {
            requests += json{{"id", i}, {"cmd", "match_system_command"}, {"args", {{"input", "chart the perio"}}}}.dump() + "\n";
        }
        ASSERT_TRUE(caller_->send(requests));
        // As many reach the service as the one model client opens connections.
        ASSERT_TRUE(models_.server().wait_for_requests(static_cast<std::size_t>(http::kMaxConnections), kPatience))
            << models_.server().request_count();
    }

    std::size_t entries_of(const std::string& folder) const {
        std::error_code ec;
        const auto path = fs::path("/proc") / std::to_string(pid_) / folder;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(path, ec), fs::directory_iterator()));
    }

    HeldModelService models_;
    std::optional<framework::ipc::LineClient> caller_;
};

// Held calls queue for the model client's connections: the program keeps its descriptors and
// threads, answers a new client, saves a chart and ends at once on SIGTERM.
TEST_F(HeldModelCalls, LeaveRoomForClientsFilesAndTheExit) {
    ASSERT_NO_FATAL_FAILURE(start_with_held_calls());
    expect_a_new_call_answered_and_a_chart_saved();
    if (HasFatalFailure()) return;
    EXPECT_EQ(models_.server().request_count(), static_cast<std::size_t>(http::kMaxConnections));
    const std::size_t descriptors = entries_of("fd");
    const std::size_t threads = entries_of("task");
    std::cout << "held model calls: " << descriptors << " descriptors, " << threads << " threads" << std::endl;
    EXPECT_LT(descriptors, 1024u - framework::kDescriptorsKeptForFiles);
    EXPECT_LT(threads, 100u);

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const auto asked = std::chrono::steady_clock::now();
    auto ended = wait_output_within(pid_, root_ / "kelo.out", kPatience);
    pid_ = -1;
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms after SIGTERM" << std::endl;
    EXPECT_EQ(ended.status, 0) << ended.out.substr(0, 2000);
    EXPECT_EQ(ended.out.find("Too many open files"), std::string::npos) << ended.out.substr(0, 2000);
}

// Once the service answers, every held call is answered.
TEST_F(HeldModelCalls, AreEachAnsweredOnceTheServiceReleasesThem) {
    ASSERT_NO_FATAL_FAILURE(start_with_held_calls());
    models_.server().release_held();
    std::set<int> answered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered.size() < static_cast<std::size_t>(kHeld) && std::chrono::steady_clock::now() < deadline) {
        auto line = caller_->read_line(std::chrono::milliseconds(20'000));
        ASSERT_TRUE(line && *line) << answered.size();
        const json reply = json::parse(**line, nullptr, false);
        if (reply.is_object() && reply.contains("id")) answered.insert(reply["id"].get<int>());
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kHeld));
}

}  // namespace
}  // namespace kelo
