// The files the program keeps, from outside: private to their user under any umask, read only
// when they are small regular files, kept across restarts as Windows keeps them, and written
// without litter even when the program is killed during a save.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/private_mount.hpp"
#include "e2e/kelo_instance.hpp"
#include "framework/ipc_client.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::bin_dir;
using e2e::kPatience;

class KeptFiles : public e2e::KeloInstance {
protected:
    fs::path appdata() const { return root_ / "appdata"; }
    fs::path settings_file() const { return appdata() / "kelo" / "kelo-connect-settings.json"; }
    fs::path install_id_file() const { return appdata() / "app.kelo.desktop" / "device_install_id"; }
    fs::path state_folder() const { return appdata() / "kelo" / "sim-desktop"; }
    fs::path todays_log() const {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
        return appdata() / "kelo" / "debug" / (std::string("kelo.log.") + date);
    }

    // Starts the program under this umask and waits for its socket.
    void start_under_umask(const char* mask) {
        pid_ = spawn("/bin/sh", {"-c", std::string("umask ") + mask + " && exec \"$0\"", (bin_dir() / "kelo").string()},
                     root_ / "kelo.out");
        ASSERT_GT(pid_, 0);
        wait_for_socket();
    }
    void wait_for_socket() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (framework::ipc::LineClient::connect(root_ / "sock" / "ipc.sock")) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                FAIL() << "kelo ended before it opened its socket:\n" << read_file(root_ / "kelo.out");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "kelo did not open its socket:\n" << read_file(root_ / "kelo.out");
    }
    void stop(int signal) {
        ASSERT_GT(pid_, 0);
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // One call's reply line.
    std::string call(const std::string& command, const std::string& args = "{}") {
        auto reply = kelo_ipc({"call", command, args});
        return reply.out;
    }
    std::string fingerprint() {
        const json reply = json::parse(call("get_machine_fingerprint"), nullptr, false);
        EXPECT_TRUE(reply.is_object() && reply.contains("ok")) << reply.dump();
        return reply.is_object() ? reply.value("ok", std::string()) : std::string();
    }
    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(appdata(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find(".tmp") != std::string::npos) found.push_back(it->path());
        }
        return found;
    }
};

TEST_F(KeptFiles, EveryFolderAndFileIsTheUsersAloneWhateverTheUmask) {
    for (const char* mask : {"000", "022"}) {
        SCOPED_TRACE(mask);
        std::error_code ec;
        fs::remove_all(appdata(), ec);
        ASSERT_NO_FATAL_FAILURE(start_under_umask(mask));
        EXPECT_EQ(call("kelo_connect_set_base_url", R"({"baseUrl":"http://127.0.0.1:1/"})"),
                  "{\"ok\":{\"baseUrl\":\"http://127.0.0.1:1/\",\"apiKeyConfigured\":false}}\n");
        EXPECT_EQ(call("secure_store_refresh_token", R"({"token":"rt-0123456789"})"), "{\"ok\":null}\n");
        EXPECT_EQ(fingerprint().size(), 64u);
        stop(SIGTERM);

        std::size_t files = 0;
        for (auto it = fs::recursive_directory_iterator(appdata()); it != fs::recursive_directory_iterator(); ++it) {
            struct ::stat status {};
            ASSERT_EQ(::lstat(it->path().c_str(), &status), 0);
            if (S_ISDIR(status.st_mode)) {
                EXPECT_EQ(status.st_mode & 07777, 0700u) << it->path();
            } else {
                EXPECT_EQ(status.st_mode & 07777, 0600u) << it->path();
                ++files;
            }
        }
        struct ::stat top {};
        ASSERT_EQ(::stat(appdata().c_str(), &top), 0);
        EXPECT_EQ(top.st_mode & 07777, 0700u);
        // The log, the settings, the install id and the two state files at least.
        EXPECT_GE(files, 5u);
        EXPECT_TRUE(fs::exists(state_folder() / "credentials.json"));
        EXPECT_TRUE(fs::exists(state_folder() / "registry.json"));
    }
}

TEST_F(KeptFiles, TheTokenAndTheFingerprintOutliveRestarts) {
    ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
    EXPECT_EQ(call("secure_store_refresh_token", R"({"token":"rt-kept "})"), "{\"ok\":null}\n");
    const std::string first = fingerprint();
    ASSERT_EQ(first.size(), 64u);
    stop(SIGKILL);

    ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
    EXPECT_EQ(call("secure_load_refresh_token"), "{\"ok\":\"rt-kept \"}\n");
    // The file gone, the registry's mirror gives the same install id back.
    ASSERT_TRUE(fs::remove(install_id_file()));
    stop(SIGTERM);

    ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
    EXPECT_EQ(call("secure_load_refresh_token"), "{\"ok\":\"rt-kept \"}\n");
    EXPECT_EQ(fingerprint(), first);
    EXPECT_TRUE(fs::exists(install_id_file()));
    EXPECT_EQ(call("secure_clear_refresh_token"), "{\"ok\":null}\n");
    stop(SIGKILL);

    ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
    EXPECT_EQ(call("secure_load_refresh_token"), "{\"ok\":null}\n");
    EXPECT_EQ(fingerprint(), first);
    // The token is in the state file only: the log holds no trace of it.
    EXPECT_EQ(read_file(todays_log()).find("rt-kept"), std::string::npos);
}

// In the place of every file the program reads: a folder, a FIFO, a link to /dev/zero, a file
// over the limit. Start-up goes on, and the fingerprint is answered (as an unreadable file's
// failure) rather than waited for.
TEST_F(KeptFiles, NoOddFileInPlaceOfAKeptOneHoldsUpStartUpOrTheFingerprint) {
    enum class Kind { folder, fifo, link_to_dev_zero, over_the_limit };
    const fs::path deployment = root_ / "kelo-deployment.json";
    env_.push_back("KELO_DEPLOYMENT_FILE=" + deployment.string());
    for (const Kind kind : {Kind::folder, Kind::fifo, Kind::link_to_dev_zero, Kind::over_the_limit}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::error_code ec;
        fs::remove_all(appdata(), ec);
        const std::vector<fs::path> files = {settings_file(), install_id_file(), state_folder() / "credentials.json",
                                             state_folder() / "registry.json", root_ / "work" / ".env", deployment};
        for (const auto& file : files) {
            fs::remove_all(file, ec);
            fs::create_directories(file.parent_path());
            switch (kind) {
                case Kind::folder: fs::create_directories(file / "inside"); break;
                case Kind::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
                case Kind::link_to_dev_zero: fs::create_symlink("/dev/zero", file); break;
                case Kind::over_the_limit: {
                    std::ofstream(file) << "{}";
                    fs::resize_file(file, std::uintmax_t{64} * 1024 * 1024 + 1);  // sparse
                    break;
                }
            }
        }
        ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
        EXPECT_EQ(call("kelo_connect_get_config"), "{\"ok\":{\"baseUrl\":\"http://localhost:5088/\",\"apiKeyConfigured\":false}}\n");
        const json reply = json::parse(call("get_machine_fingerprint"), nullptr, false);
        EXPECT_TRUE(reply.is_object() && reply.contains("err")) << reply.dump();
        EXPECT_EQ(call("secure_load_refresh_token"), "{\"ok\":null}\n");
        stop(SIGTERM);
        // What stood there is left as it was.
        for (const auto& file : files) EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
    }
}

// The day's log file is not a regular file: start-up ends with its fatal error, as it does for a
// log folder that is a file.
TEST_F(KeptFiles, ADaysLogThatIsNoRegularFileEndsStartUp) {
    for (const bool fifo : {true, false}) {
        std::error_code ec;
        fs::remove_all(appdata(), ec);
        fs::create_directories(todays_log().parent_path());
        fs::create_directories(root_ / "elsewhere");
        std::ofstream(root_ / "elsewhere" / "target") << "untouched";
        if (fifo) {
            ASSERT_EQ(::mkfifo(todays_log().c_str(), 0600), 0);
        } else {
            fs::create_symlink(root_ / "elsewhere" / "target", todays_log());
        }
        auto ended = wait_output_within(spawn(bin_dir() / "kelo", {}, root_ / "kelo.out"), root_ / "kelo.out", kPatience);
        EXPECT_EQ(ended.status, 101) << ended.out;
        EXPECT_NE(ended.out.find("fatal error: failed to open the log file: cannot open log file " + todays_log().string()),
                  std::string::npos)
            << ended.out;
        EXPECT_EQ(read_file(root_ / "elsewhere" / "target"), "untouched");
    }
}

// A read-only APPDATA: start-up ends naming what it met first, the read-only disk where the log
// folder is to be made (not the open that found no folder after it); writable again, the program
// starts and logs.
TEST_F(KeptFiles, AReadOnlyAppdataEndsStartUpWithItsCause) {
    fs::create_directories(appdata());
    mounts::Tmpfs disk(appdata(), "size=8m", mounts::ReadOnly::yes);
    if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
    auto ended = wait_output_within(spawn(bin_dir() / "kelo", {}, root_ / "kelo.out"), root_ / "kelo.out", kPatience);
    EXPECT_EQ(ended.status, 101) << ended.out;
    EXPECT_NE(ended.out.find("fatal error: failed to open the log file: cannot create log folder " +
                             todays_log().parent_path().string() + ": Read-only file system\n"),
              std::string::npos)
        << ended.out;

    ASSERT_EQ(disk.remount(mounts::ReadOnly::no), "");
    ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
    stop(SIGTERM);
    EXPECT_NE(read_file(todays_log()).find(" INFO kelo_lib: Starting KELO - Exact PMS Automation Agent\n"), std::string::npos);
}

// Killed while it saves the address again and again, the program leaves temporary files at
// most until its next start, which removes them (and those of the earlier naming) before it
// serves anyone.
TEST_F(KeptFiles, KilledSavesLeaveNoTemporaryFileAfterTheNextStart) {
    const std::string address = "http://127.0.0.1:1/" + std::string(2 * 1024 * 1024, 'a');
    const std::string request = json{{"id", 1}, {"cmd", "kelo_connect_set_base_url"}, {"args", {{"baseUrl", address}}}}.dump() + "\n";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
        // Served once start-up is over: what the last round's kill left is gone by then.
        EXPECT_NE(call("get_platform_capabilities"), "");
        EXPECT_TRUE(temporaries().empty()) << temporaries().front();
        auto client = framework::ipc::LineClient::connect(root_ / "sock" / "ipc.sock");
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("{\"hello\":\"tool\"}\n"));
        ASSERT_TRUE(client->read_line(std::chrono::milliseconds(20'000)));
        // Saves one after another, the last still going when the kill comes.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(client->send(request));
            ASSERT_TRUE(client->read_line(std::chrono::milliseconds(20'000)));
        }
        ASSERT_TRUE(client->send(request));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        stop(SIGKILL);
    }
    for (const char* name : {"kelo-connect-settings.json.tmp.Ab12Cd", "kelo-connect-settings.json.4242.tmp"}) {
        std::ofstream(appdata() / "kelo" / name) << "left by a killed save";
    }
    std::ofstream(install_id_file().string() + ".tmp.Zz99Yy") << "left";
    std::ofstream((state_folder() / "credentials.json").string() + ".tmp.Qq11Ww") << "left";
    ASSERT_NO_FATAL_FAILURE(start_under_umask("022"));
    EXPECT_EQ(call("kelo_connect_get_config").substr(0, 40), "{\"ok\":{\"baseUrl\":\"http://127.0.0.1:1/aaa");
    const auto left = temporaries();
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace kelo
