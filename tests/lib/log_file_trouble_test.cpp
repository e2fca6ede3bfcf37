// The daily log file on a disk that fills up, loses the file or its folder, or is read-only: what
// cannot be written is said on standard error, once, with its cause, and once more when lines are
// written again; a file or folder gone is made again at the next line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/foreign_file.hpp"
#include "common/private_mount.hpp"
#include "lib/logging.hpp"
#include "runtime/clock.hpp"
#include "support/time.hpp"

namespace kelo::lib::logging {
namespace {

namespace fs = std::filesystem;

std::string whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The day's file that init opens, on the runtime's clock.
std::string log_file_name() { return "kelo.log." + support::utc_date(runtime::clock().system_now()); }

// What is written to standard error (the descriptor itself) while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        std::fflush(stderr);
        char name[] = "/tmp/kelo-stderr-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_, STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::string all;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ::ssize_t n = ::pread(file_, chunk, sizeof chunk, at);
            if (n <= 0) return all;
            all.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

class LogFileTrouble : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelo-log-trouble-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        log::set_logger(nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A logger writing "<time>  INFO kelo_lib: <message>" lines into `folder`.
    void start_logging(const fs::path& folder) {
        Options options;
        options.folder = folder;
        options.filter = "info";
        options.colour = false;
        options.console = [](std::string_view) {};
        options.now = [] { return kNow; };
        auto logger = StandardLogger::open(std::move(options));
        ASSERT_TRUE(logger.ok()) << logger.error();
        log::set_logger(*logger);
    }
    static std::string entry(const std::string& message) { return "2026-01-31T08:15:02.000000Z  INFO kelo_lib: " + message + "\n"; }
    static fs::path day_in(const fs::path& folder) { return folder / "kelo.log.2026-01-31"; }

    static constexpr support::SystemTime kNow{std::chrono::sys_days{std::chrono::January / 31 / 2026} +
                                              std::chrono::hours(8) + std::chrono::minutes(15) + std::chrono::seconds(2)};
    fs::path root_;
};

// Removed by hand, the day's file comes back at the next line, and so does its folder; while
// the folder cannot be made the lines are lost, and standard error says why once and how many
// when they come back.
TEST_F(LogFileTrouble, ADaysFileOrFolderFoundGoneIsMadeAgainAtTheNextLine) {
    const fs::path folder = root_ / "appdata" / "kelo" / "debug";
    fs::create_directories(folder);
    StandardErrorCapture err;
    ASSERT_NO_FATAL_FAILURE(start_logging(folder));
    log::info("kelo_lib", "first");

    fs::remove(day_in(folder));
    log::info("kelo_lib", "after the file went");
    EXPECT_EQ(whole_file(day_in(folder)), entry("after the file went"));

    fs::remove_all(root_ / "appdata" / "kelo");
    log::info("kelo_lib", "after the folder went");
    EXPECT_EQ(whole_file(day_in(folder)), entry("after the folder went"));
    EXPECT_EQ(fs::status(root_ / "appdata" / "kelo").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(day_in(folder)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Nothing was lost, so nothing is said.
    EXPECT_EQ(err.text(), "");

    // A file where the folder belongs: the folder cannot be made.
    fs::remove_all(root_ / "appdata" / "kelo");
    std::ofstream(root_ / "appdata" / "kelo") << "in the way";
    log::info("kelo_lib", "lost");
    log::info("kelo_lib", "lost as well");
    const std::string cannot = "cannot create log folder " + folder.string() + ": Not a directory\n";
    EXPECT_EQ(err.text(), cannot);

    fs::remove(root_ / "appdata" / "kelo");
    log::info("kelo_lib", "back");
    log::info("kelo_lib", "and on");
    EXPECT_EQ(err.text(), cannot + "writing to log file " + day_in(folder).string() + " again; 2 lines were lost\n");
    EXPECT_EQ(whole_file(day_in(folder)), entry("back") + entry("and on"));
}

// A log folder replaced by a link to another user's open folder, or lying in another user's
// folder, is not used: at start that ends start-up with the cause, later the lines are lost and
// standard error says so once; nothing ever goes into the folder at the end of the link.
TEST_F(LogFileTrouble, ALogFolderThatLeadsElsewhereIsNotUsed) {
    const fs::path theirs = root_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_TRUE(foreign::set_mode(theirs, 0777));
    (void)foreign::give_to_another_user(theirs);
    const fs::path appdata = root_ / "appdata";
    const fs::path folder = appdata / "kelo" / "debug";
    const auto env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "APPDATA") return appdata.string();
        return std::nullopt;
    };
    const std::string refused = "cannot create log folder " + folder.string() + ": a folder on the way is a symbolic link";

    fs::create_directories(appdata / "kelo");
    fs::create_directory_symlink(theirs, folder);
    auto started = init(env);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), refused);
    EXPECT_EQ(log::logger(), nullptr);
    EXPECT_TRUE(fs::is_empty(theirs));

    // Swapped in while the program runs.
    fs::remove(folder);
    fs::create_directory(folder);
    StandardErrorCapture err;
    ASSERT_NO_FATAL_FAILURE(start_logging(folder));
    log::info("kelo_lib", "first");
    fs::remove_all(folder);
    fs::create_directory_symlink(theirs, folder);
    log::info("kelo_lib", "lost");
    log::info("kelo_lib", "lost as well");
    EXPECT_EQ(err.text(), refused + "\n");
    EXPECT_TRUE(fs::is_empty(theirs));

    fs::remove(folder);
    log::info("kelo_lib", "back");
    EXPECT_EQ(err.text(), refused + "\n" + "writing to log file " + day_in(folder).string() + " again; 2 lines were lost\n");
    EXPECT_EQ(whole_file(day_in(folder)), entry("back"));
    log::set_logger(nullptr);

    fs::remove_all(appdata);
    fs::create_directories(appdata / "kelo");
    if (!foreign::give_to_another_user(appdata / "kelo")) GTEST_SKIP() << foreign::kNeedsRoot;
    started = init(env);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "cannot create log folder " + folder.string() + ": a folder on the way belongs to another user");
    EXPECT_FALSE(fs::exists(folder));
}

// A full disk: the line that fits only in part is ended when the disk has room again, so that
// the next entry begins a line of its own.
TEST_F(LogFileTrouble, AFullDiskIsSaidOnceWithItsCauseAndOnceMoreWhenLinesComeBack) {
    mounts::Tmpfs disk(root_, "size=16k");
    if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
    StandardErrorCapture err;
    ASSERT_NO_FATAL_FAILURE(start_logging(root_));
    log::info("kelo_lib", "first");

    // The rest of the disk, to the last byte.
    {
        const int filler = ::open((root_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }
    const std::string too_long(6000, 'x');
    log::info("kelo_lib", "{}", too_long);
    log::info("kelo_lib", "lost too");
    const std::string full = "cannot write to log file " + day_in(root_).string() + ": No space left on device\n";
    EXPECT_EQ(err.text(), full);

    fs::remove(root_ / "filler");
    log::info("kelo_lib", "back");
    EXPECT_EQ(err.text(), full + "writing to log file " + day_in(root_).string() + " again; 2 lines were lost\n");

    const std::string content = whole_file(day_in(root_));
    const std::string first = entry("first");
    const std::string back = "\n" + entry("back");
    ASSERT_GT(content.size(), first.size() + back.size());
    ASSERT_EQ(content.substr(0, first.size()), first);
    ASSERT_EQ(content.substr(content.size() - back.size()), back);
    // What fitted of the long line: a part of its entry, up to the end of the disk's last page.
    const std::string cut = content.substr(first.size(), content.size() - first.size() - back.size());
    EXPECT_LT(cut.size(), entry(too_long).size());
    EXPECT_EQ(entry(too_long).substr(0, cut.size()), cut);
}

// A read-only APPDATA at start: the cause is the one met first, making the folder, not the open
// that found no folder after it. Read-only in the middle of a day (the folder gone, its place on
// a read-only disk): the same cause, once, and the lines come back when the disk is writable.
TEST_F(LogFileTrouble, AReadOnlyAppdataIsNamedByTheCauseMetFirst) {
    mounts::Tmpfs disk(root_, "size=64k", mounts::ReadOnly::yes);
    if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
    const fs::path folder = root_ / "kelo" / "debug";
    const auto env = [this](const std::string& name) -> std::optional<std::string> {
        if (name == "APPDATA") return root_.string();
        return std::nullopt;
    };
    auto started = init(env);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "cannot create log folder " + folder.string() + ": Read-only file system");
    EXPECT_EQ(log::logger(), nullptr);

    ASSERT_EQ(disk.remount(mounts::ReadOnly::no), "");
    started = init(env);
    ASSERT_TRUE(started.ok()) << started.error();
    log_banner(*started);
    EXPECT_NE(whole_file(folder / log_file_name()).find(" INFO kelo_lib: Starting KELO - Exact PMS Automation Agent\n"),
              std::string::npos);

    StandardErrorCapture err;
    fs::remove_all(root_ / "kelo");
    {
        mounts::Tmpfs read_only_on_top(root_, "size=16k", mounts::ReadOnly::yes);
        ASSERT_EQ(read_only_on_top.problem(), "");
        log::info("kelo_lib", "lost");
        EXPECT_EQ(err.text(), "cannot create log folder " + folder.string() + ": Read-only file system\n");
    }
    log::info("kelo_lib", "back");
    EXPECT_EQ(err.text(), "cannot create log folder " + folder.string() + ": Read-only file system\n" +
                              "writing to log file " + (folder / log_file_name()).string() + " again; 1 line was lost\n");
    EXPECT_NE(whole_file(folder / log_file_name()).find(" INFO kelo_lib: back\n"), std::string::npos);
}

}  // namespace
}  // namespace kelo::lib::logging
