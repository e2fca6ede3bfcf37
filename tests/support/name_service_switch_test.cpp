// nsswitch.conf read as glibc 2.36 reads it (each row was tried against getent on Debian 12 with
// the text bound over /etc/nsswitch.conf), and which sources list their entries.
#include "support/name_service_switch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kelo::support::name_service_switch {
namespace {

namespace fs = std::filesystem;
using Sources = std::vector<std::string>;

// Three outcomes must stay apart: a list of names, an empty list and no answer. A file without a
// line for the database yields files, but a bare "passwd:" yields an empty list.
TEST(NameServiceSwitch, ReadsTheLinesAsTheCLibraryDoes) {
    struct Case {
        const char* name;
        // A std::string with an explicit length carries the NUL row: all 20 bytes reach the
        // reader, which must itself stop after files.
        std::string text;
        std::optional<Sources> passwd;  // none: glibc fails the whole file
    };
    // Criteria are checked but left out of the result. One bracket may follow a name; a second one
    // stands where a name should begin and ends the list, so ldap after it is lost. A bad
    // criterion fails the file even on another database's line, as with hosts, but not on a line
    // whose database is unknown, as with sudoers.
    const Case cases[] = {
        {"debian's own", "# /etc/nsswitch.conf\n\npasswd:         files systemd\ngroup:          files systemd\n",
         Sources{"files", "systemd"}},
        {"no line for the database", "group: files ldap\nhosts: files dns\n", Sources{"files"}},
        {"an empty file", "", Sources{"files"}},
        {"a comment line", "#passwd: ldap\n# passwd: sss\n", Sources{"files"}},
        {"a hash inside a line", "passwd: files # ldap\n", Sources{"files", "#", "ldap"}},
        {"a hash against a name", "passwd: files#\n", Sources{"files#"}},
        {"criteria in any case and spacing", "passwd: files [ notfound = Return !UNAVAIL=continue ] ldap\n",
         Sources{"files", "ldap"}},
        {"criteria against the names", "passwd: files[SUCCESS=merge]sss\n", Sources{"files", "sss"}},
        {"a later line replaces an earlier one", "passwd: files\npasswd: files ldap\n", Sources{"files", "ldap"}},
        {"the colon left out", "passwd files ldap\n", Sources{"files", "ldap"}},
        {"blanks before the name, a tab and CR LF", "  passwd:\tfiles\tsss\r\n", Sources{"files", "sss"}},
        {"no continuation lines", "passwd: files\n  ldap\n", Sources{"files"}},
        {"the last line without a line break is not read", "group: files\npasswd: ldap", Sources{"files"}},
        {"a name of the database in another case is another database", "PASSWD: ldap\n", Sources{"files"}},
        {"a line of no database", "sudoers: ldap [bogus]\nautomount: files nis\n", Sources{"files"}},
        {"an empty list", "passwd:\n", Sources{}},
        {"a bracket where a name begins ends the list", "passwd: files [SUCCESS=return] [NOTFOUND=return] ldap\n",
         Sources{"files"}},
        {"a list that begins with a bracket", "passwd: [NOTFOUND=return] files\n", Sources{}},
        {"a NUL ends the line", std::string("passwd: files\0 ldap\n", 20), Sources{"files"}},
        {"an unknown status", "passwd: files [FOUND=return]\n", std::nullopt},
        {"an unknown action", "passwd: files [NOTFOUND=skip]\n", std::nullopt},
        {"a bracket never closed", "passwd: files [NOTFOUND=return\n", std::nullopt},
        {"a bang alone", "passwd: files [!]\n", std::nullopt},
        {"a bad criterion in another known database", "passwd: files\nhosts: files [bogus]\n", std::nullopt},
        {"a bad criterion in a compat database", "passwd: files\npasswd_compat: files [bogus]\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sources_in(c.text, "passwd"), c.passwd) << c.name;
    }
    // The database asked for selects the line: the ldap of passwd must not leak into the answer
    // for group.
    EXPECT_EQ(sources_in("passwd: ldap\ngroup: sss\n", "group"), (Sources{"sss"}));
}

// One source that is not known to list its entries spoils the whole answer, wherever it stands:
// files does not make up for ldap after it or sss before it. An empty list passes, since nothing
// in it can fail. Names are compared with their case.
TEST(NameServiceSwitch, OnlyTheSourcesThatListTheirEntries) {
    struct Case {
        Sources sources;
        bool listed;
    };
    const Case cases[] = {
        {{"files", "systemd"}, true},
        {{"compat", "extrausers"}, true},
        {{}, true},
        {{"files", "ldap"}, false},
        {{"sss", "files"}, false},
        {{"files", "#"}, false},
        {{"FILES"}, false},  // glibc would look for a module of that name
        {{"nosuchmodule"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(every_source_lists_its_entries(c.sources), c.listed) << testing::PrintToString(c.sources);
    }
}

// GoogleTest builds a new fixture for each test, so each gets a folder of its own and nothing is
// read from the machine's /etc.
class NameServiceSwitchFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string
        // and not a literal.
        std::string pattern = (fs::temp_directory_path() / "kelo-nsswitch-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        // With an error code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    fs::path folder_;
};

// A missing file takes glibc's default; one that is there but cannot be read says nothing.
TEST_F(NameServiceSwitchFile, MissingIsTheDefaultAndUnreadableAnError) {
    EXPECT_EQ(sources_of("passwd", folder_ / "none").value(), Sources{"files"});

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. The passwd line is sound; the unknown action on the group line is
    // what fails the file.
    std::ofstream(folder_ / "nsswitch.conf") << "passwd: files ldap\ngroup: files [NOTFOUND=bogus]\n";
    // The failure that sources_in shows as an empty optional arrives here as EINVAL.
    EXPECT_EQ(sources_of("passwd", folder_ / "nsswitch.conf").error(), std::error_code(EINVAL, std::system_category()));

    fs::create_directory(folder_ / "a folder");
    // The path exists, so the default for a missing file must not be given.
    EXPECT_EQ(sources_of("passwd", folder_ / "a folder").error(), std::error_code(EISDIR, std::system_category()));
    // Opening a fifo for reading normally blocks until a writer comes, and none does here: a
    // reader that waited would hang the test. Creation is asserted because without the fifo the
    // path would count as missing and give the default.
    ASSERT_EQ(::mkfifo((folder_ / "a fifo").c_str(), 0600), 0);
    EXPECT_FALSE(sources_of("passwd", folder_ / "a fifo"));
}

}  // namespace
}  // namespace kelo::support::name_service_switch
