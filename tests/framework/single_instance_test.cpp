/*
 * Starts the program several times on one IPC socket and checks which start becomes the instance,
 * what a later one hands over or reports, and which folders a socket may be in. A test that builds
 * an app first makes a TempSocket, so that host, later start and client meet at one path.
 * Builder::build makes the claim, and its error kind tells a hand-over from a failure. Where a
 * second start or a client needs an answer, a LoopThread has to run on the first app. The last
 * tests check how the path follows from the environment and how its folder is vetted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "fixture.hpp"
#include "framework/builder.hpp"
#include "framework/ipc_paths.hpp"
#include "framework/single_instance.hpp"

namespace kelo::framework {
namespace {

using testing::context_with;
using testing::LoopThread;
using testing::ScopedEnv;
using testing::TempSocket;

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndFolder) {
    TempSocket socket;
    // The lambda shares the promise by pointer, which keeps it copyable (a std::promise only
    // moves) and leaves the test its own handle for get_future.
    auto received = std::make_shared<std::promise<Launch>>();
    auto first = Builder()
                     .single_instance([received](App app, std::vector<std::string> args, std::string cwd) {
                         // What the program does: bring "main" back.
                         auto main = app.get_window("main");
                         ASSERT_TRUE(main);
                         (void)main->unminimize();
                         (void)main->show();
                         (void)main->set_focus();
                         // Set last, so that a ready future means the window calls above were
                         // made. A second run of the callback would throw here, as a promise takes
                         // one value.
                         received->set_value(Launch{std::move(args), std::move(cwd)});
                     })
                     .build(context_with({"main"}));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->get_window("main")->minimize());
    // The second build runs on the test's own thread and waits for its hand-over to be answered,
    // so the first app's loop needs another thread, started beforehand.
    LoopThread loop(*first);

    auto second = Builder()
                      .single_instance([](App, std::vector<std::string>, std::string) { ADD_FAILURE() << "not the instance"; })
                      .args({"kelo", "--open", "patient 7"})
                      .build(context_with({"main"}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, BuildErrorKind::HandedOver);

    auto future = received->get_future();
    ASSERT_EQ(future.wait_for(testing::kPatience), std::future_status::ready);
    auto launch = future.get();
    EXPECT_EQ(launch.args, (std::vector<std::string>{"kelo", "--open", "patient 7"}));
    EXPECT_EQ(launch.cwd, std::filesystem::current_path().string());
    // The future is ready while the callback may still be returning, so the loop is synced before
    // the window state is read.
    ASSERT_TRUE(loop.sync());
    auto state = *first->get_window("main")->state();
    EXPECT_FALSE(state.minimized);
    EXPECT_TRUE(state.focused);
}

TEST(SingleInstance, ASocketLeftByACrashedRunDoesNotStopTheNextStart) {
    TempSocket socket;
    // A process of its own is needed because SIGKILL runs no destructors: the socket file stays,
    // while the kernel drops the dead process's flock.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // becomes the instance, then dies without cleaning up
        auto app = Builder().single_instance([](App, std::vector<std::string>, std::string) {}).build(context_with({"main"}));
        // _exit keeps the child out of the rest of the test run. A normal exit also makes
        // WIFSIGNALED false in the parent, which then reports the failed start.
        if (!app) ::_exit(1);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not start";
    ASSERT_TRUE(std::filesystem::is_socket(socket.socket()));

    auto app = Builder().single_instance([](App, std::vector<std::string>, std::string) {}).build(context_with({"main"}));
    ASSERT_TRUE(app) << app.error().message;
    LoopThread loop(*app);
    auto tool = testing::Client::tool(socket.socket());
    EXPECT_EQ(tool.hello_answer, testing::kHelloOk);
}

TEST(SingleInstance, TheNextStartAfterAnInstanceEndedBecomesTheInstance) {
    TempSocket socket;
    {
        auto app = Builder().single_instance([](App, std::vector<std::string>, std::string) {}).build(context_with({"main"}));
        ASSERT_TRUE(app);
        LoopThread loop(*app);
        ASSERT_TRUE(app->get_window("main")->close());
        ASSERT_TRUE(loop.ends());
        // app is still in scope, so it is the end of the loop, not App's destructor, that has to
        // remove the file.
        EXPECT_FALSE(std::filesystem::exists(socket.socket()));  // removed on the way out
    }
    auto next = Builder().single_instance([](App, std::vector<std::string>, std::string) {}).build(context_with({"main"}));
    EXPECT_TRUE(next) << next.error().message;
}

TEST(SingleInstance, WithoutTheServiceASecondStartFails) {
    TempSocket socket;
    auto first = Builder().build(context_with({"main"}));
    ASSERT_TRUE(first);
    // first lives until the end of the test and keeps the socket taken. With no single_instance
    // callback there is nobody to hand over to, hence Ipc instead of HandedOver.
    auto second = Builder().build(context_with({"main"}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, BuildErrorKind::Ipc);
}

TEST(SingleInstance, TwoSimultaneousStartsMakeOneInstance) {
    TempSocket socket;
    std::mutex mutex;
    std::optional<App> instance;
    std::optional<LoopThread> loop;
    std::vector<BuildErrorKind> failures;
    std::atomic<int> ready{0};
    auto start = [&] {
        // The counter works as a barrier: each thread adds one and spins until it reads 2, so that
        // both builds begin as close together as possible.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        auto app = Builder().single_instance([](App, std::vector<std::string>, std::string) {}).build(context_with({"main"}));
        // Locked only after build has returned. Held across it, the loser could keep the winner
        // from starting the loop that the loser is waiting for.
        std::lock_guard lock(mutex);
        if (app) {
            instance.emplace(*app);
            loop.emplace(*app);  // the loser waits for this loop to answer its hand-over
        } else {
            failures.push_back(app.error().kind);
        }
    };
    std::thread a(start), b(start);
    a.join();
    b.join();
    EXPECT_TRUE(instance);
    // One comparison covers both errors: two winners would leave the list empty, two losers would
    // put two entries in it.
    EXPECT_EQ(failures, std::vector<BuildErrorKind>{BuildErrorKind::HandedOver});
}

// The running instance is found by its lock, but the launch is handed only to a host of this
// user: a socket served by another user gets nothing, not even the hello with the arguments.
TEST(SingleInstance, ASecondStartHandsNothingToAHostOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
    TempSocket socket;
    // The test itself poses as the running instance by holding the lock. flock belongs to the open
    // file description, so a second open of the file conflicts even within this process.
    const int held = ::open(ipc::lock_path(socket.socket()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    testing::StrangeListener listener(socket.socket(), 4242);
    ASSERT_TRUE(listener.listening());
    auto claimed = claim_instance(socket.socket(), Handover{{"kelo", "--secret-argument"}, "/work"}, std::chrono::seconds(2));
    ASSERT_FALSE(claimed);
    EXPECT_FALSE(claimed.error().handed_over);
    EXPECT_EQ(claimed.error().message, "the IPC socket " + socket.socket().string() +
                                           " is served by uid 4242, not by us (uid 0 (root)); refusing to talk to it");
    EXPECT_EQ(listener.received(), 0);
    ::close(held);
}

TEST(IpcFolder, SocketPathFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> explicit_socket, runtime_dir;
        std::filesystem::path expected;
    };
    // An explicit socket wins over the runtime folder, which wins over /tmp; for uid 1000 the
    // third row gives /tmp/kelo-1000/ipc.sock.
    const Case cases[] = {
        {"/tmp/x/s.sock", "/run/user/1000", "/tmp/x/s.sock"},
        {std::nullopt, "/run/user/1000", "/run/user/1000/kelo/ipc.sock"},
        {std::nullopt, std::nullopt, "/tmp/kelo-" + std::to_string(::geteuid()) + "/ipc.sock"},
        {std::string(), std::string(), "/tmp/kelo-" + std::to_string(::geteuid()) + "/ipc.sock"},
    };
    for (const auto& c : cases) {
        ScopedEnv socket("KELO_IPC_SOCKET", c.explicit_socket), runtime("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(ipc::socket_path(), c.expected);
    }
}

TEST(IpcFolder, IsCreatedPrivateAndRefusedWhenNot) {
    TempSocket socket;
    auto fresh = socket.folder() / "a" / "kelo";
    ASSERT_TRUE(ipc::ensure_private_folder(fresh));
    struct stat info{};
    ASSERT_EQ(::lstat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto open_to_all = socket.folder() / "open";
    std::filesystem::create_directory(open_to_all);
    ::chmod(open_to_all.c_str(), 0755);
    auto refused = ipc::ensure_private_folder(open_to_all);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("open to other users"), std::string::npos) << refused.error();

    auto link = socket.folder() / "link";
    // The target has just passed the check, so only the link itself can be the reason for the
    // refusal.
    std::filesystem::create_directory_symlink(fresh, link);
    EXPECT_FALSE(ipc::ensure_private_folder(link));

    // Giving a folder away takes root. Its mode is 0700, so that the owner is the only thing wrong
    // with it.
    if (::geteuid() == 0) {
        auto foreign = socket.folder() / "foreign";
        std::filesystem::create_directory(foreign);
        ::chmod(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto not_ours = ipc::ensure_private_folder(foreign);
        ASSERT_FALSE(not_ours);
        EXPECT_NE(not_ours.error().find("not to us"), std::string::npos) << not_ours.error();
    }

    // The build refuses such a folder too.
    ScopedEnv env("KELO_IPC_SOCKET", (open_to_all / "ipc.sock").string());
    auto app = Builder().build(testing::context_with({"main"}));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().kind, BuildErrorKind::Ipc);
}

// A relative socket name is one in the working folder: the host binds there only when that
// folder is private like any other, and a client checks it before it connects.
TEST(IpcFolder, ARelativeSocketNameIsTakenFromTheWorkingFolder) {
    TempSocket socket;
    // Made canonical because the working folder is reported with links resolved; a temporary
    // folder reached through a link would otherwise not match.
    const auto folder = std::filesystem::canonical(socket.folder());
    {
        testing::ScopedWorkingFolder here(folder);
        for (const auto& [name, expected] : {std::pair{"ipc.sock", folder / "ipc.sock"}, std::pair{"./run/./ipc.sock", folder / "run" / "ipc.sock"}}) {
            ScopedEnv env("KELO_IPC_SOCKET", name);
            EXPECT_EQ(ipc::socket_path(), expected) << name;
        }
        ScopedEnv env("KELO_IPC_SOCKET", "ipc.sock");
        auto app = Builder().build(context_with({"main"}));
        ASSERT_TRUE(app) << app.error().message;
        struct stat info{};
        ASSERT_EQ(::lstat((folder / "ipc.sock").c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_TRUE(ipc::LineClient::connect("ipc.sock"));
    }

    // A folder open to everyone, as /tmp is: neither a host nor a client uses a socket there.
    TempSocket open;
    const auto open_folder = std::filesystem::canonical(open.folder());
    // The sticky bit makes this mode like that of /tmp. It does not excuse the open permissions,
    // and the message shows the mode without it: 777.
    ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
    testing::ScopedWorkingFolder there(open_folder);
    ScopedEnv env("KELO_IPC_SOCKET", "ipc.sock");
    const std::string refusal = "IPC folder " + open_folder.string() + " is open to other users (mode 777); refusing to use it";
    auto refused = Builder().build(context_with({"main"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BuildErrorKind::Ipc);
    EXPECT_EQ(refused.error().message, refusal);
    // Something does listen there, so a connection would succeed if tried: the refusal comes from
    // the folder check alone.
    testing::StrangeListener listener(open_folder / "ipc.sock", std::nullopt);
    ASSERT_TRUE(listener.listening());
    auto client = ipc::LineClient::connect("ipc.sock");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, refusal);
    EXPECT_EQ(listener.received(), -1);
}

}  // namespace
}  // namespace kelo::framework
