/*
 * Runs the ".env" loader against real files in a fresh temporary folder, checking which file it
 * picks on the way up from a start folder, how it parses lines and when it refuses a file. All
 * tests but the last pass load the functions from env(), which read and write the map vars_, so
 * the process environment stays untouched. The last calls load without them and checks the real
 * environment. A result carries either the path that was loaded or, for a refused file, the file
 * and the reason.
 */
#include "lib/dotenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "common/foreign_file.hpp"
#include "support/own_file.hpp"

namespace kelo::lib::dotenv {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

class DotenvTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelo-dotenv-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs a writable buffer, and
        // root_ is taken from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // Passing an error code keeps clean-up from throwing, for instance in tests that leave no
        // ".env" directly under root_.
        std::error_code ec;
        fs::permissions(root_ / ".env", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    // Replaces any earlier content, so one path can serve many cases. The stream is a temporary
    // that closes at the end of the statement, so the file is complete before load reads it.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The functions capture the fixture and must not outlive it. A missing name gives nullopt
    // while an empty value gives an empty string, and the setter overwrites blindly, so keeping
    // existing values is up to load.
    Environment env() {
        return Environment{
            [this](const std::string& name) -> std::optional<std::string> {
                auto it = vars_.find(name);
                if (it == vars_.end()) return std::nullopt;
                return it->second;
            },
            [this](const std::string& name, const std::string& value) { vars_[name] = value; },
        };
    }

    // Loads `text` as the only ".env" and returns what was set.
    Vars load_text(const std::string& text, bool* loaded = nullptr) {
        // Without this, K from the previous case would count as already set and keep its old
        // value.
        vars_.clear();
        write(root_ / ".env", text);
        const auto path = load(root_, env()).loaded;
        if (loaded != nullptr) *loaded = path.has_value();
        return vars_;
    }

    fs::path root_;
    Vars vars_;
};

TEST_F(DotenvTest, NearestFileWinsAndOnlyItIsRead) {
    write(root_ / ".env", "A=root\nB=root\n");
    write(root_ / "a" / ".env", "A=a\n");
    fs::create_directories(root_ / "a" / "b" / ".env");  // a folder named .env is no file
    const auto path = load(root_ / "a" / "b", env()).loaded;
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, root_ / "a" / ".env");
    // B is absent although the file in root_ sets it: files further up are not merged in.
    EXPECT_EQ(vars_, (Vars{{"A", "a"}}));
}

TEST_F(DotenvTest, ParentIsSearchedFromARelativeStart) {
    write(root_ / ".env", "A=root\n");
    fs::create_directories(root_ / "x" / "y");
    const fs::path before = fs::current_path();
    // The start "y" has no parent in its own text, so the search must resolve it against the
    // current folder to get from root_/x/y up to root_. That folder belongs to the whole process,
    // hence it is put back before any assertion can leave the test.
    fs::current_path(root_ / "x");
    const auto path = load("y", env()).loaded;
    const auto from_here = load_from_current_folder(env()).loaded;
    fs::current_path(before);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, root_ / ".env");
    EXPECT_EQ(from_here, path);
}

TEST_F(DotenvTest, NoFileLoadsNothing) {
    fs::create_directories(root_ / "empty");
    // The temp folder's own parents may hold a .env; search only from a folder we own.
    const auto path = load(root_ / "empty", env()).loaded;
    // Nothing was written under root_, so only a path inside it would be wrong; a file found
    // higher up is tolerated.
    if (path) {
        EXPECT_FALSE(path->string().starts_with(root_.string()));
    }
}

TEST_F(DotenvTest, ExistingVariablesKeepTheirValue) {
    vars_ = {{"A", "from-env"}, {"EMPTY", ""}};
    write(root_ / ".env", "A=from-file\nEMPTY=filled\nC=c\nC=second\n");
    ASSERT_TRUE(load(root_, env()).loaded.has_value());
    // A variable set to the empty string still counts as set, so EMPTY is not filled. The same
    // rule makes the first of two lines win: C=c sets it, and C=second then finds it there.
    EXPECT_EQ(vars_, (Vars{{"A", "from-env"}, {"EMPTY", ""}, {"C", "c"}}));
}

TEST_F(DotenvTest, ValuesAndLineForms) {
    struct Case {
        const char* line;
        const char* value;
    };
    // A hash starts a comment only after a space, so "value # comment" gives "value" but "val#ue"
    // stays whole. Single quotes keep backslashes as written. Double quotes decode escapes such as
    // \n and \$, yet leave unknown ones like \U in C:\Users\x alone.
    const Case cases[] = {
        {"K=plain", "plain"},
        {"export K=1", "1"},
        {"export   K = 1", "1"},
        {"  K  =  spaced  ", "spaced"},
        {"K=", ""},
        {"K=hello world", "hello world"},
        {"K=value # comment", "value"},
        {"K= # only a comment", ""},
        {"K=val#ue", "val#ue"},
        {"K=C:\\Users\\kelo", "C:\\Users\\kelo"},
        {"K='single # \"x\" \\n'", "single # \"x\" \\n"},
        {"K='kept'  # note", "kept"},
        {"K=\"a\\nb\\tc \\\"q\\\" \\\\ \\$ \\'\"", "a\nb\tc \"q\" \\ $ '"},
        {"K=\"C:\\Users\\x\"", "C:\\Users\\x"},
        {"K=\"with # hash\" # note", "with # hash"},
        {"K=\"\"", ""},
        {"K=1\r", "1"},
        {"\xEF\xBB\xBFK=bom", "bom"},
    };
    for (const Case& c : cases) {
        bool loaded = false;
        // NEXT shows that the value ended with its own line and that reading went on after it.
        const Vars vars = load_text(std::string(c.line) + "\nNEXT=1\n", &loaded);
        EXPECT_TRUE(loaded) << c.line;
        EXPECT_EQ(vars, (Vars{{"K", c.value}, {"NEXT", "1"}})) << c.line;
    }
    // The word export is a prefix only when a space and a name follow; otherwise it is an ordinary
    // name. The last line here also has no newline and still counts.
    EXPECT_EQ(load_text("export=1\nexport.x=2"), (Vars{{"export", "1"}, {"export.x", "2"}}));
    EXPECT_EQ(load_text("# comment\n\n   # indented\n\t\nK=1"), (Vars{{"K", "1"}}));
}

TEST_F(DotenvTest, MalformedLineStopsLoadingAndKeepsEarlierVariables) {
    const char* malformed[] = {
        "JUST_A_WORD", "=value", "K B=1", "-K=1", "K=\"unterminated", "K='unterminated",
        "K=\"quoted\" trailing", "K='quoted'x",
    };
    for (const char* line : malformed) {
        // Starts as true so that the false expected below has to come from the load.
        bool loaded = true;
        const Vars vars = load_text(std::string("BEFORE=1\n") + line + "\nAFTER=1\n", &loaded);
        EXPECT_FALSE(loaded) << line;
        // Variables are set as their lines are read and not taken back: BEFORE stays, AFTER is
        // never reached, and no path is reported as loaded.
        EXPECT_EQ(vars, (Vars{{"BEFORE", "1"}})) << line;
    }
    bool loaded = true;
    using namespace std::string_literals;
    // The s suffix keeps the NUL byte and what follows it; as a plain C string the text would end
    // at "K=a" and be well formed.
    EXPECT_EQ(load_text("BEFORE=1\nK=a\0b\nAFTER=1\n"s, &loaded), (Vars{{"BEFORE", "1"}}));
    EXPECT_FALSE(loaded);
}

TEST_F(DotenvTest, UnreadableFileIsIgnoredWithoutTryingParents) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write(root_ / ".env", "A=root\n");
    write(root_ / "sub" / ".env", "B=sub\n");
    fs::permissions(root_ / "sub" / ".env", fs::perms::none);
    EXPECT_FALSE(load(root_ / "sub", env()).loaded.has_value());
    // Neither B nor A is set, so the unreadable file ended the search instead of passing it on to
    // root_.
    EXPECT_TRUE(vars_.empty());
    fs::permissions(root_ / "sub" / ".env", fs::perms::owner_all);
}

// Another user's ".env" in a folder every user may write, above the folder the program starts
// in, or one that group or others may write: nothing of it is set, the search ends there (a
// ".env" further up is not read either), and the file and the reason come back for the warning.
// The user's own file is read, private or readable by all.
TEST_F(DotenvTest, AFileAnotherUserCouldHaveWrittenIsIgnoredAndEndsTheSearch) {
    struct Case {
        const char* name;
        mode_t mode;
        bool another_owner;
        std::error_code reason;  // none: read
    };
    const Case cases[] = {
        {"another_users", 0644, true, support::owned_by_another_user()},
        {"another_users_private", 0600, true, support::owned_by_another_user()},
        {"writable_by_all", 0666, false, support::writable_by_others()},
        {"writable_by_its_group", 0664, false, support::writable_by_others()},
        {"writable_by_group", 0620, false, support::writable_by_others()},
        {"own_private", 0600, false, {}},
        {"own_readable_by_all", 0644, false, {}},
    };
    // Would show up in vars_ if the search went on past a refused file.
    write(root_ / ".env", "FURTHER_UP=1\n");
    const fs::path shared = root_ / "shared";
    fs::create_directories(shared / "practice");
    // Open to every user with the sticky bit, the usual mode of a shared temporary folder.
    ASSERT_TRUE(foreign::set_mode(shared, 01777));
    const fs::path planted = shared / ".env";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // A new file for each case, since the one before may have been given to another user.
        fs::remove(planted, ec);
        write(planted, "KELO_CONNECT_URL=http://127.0.0.1:9\nKELO_DEPLOYMENT_FILE=/tmp/theirs.json\n");
        ASSERT_TRUE(foreign::set_mode(planted, c.mode));
        if (c.another_owner && !foreign::give_to_another_user(planted)) {
            std::cout << "skipped " << c.name << ": " << foreign::kNeedsRoot << std::endl;
            // Only the cases that need another owner are passed over; the mode cases still run
            // without root.
            continue;
        }
        vars_.clear();
        const Outcome outcome = load(shared / "practice", env());
        if (!c.reason) {
            EXPECT_EQ(outcome.loaded, planted);
            EXPECT_FALSE(outcome.ignored);
            EXPECT_EQ(vars_, (Vars{{"KELO_CONNECT_URL", "http://127.0.0.1:9"}, {"KELO_DEPLOYMENT_FILE", "/tmp/theirs.json"}}));
            continue;
        }
        EXPECT_FALSE(outcome.loaded);
        ASSERT_TRUE(outcome.ignored);
        EXPECT_EQ(outcome.ignored->file, planted);
        EXPECT_EQ(outcome.ignored->reason, c.reason);
        EXPECT_TRUE(vars_.empty());
    }
}

// A ".env" that is not a small regular file is no file here, and the search goes on to the
// parents; a link to one is read.
TEST_F(DotenvTest, AnEnvThatIsNoSmallRegularFileIsPassedOver) {
    write(root_ / ".env", "A=root\n");
    write(root_ / "real.env", "B=linked\n");
    const fs::path sub = root_ / "sub";
    fs::create_directories(sub);
    struct Case {
        const char* name;
        void (*plant)(const fs::path& file, const fs::path& root);
        Vars expected;
    };
    // Opening a fifo with no writer can block and /dev/zero never ends, so a loader that simply
    // read whatever is called .env would hang here. The two links differ only in their target, so
    // it is the target's type that decides.
    const Case cases[] = {
        {"folder", [](const fs::path& f, const fs::path&) { fs::create_directories(f); }, Vars{{"A", "root"}}},
        {"fifo", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, Vars{{"A", "root"}}},
        {"link_to_dev_zero", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); },
         Vars{{"A", "root"}}},
        {"link_to_a_file", [](const fs::path& f, const fs::path& r) { fs::create_symlink(r / "real.env", f); },
         Vars{{"B", "linked"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removes a planted folder as well as a file, and for a link only the link, so real.env
        // survives.
        fs::remove_all(sub / ".env", ec);
        vars_.clear();
        c.plant(sub / ".env", root_);
        EXPECT_TRUE(load(sub, env()).loaded.has_value());
        EXPECT_EQ(vars_, c.expected);
    }
    // One over the size limit is found and not read.
    fs::remove_all(sub / ".env");
    write(sub / ".env", "C=big\n");
    // Growing the file pads it with zero bytes to one byte over the limit, behind a valid first
    // line. Neither C nor A is set afterwards, so unlike the folder or fifo above, this file also
    // ends the search.
    fs::resize_file(sub / ".env", support::kMaxOwnFileBytes + 1);
    vars_.clear();
    EXPECT_FALSE(load(sub, env()).loaded.has_value());
    EXPECT_TRUE(vars_.empty());
}

TEST_F(DotenvTest, ProcessEnvironmentIsReadAndWritten) {
    ::setenv("KELO_DOTENV_TEST_KEEP", "before", 1);
    ::unsetenv("KELO_DOTENV_TEST_NEW");
    write(root_ / ".env", "KELO_DOTENV_TEST_KEEP=file\nKELO_DOTENV_TEST_NEW=\"new value\"\n");
    // Called without an Environment, load works on the process's own variables: the one set
    // beforehand keeps "before", and the new one arrives without its quotes.
    ASSERT_TRUE(load(root_).loaded.has_value());
    EXPECT_STREQ(std::getenv("KELO_DOTENV_TEST_KEEP"), "before");
    EXPECT_STREQ(std::getenv("KELO_DOTENV_TEST_NEW"), "new value");
    ::unsetenv("KELO_DOTENV_TEST_KEEP");
    ::unsetenv("KELO_DOTENV_TEST_NEW");
}

}  // namespace
}  // namespace kelo::lib::dotenv
