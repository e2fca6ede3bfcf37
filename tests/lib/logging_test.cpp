/*
 * Exercises the logging library from its filter language up to the lines it writes to console and
 * file. The settings tests pass a map-backed environment lookup instead of reading process
 * variables, so a case states the variables it depends on. The fixture gives a test a fresh
 * temporary folder, a clock it can set and a string that collects console output. A StandardLogger
 * opened on these is installed through log::set_logger, after which log::info and its siblings
 * reach it and the output can be compared byte for byte, time stamps included. The callbacks of
 * such a logger refer to the fixture, so it has to be uninstalled before the fixture goes away.
 */
#include "lib/logging.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kelo::lib::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;

// Builds an EnvLookup over a fixed map. A name absent from the map gives nullopt, while a name
// mapped to an empty string gives that empty string; the tests need the difference, since an empty
// KELO_LOG is taken as a filter. The map is moved into the lambda, so the lookup owns its data and
// may outlive this call.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Reads in binary mode, so the bytes compared are the ones on disk. A file that cannot be opened
// gives an empty string and no failure of its own, so a test for absence has to ask fs::exists
// instead.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts from midnight UTC of the given day; the local time zone plays no part.
support::SystemTime utc(year_month_day day, nanoseconds in_day) { return support::SystemTime{sys_days{day} + in_day}; }

// Parses the filter afresh for each row and asks about one level and target. A target directive
// matches as a plain string prefix: kelo covers kelo_lib and kelo_lib::workflow::perio, but not
// audit.kelo_connect, where the name stands in the middle.
TEST(LogFilterTest, DirectivesDecideByLongestTargetPrefixElseTheBareLevel) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool enabled;
    };
    // Example from the third group: kelo_lib::workflow::perio matches both kelo_lib=warn and
    // kelo_lib::workflow=trace, the longer one wins and Trace passes. kelo_lib::commands matches
    // kelo_lib=warn alone, so Info is refused although the bare info would let it through.
    const Case cases[] = {
        // The default: the program's own modules at info, everything else at warn.
        {"warn,kelo=info", Level::Info, "kelo_lib", true},
        {"warn,kelo=info", Level::Info, "kelo_lib::workflow::perio", true},
        {"warn,kelo=info", Level::Debug, "kelo_lib", false},
        {"warn,kelo=info", Level::Info, "audit.kelo_connect", false},
        {"warn,kelo=info", Level::Warn, "audit.kelo_connect", true},
        {"warn,kelo=info", Level::Info, "hyper", false},
        {"warn,kelo=info", Level::Error, "hyper", true},
        // A bare level covers every module.
        {"debug", Level::Debug, "kelo_lib", true},
        {"debug", Level::Debug, "other", true},
        {"debug", Level::Trace, "other", false},
        {"TRACE", Level::Trace, "other", true},
        // The longest matching target wins, whatever the order.
        {"kelo_lib=warn,kelo_lib::workflow=trace,info", Level::Trace, "kelo_lib::workflow::perio", true},
        {"kelo_lib=warn,kelo_lib::workflow=trace,info", Level::Info, "kelo_lib::commands", false},
        {"kelo_lib=warn,kelo_lib::workflow=trace,info", Level::Info, "other", true},
        {"kelo=off,error", Level::Error, "kelo_lib", false},
        {" debug , kelo = Warn ", Level::Info, "kelo_lib", false},
        {" debug , kelo = Warn ", Level::Debug, "x", true},
        // Without a bare level, uncovered targets are off.
        {"kelo=debug", Level::Debug, "kelo_lib", true},
        {"kelo=debug", Level::Error, "other", false},
        // Unreadable directives are skipped, the rest still apply.
        {"info,kelo=loud,=debug,nonsense,kelo_lib=trace,", Level::Debug, "kelo", false},
        {"info,kelo=loud,=debug,nonsense,kelo_lib=trace,", Level::Info, "kelo", true},
        {"info,kelo=loud,=debug,nonsense,kelo_lib=trace,", Level::Trace, "kelo_lib", true},
        // No readable directive at all: only errors pass.
        {"", Level::Error, "kelo_lib", true},
        {"", Level::Warn, "kelo_lib", false},
        {"nonsense,,", Level::Warn, "x", false},
        {"nonsense,,", Level::Error, "x", true},
    };
    for (const Case& c : cases) {
        // The assertion by itself would show two booleans, so a failing row also prints its
        // filter, numeric level and target.
        EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.enabled)
            << '"' << c.filter << "\" level " << static_cast<int>(c.level) << " target " << c.target;
    }
}

// log_folder tries APPDATA, then HOME, then a path relative to the working directory. A value that
// is not valid UTF-8 is passed over like one that is not set, and the next variable is tried.
TEST(LogSettingsTest, FolderFilterAndColourFromTheEnvironment) {
    // The byte 0xFF occurs nowhere in valid UTF-8, so this value cannot be read as text.
    const std::string not_utf8 = "/bad\xff";
    EXPECT_EQ(log_folder(env_of({{"APPDATA", "/appdata"}, {"HOME", "/home/u"}})), fs::path("/appdata/kelo/debug"));
    EXPECT_EQ(log_folder(env_of({{"HOME", "/home/u"}})),
              fs::path("/home/u/Library/Application Support/kelo/debug"));
    EXPECT_EQ(log_folder(env_of({{"APPDATA", not_utf8}, {"HOME", "/home/u"}})),
              fs::path("/home/u/Library/Application Support/kelo/debug"));
    EXPECT_EQ(log_folder(env_of({{"HOME", not_utf8}})), fs::path("./kelo/debug"));
    // Empty is unset, as for the data folder.
    EXPECT_EQ(log_folder(env_of({{"APPDATA", ""}, {"HOME", "/home/u"}})),
              fs::path("/home/u/Library/Application Support/kelo/debug"));
    EXPECT_EQ(log_folder(env_of({{"APPDATA", ""}, {"HOME", ""}})), fs::path("./kelo/debug"));
    EXPECT_EQ(log_folder(env_of({})), fs::path("./kelo/debug"));

    EXPECT_EQ(filter_text(env_of({})), "warn,kelo=info");
    EXPECT_EQ(filter_text(env_of({{"KELO_LOG", "debug"}})), "debug");
    // Unlike the folder variables, an empty KELO_LOG counts as set. The filter text is then empty,
    // which Filter::parse turns into errors only, whereas a value that is not UTF-8 falls back to
    // the default filter.
    EXPECT_EQ(filter_text(env_of({{"KELO_LOG", ""}})), "");
    EXPECT_EQ(filter_text(env_of({{"KELO_LOG", "debug\xff"}})), "warn,kelo=info");

    // NO_COLOR turns colour off by being non-empty, whatever it says: both 1 and no disable it, an
    // empty value does not.
    EXPECT_TRUE(console_colour(env_of({})));
    EXPECT_TRUE(console_colour(env_of({{"NO_COLOR", ""}})));
    EXPECT_FALSE(console_colour(env_of({{"NO_COLOR", "1"}})));
    EXPECT_FALSE(console_colour(env_of({{"NO_COLOR", "no"}})));
}

// Owns what a logger under test depends on: its folder, its clock and its console. Tests that call
// init instead of open use the folder alone, as the parent of the APPDATA they pass; the fixture's
// clock and console string are not involved there.
class LoggerTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a
    // writable string and is read back as the folder's name. A fatal failure here keeps the test
    // body from running.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelo-logging-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // Has to come first: the installed logger's callbacks hold a pointer to this fixture, and
        // an entry logged later would reach destroyed members.
        log::set_logger(nullptr);
        std::error_code ec;
        // With an error code the removal does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(folder_, ec);
    }

    // Opens a logger on the fixture's folder, clock and console string but does not install it;
    // the caller passes it to log::set_logger. A failed open records a test failure and returns
    // nullptr.
    std::shared_ptr<StandardLogger> open(std::string filter, bool colour) {
        Options options;
        options.folder = folder_;
        options.filter = std::move(filter);
        options.colour = colour;
        // Runs on whichever thread logs, hence the lock. The line arrives as a view and is copied
        // into console_ before the call returns.
        options.console = [this](std::string_view line) {
            std::lock_guard lock(console_mutex_);
            console_ += line;
        };
        options.now = [this] {
            std::lock_guard lock(now_mutex_);
            return now_;
        };
        auto logger = StandardLogger::open(std::move(options));
        EXPECT_TRUE(logger.ok()) << (logger.ok() ? "" : logger.error());
        return logger.ok() ? *logger : nullptr;
    }

    // Moves the clock that loggers from open read. It decides the time stamp and the day's file of
    // later entries; what is already written stays.
    void set_now(support::SystemTime t) {
        std::lock_guard lock(now_mutex_);
        now_ = t;
    }

    fs::path file_for(const char* date) const { return folder_ / (std::string("kelo.log.") + date); }

    fs::path folder_;
    std::mutex console_mutex_;
    std::string console_;
    std::mutex now_mutex_;
    // The nanoseconds go beyond the six decimals a line shows. The expected .123456 therefore also
    // pins that the rest is cut off, as rounding would give .123457.
    support::SystemTime now_ = utc(2026y / January / 31, hours(8) + minutes(15) + seconds(2) + nanoseconds(123'456'789));
};

// Pins the layout: UTC time with six decimals, the level right-aligned to five characters, the
// target and a colon, then the message and its fields as name=value. With an empty message the
// fields follow the colon after a single space.
TEST_F(LoggerTest, LineLayoutWithFieldsOnConsoleAndFile) {
    auto logger = open("trace", false);
    ASSERT_TRUE(logger);
    log::set_logger(logger);
    log::event(Level::Info, "kelo_lib", "message", {{"name", "value"}, {"name2", "value2"}});
    log::info("kelo_lib", "Starting {}", "up");
    log::event(Level::Info, "audit.kelo_connect", "", {{"op", "getPatient"}});
    for (Level level : {Level::Trace, Level::Debug, Level::Warn, Level::Error}) log::event(level, "t", "m");

    const std::string expected =
        "2026-01-31T08:15:02.123456Z  INFO kelo_lib: message name=value name2=value2\n"
        "2026-01-31T08:15:02.123456Z  INFO kelo_lib: Starting up\n"
        "2026-01-31T08:15:02.123456Z  INFO audit.kelo_connect: op=getPatient\n"
        "2026-01-31T08:15:02.123456Z TRACE t: m\n"
        "2026-01-31T08:15:02.123456Z DEBUG t: m\n"
        "2026-01-31T08:15:02.123456Z  WARN t: m\n"
        "2026-01-31T08:15:02.123456Z ERROR t: m\n";
    // With colour off both outputs hold the same bytes, so one expected text serves for console
    // and file.
    EXPECT_EQ(console_, expected);
    EXPECT_EQ(read_file(file_for("2026-01-31")), expected);
    EXPECT_EQ(logger->current_file(), file_for("2026-01-31"));
}

// Outside text in a message (a service's error body, a model's reply) can neither begin an entry
// of its own nor drive the terminal, on either output.
TEST_F(LoggerTest, MessagesStayInsideTheirEntry) {
    struct Case {
        std::string message;
        // What the entry holds after its target. An escape spelled out as plain text passes
        // unchanged, as the last row shows, so the written form does not always tell what the
        // message held.
        std::string written;
    };
    // A line feed stays a line break, but the next line begins with two spaces, a bar and a space,
    // so it cannot pass for an entry. A carriage return or tab is spelled as its C escape, other
    // control and format characters by code point in hex, and bytes that are not UTF-8 by byte
    // value. The row with the NUL needs its explicit length, because a C string would end there: 3
    // + 1 + 3 + 1 + 3 + 1 = 12 bytes.
    const Case cases[] = {
        {"API error: x\n2026-01-01T00:00:00.000000Z ERROR kelo_lib: FORGED",
         "API error: x\n  | 2026-01-01T00:00:00.000000Z ERROR kelo_lib: FORGED"},
        {"Raw API response (exact, 9 bytes):\n{\n  \"a\"\n}", "Raw API response (exact, 9 bytes):\n  | {\n  |   \"a\"\n  | }"},
        {"a\r\nb", "a\\r\n  | b"},
        {"cut\r2026-01-01T00:00:00.000000Z ERROR x: y", "cut\\r2026-01-01T00:00:00.000000Z ERROR x: y"},
        {"\x1b[2J\x1b]0;title\x07 bell", "\\u{1b}[2J\\u{1b}]0;title\\u{7} bell"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\u{0}tab\\tdel\\u{7f}"},
        {"c1 \xC2\x85 \xC2\x9B csi", "c1 \\u{85} \\u{9b} csi"},
        {"sep \xE2\x80\xA8 para \xE2\x80\xA9 end", "sep \\u{2028} para \\u{2029} end"},
        {"bad \xFF\x9B utf-8", "bad \\x{ff}\\x{9b} utf-8"},
        // Format characters: a right-to-left override reorders what a reader sees of the line, a
        // zero-width character hides in it.
        {"API error: \xE2\x80\xAElive\xE2\x80\xAC \xE2\x80\x8Bzw\xE2\x80\x8F \xEF\xBB\xBF" "bom",
         "API error: \\u{202e}live\\u{202c} \\u{200b}zw\\u{200f} \\u{feff}bom"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAD \xE2\x81\xA0\xE2\x81\xA4 \xE2\x81\xA6\xE2\x81\xA9 \xC2\xAD \xF3\xA0\x80\x81",
         "\\u{202a}\\u{202b}\\u{202d} \\u{2060}\\u{2064} \\u{2066}\\u{2069} \\u{ad} \\u{e0001}"},
        {"kept: caf\xC3\xA9 \xE2\x80\x94 \xEF\xBF\xBD \\u{1b} \xF0\x9F\xA6\xB7", "kept: caf\xC3\xA9 \xE2\x80\x94 \xEF\xBF\xBD \\u{1b} \xF0\x9F\xA6\xB7"},
    };
    // Colour brings escape sequences of the logger's own to the console, so the table runs with
    // and without it.
    for (bool colour : {false, true}) {
        console_.clear();
        std::error_code ignored;
        // The log is opened for appending, so the first round's file has to go or its text would
        // precede what the second round expects. In the first round there is nothing to remove,
        // which is no error.
        fs::remove(file_for("2026-01-31"), ignored);
        log::set_logger(open("info", colour));
        std::string expected;
        for (const Case& c : cases) {
            // The outside text goes in as an argument and not as the format string, so braces in
            // it, as in the raw API response row, are not read as placeholders.
            log::error("kelo_lib", "{}", c.message);
            expected += "2026-01-31T08:15:02.123456Z ERROR kelo_lib: " + c.written + "\n";
        }
        // Field values are treated as messages are: the line feed starts a marked continuation
        // line and the escape byte is spelled out.
        log::event(Level::Warn, "t", "m", {{"body", "x\ny\x1b"}});
        expected += "2026-01-31T08:15:02.123456Z  WARN t: m body=x\n  | y\\u{1b}\n";
        EXPECT_EQ(read_file(file_for("2026-01-31")), expected) << "colour " << colour;
        // Strips colour sequences, which end in m, and compares the rest. A sequence of another
        // kind let through from a message, such as the one ending in J, would stay in the text and
        // fail here.
        EXPECT_EQ(std::regex_replace(console_, std::regex("\x1b\\[[0-9;]*m"), ""), expected) << "colour " << colour;
    }
}

// kelo=info covers kelo_lib, so its Debug entry is dropped; hyper falls to the bare warn, so its
// Info entry is dropped as well.
TEST_F(LoggerTest, FilterDecidesWhatIsWritten) {
    log::set_logger(open("warn,kelo=info", false));
    log::debug("kelo_lib", "hidden");
    log::info("hyper", "hidden");
    log::info("kelo_lib", "shown");
    EXPECT_EQ(console_, "2026-01-31T08:15:02.123456Z  INFO kelo_lib: shown\n");
}

TEST_F(LoggerTest, ConsoleIsColouredButTheFileNever) {
    log::set_logger(open("info", true));
    log::warn("kelo_lib", "careful");
    // Checked before the comparison below, which strips the sequences and would pass on a console
    // without colour too.
    EXPECT_NE(console_.find("\x1b["), std::string::npos);
    const std::string plain = "2026-01-31T08:15:02.123456Z  WARN kelo_lib: careful\n";
    EXPECT_EQ(std::regex_replace(console_, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
    EXPECT_EQ(read_file(file_for("2026-01-31")), plain);
}

// In POSIX notation the TZ offset is what must be added to local time to reach UTC, so the minus
// sign in KLT-14 puts the zone ahead of UTC. Entries on both sides of local midnight must land in
// the same file.
TEST_F(LoggerTest, NewFileAtUtcMidnightNotLocalMidnightAndOldFilesKept) {
    // Fourteen hours ahead of UTC: local midnight falls at 10:00 UTC.
    const char* old_tz = std::getenv("TZ");
    // Copied because a later setenv may invalidate the string getenv returned. old_tz is used
    // afterwards just to tell whether the variable was set.
    const std::string saved_tz = old_tz != nullptr ? old_tz : "";
    ::setenv("TZ", "KLT-14", 1);
    ::tzset();

    // A file already there for the day is appended to, so this line must come first in the
    // comparison below. The temporary stream closes at the end of the statement, before the logger
    // opens the file.
    std::ofstream(file_for("2026-01-31"), std::ios::binary) << "earlier line\n";
    set_now(utc(2026y / January / 31, hours(9) + minutes(59)));
    log::set_logger(open("info", false));
    log::info("kelo_lib", "before local midnight");
    set_now(utc(2026y / January / 31, hours(10) + minutes(1)));
    log::info("kelo_lib", "after local midnight");
    set_now(utc(2026y / January / 31, hours(23) + minutes(59) + seconds(59) + microseconds(999'999)));
    log::info("kelo_lib", "last of the day");
    // The last microsecond of the UTC day still belongs to the old file, and the next day's file
    // must not exist ahead of its first entry.
    EXPECT_EQ(fs::exists(file_for("2026-02-01")), false);
    set_now(utc(2026y / February / 1, nanoseconds(0)));
    log::info("kelo_lib", "first of the day");

    // A TZ that was not set is removed again instead of set to empty, since an empty TZ means UTC
    // and not the system's zone.
    if (old_tz != nullptr) {
        ::setenv("TZ", saved_tz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    EXPECT_EQ(read_file(file_for("2026-01-31")),
              "earlier line\n"
              "2026-01-31T09:59:00.000000Z  INFO kelo_lib: before local midnight\n"
              "2026-01-31T10:01:00.000000Z  INFO kelo_lib: after local midnight\n"
              "2026-01-31T23:59:59.999999Z  INFO kelo_lib: last of the day\n");
    EXPECT_EQ(read_file(file_for("2026-02-01")), "2026-02-01T00:00:00.000000Z  INFO kelo_lib: first of the day\n");
}

// The default-constructed time is the epoch, hence the date 1970-01-01 in the name. open does not
// create the missing folder but reports the full path it could not open; making the folder is done
// by init.
TEST_F(LoggerTest, FileThatCannotBeOpenedIsAnError) {
    Options options;
    options.folder = folder_ / "missing";
    options.now = [] { return support::SystemTime{}; };
    auto logger = StandardLogger::open(std::move(options));
    ASSERT_FALSE(logger.ok());
    EXPECT_NE(logger.error().find((folder_ / "missing" / "kelo.log.1970-01-01").string()), std::string::npos);
}

// A day's file that is not a regular file ends start-up as a log folder that is a file does, and
// one that is a link is never written through.
TEST_F(LoggerTest, ADaysFileThatIsNoRegularFileOrALinkIsRefused) {
    // Evidence for the link case: if an open went through the link, this text could change. The
    // temporary stream has closed the file before the first case runs.
    std::ofstream(folder_ / "target") << "untouched";
    const fs::path day = folder_ / "kelo.log.1970-01-01";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& day, const fs::path& target);
        const char* reason;
    };
    // A link is refused for being one, whatever it leads to: the device and the regular file give
    // the same reason. The fifo has no reader, so an ordinary blocking open for writing would wait
    // on it instead of returning an error.
    const Case cases[] = {
        {"fifo", [](const fs::path& d, const fs::path&) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); }, "not a regular file"},
        {"link_to_dev_zero", [](const fs::path& d, const fs::path&) { fs::create_symlink("/dev/zero", d); },
         "Too many levels of symbolic links"},
        {"link_to_a_file", [](const fs::path& d, const fs::path& t) { fs::create_symlink(t, d); },
         "Too many levels of symbolic links"},
        {"folder", [](const fs::path& d, const fs::path&) { fs::create_directory(d); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears what the previous case planted. For a symbolic link this removes the link itself
        // and leaves its target in place.
        fs::remove(day, ec);
        c.plant(day, folder_ / "target");
        Options options;
        options.folder = folder_;
        options.now = [] { return support::SystemTime{}; };
        auto logger = StandardLogger::open(std::move(options));
        ASSERT_FALSE(logger.ok());
        EXPECT_EQ(logger.error(), "cannot open log file " + day.string() + ": " + c.reason);
        EXPECT_EQ(read_file(folder_ / "target"), "untouched");
    }
}

// Under umask 0000 nothing is masked, so a mode left at its default would show as access for
// others; 0022 would still leave them reading. Under both, folders must come out as 0700 and files
// as 0600.
TEST_F(LoggerTest, LogFoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0000}, mode_t{0022}}) {
        // The umask belongs to the whole process, so it is put back right after init, before an
        // assertion can leave the test.
        const mode_t old_mask = ::umask(mask);
        // to_string prints the mask in decimal, so octal 0022 gives the name umask-18. The names
        // just have to differ between the rounds.
        const fs::path appdata = folder_ / ("umask-" + std::to_string(mask));
        auto folder = init(env_of({{"APPDATA", appdata.string()}, {"NO_COLOR", "1"}}));
        ::umask(old_mask);
        ASSERT_TRUE(folder.ok()) << folder.error();
        log_banner(*folder);
        log::set_logger(nullptr);
        // init creates the missing folders on the way to the log folder, and the parents must be
        // as closed as the last one.
        for (const fs::path& path : {appdata, appdata / "kelo", *folder}) {
            EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all) << path;
        }
        for (const auto& entry : fs::directory_iterator(*folder)) {
            EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
        }
    }
}

// Four threads write 200 entries each through one logger. An entry split by another would break a
// line's match, and a lost or doubled one would break the count of 800.
TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
    log::set_logger(open("info", false));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log::event(Level::Info, "kelo_lib", fmt::format("thread {} line {}", t, i), {{"k", "v"}});
        });
    }
    // The file is read once all writers are done; reading earlier could miss entries.
    for (auto& thread : threads) thread.join();

    const std::regex line("2026-01-31T08:15:02\\.123456Z  INFO kelo_lib: thread [0-3] line [0-9]+ k=v");
    std::istringstream file(read_file(file_for("2026-01-31")));
    int count = 0;
    // regex_match has to cover the whole line, so a piece of another entry before or after it
    // fails. The order in which the threads' lines come is left open.
    for (std::string text; std::getline(file, text); ++count) ASSERT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(count, 800);
}

TEST_F(LoggerTest, InitCreatesTheFolderInstallsTheLoggerAndWritesTheBanner) {
    const fs::path appdata = folder_ / "deep" / "appdata";
    // This filter has no bare level, so a target it does not cover is off altogether, which is
    // what keeps the entry from elsewhere out.
    auto folder = init(env_of({{"APPDATA", appdata.string()}, {"KELO_LOG", "kelo_lib=info"}, {"NO_COLOR", "1"}}));
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, appdata / "kelo" / "debug");
    log_banner(*folder);
    log::info("elsewhere", "filtered out");

    std::string content;
    // init is given no clock, so the test does not know the file's date and reads whatever files
    // the folder holds.
    for (const auto& entry : fs::directory_iterator(*folder)) content += read_file(entry.path());
    EXPECT_NE(content.find(" INFO kelo_lib: Logging to console and file: " + folder->string() + "\n"), std::string::npos);
    EXPECT_NE(content.find(" INFO kelo_lib: Starting KELO - Exact PMS Automation Agent\n"), std::string::npos);
    EXPECT_EQ(content.find("filtered out"), std::string::npos);
}

// A regular file stands where the APPDATA folder should be, so no folder can be made below it. A
// failed init must also leave no logger installed.
TEST_F(LoggerTest, InitFailsWhenTheFolderCannotBeMade) {
    std::ofstream(folder_ / "file") << "x";
    auto folder = init(env_of({{"APPDATA", (folder_ / "file").string()}}));
    EXPECT_FALSE(folder.ok());
    EXPECT_EQ(log::logger(), nullptr);
}

}  // namespace
}  // namespace kelo::lib::logging
