// What the simulated desktop keeps across restarts: credentials and the values `reg add` wrote,
// in private state files, read back by the next desktop on the same folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/foreign_file.hpp"
#include "log/log.hpp"
#include "runtime/test_support.hpp"
#include "sim/desktop/desktop.hpp"

namespace kelo::sim::desktop {
namespace {

namespace fs = std::filesystem;

// Runs one desktop after another on the same state folder and checks what the later one finds
// there. The fixture gives a test a fresh temporary root and a log recorder, and restart() stands
// for a new start of the program. Writes go through cred_write, cred_delete and run_reg, and the
// effects are read back from a new desktop, from the file modes or from the recorded log lines.
// Files that are damaged, of the wrong kind or open to other writers must give an empty store and
// a warning, while a save that fails must leave the running desktop as it was.
constexpr const char* kMirrorKey = "HKCU\\Software\\Kelo";

// Builds the same target name for whatever secret it is given, so two writes with it replace one
// another unless the caller changes target_name. The blob holds two bytes per character, low byte
// first: "ab" becomes 61 00 62 00 in hex.
Credential token_credential(std::string_view secret, CredentialPersist persist = CredentialPersist::enterprise) {
    Credential c;
    c.target_name = u"refresh_token.app.kelo.test";
    c.user_name = u"refresh_token";
    c.persist = persist;
    for (char ch : secret) {
        c.blob.push_back(static_cast<std::uint8_t>(ch));
        c.blob.push_back(0);
    }
    return c;
}

// The arguments of a forced `reg add` of InstallId. Repeated calls with another id overwrite the
// value instead of asking.
std::vector<std::string> add_mirror(const std::string& id) {
    return {"add", kMirrorKey, "/v", "InstallId", "/t", "REG_SZ", "/d", id, "/f"};
}

// lstat looks at the path itself and does not follow a link. If it fails, the zeroed status gives
// mode 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class KeptState : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a mutable string.
        std::string pattern = (fs::temp_directory_path() / "kelo-kept-state-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        // This sets the path without creating it. The desktop has to make appdata and the folders
        // below it on its own, which is what lets the modes of those folders be checked.
        folder_ = root_ / "appdata" / "kelo" / "sim-desktop";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    // A desktop as the program starts it: on the state folder.
    std::shared_ptr<Desktop> restart() const {
        auto desktop = Desktop::create();
        // The state files are read during this call, so their warnings are logged before restart()
        // returns. Tests that count log lines take the count just before it.
        desktop->keep_state_in(folder_);
        return desktop;
    }

    fs::path root_;
    fs::path folder_;
    // Collects log lines for the whole test, so a loop over cases has to compare against the count
    // from before its own restart.
    runtime::testing::ScopedRecordingLogger lines_;
};

TEST_F(KeptState, CredentialsAndRegistryValuesOutliveTheDesktop) {
    // With no mask, the modes checked below must come from the code that creates the files and
    // folders; a usual mask such as 022 would hide part of a mode that is too wide.
    const mode_t old_mask = ::umask(0);
    {
        // The first desktop lives in this block alone and is gone before the second starts, so the
        // second can get its values from nowhere but the files.
        auto first = restart();
        ASSERT_TRUE(first->cred_write(token_credential("token-1")));
        ASSERT_TRUE(first->cred_write(token_credential("session-only", CredentialPersist::session)));
        ASSERT_TRUE(first->cred_write(token_credential("token-2")));  // replaces both
        auto session = token_credential("x", CredentialPersist::session);
        session.target_name = u"session.app.kelo.test";
        ASSERT_TRUE(first->cred_write(session));
        auto other = token_credential("other");
        other.target_name = u"other.app.kelo.test";
        ASSERT_TRUE(first->cred_write(other));
        // The name is written in another case on purpose: credential names match without regard to
        // case, and the delete must reach the file too.
        ASSERT_TRUE(first->cred_delete(u"OTHER.app.kelo.test", CredentialType::generic));
        EXPECT_EQ(first->run_reg(add_mirror("0b0c"))->exit_code, 0);
        // Overwrites the value added one line above; the later id is the one that has to come
        // back.
        EXPECT_EQ(first->run_reg(add_mirror("2f1e0a9c-3b7d-4c6e-8a5f-9d0b1c2e3f4a"))->exit_code, 0);
        // Values a test or scenario set are the desktop's own, not kept.
        first->set_registry_value("HKCU\\Software\\Other", "Set", "REG_SZ", "by hand");
    }
    ::umask(old_mask);
    EXPECT_EQ(mode_of(root_ / "appdata"), 0700u);
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(folder_ / "credentials.json"), 0600u);
    EXPECT_EQ(mode_of(folder_ / "registry.json"), 0600u);

    auto second = restart();
    const auto read = second->cred_read(u"refresh_token.APP.kelo.test", CredentialType::generic);
    ASSERT_TRUE(read);
    // Compares the whole credential, so the target name must come back in the spelling it was
    // written with, not in the one used for the lookup.
    EXPECT_EQ(*read, token_credential("token-2"));
    // A credential of the logon session ends with it; a deleted one stays deleted.
    EXPECT_FALSE(second->cred_read(u"session.app.kelo.test", CredentialType::generic));
    EXPECT_FALSE(second->cred_read(u"other.app.kelo.test", CredentialType::generic));
    EXPECT_EQ(second->registry_value(kMirrorKey, "InstallId"), "2f1e0a9c-3b7d-4c6e-8a5f-9d0b1c2e3f4a");
    // The query names the value in lower case, and the answer prints the stored spelling and the
    // hive's long name.
    const auto query = second->run_reg({"query", kMirrorKey, "/v", "installid"});
    ASSERT_TRUE(query);
    EXPECT_EQ(query->standard_output,
              "\r\nHKEY_CURRENT_USER\\Software\\Kelo\r\n    InstallId    REG_SZ    2f1e0a9c-3b7d-4c6e-8a5f-9d0b1c2e3f4a\r\n\r\n");
    EXPECT_EQ(second->registry_value("HKCU\\Software\\Other", "Set"), std::nullopt);
    // The values read from the file join the ones a new desktop starts with, so the machine's GUID
    // is still there.
    EXPECT_TRUE(second->registry_value("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"));
    EXPECT_TRUE(lines_->lines().empty());

    // A desktop without a state folder keeps nothing anywhere.
    auto plain = Desktop::create();
    ASSERT_TRUE(plain->cred_write(token_credential("elsewhere")));
    // The plain desktop wrote the same target name, so a leak into the folder would show here as
    // "elsewhere" in place of token-2.
    EXPECT_EQ(restart()->cred_read(u"refresh_token.app.kelo.test", CredentialType::generic)->blob,
              token_credential("token-2").blob);
}

TEST_F(KeptState, ABrokenOrUnreadableStateFileIsAnEmptyStoreWithOneLogLine) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& file);
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
    // Opening a FIFO for reading waits for a writer and /dev/zero has no end, so a loader that
    // simply read the path would hang on these two cases.
    const Case cases[] = {
        {"not_json", [](const fs::path& f) { std::ofstream(f) << "{\"credentials\": [tru"; }},
        {"wrong_shape", [](const fs::path& f) { std::ofstream(f) << "{\"credentials\": [{\"blob\": \"zz\"}], \"keys\": [1]}"; }},
        {"folder", [](const fs::path& f) { fs::create_directories(f); }},
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link_to_dev_zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears what the previous case planted. A link is removed as a link, so its target is not
        // touched.
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_);
        c.plant(folder_ / "credentials.json");
        c.plant(folder_ / "registry.json");
        auto before = lines_->lines().size();
        auto desktop = restart();
        const auto logged = lines_->lines();
        // Two new lines, one per file, with the credential store's first. This must be an ASSERT,
        // because the checks below index into the list.
        ASSERT_EQ(logged.size(), before + 2);
        EXPECT_EQ(logged[before].level, log::Level::Warn);
        EXPECT_NE(logged[before].message.find("The simulated credential store"), std::string::npos) << logged[before].message;
        EXPECT_NE(logged[before + 1].message.find("The simulated registry"), std::string::npos) << logged[before + 1].message;
        EXPECT_FALSE(desktop->cred_read(u"refresh_token.app.kelo.test", CredentialType::generic));
        EXPECT_EQ(desktop->registry_value(kMirrorKey, "InstallId"), std::nullopt);
    }
}

// The state files stand in for the system's protected store and hold the refresh token: ones
// that someone else could have written (another user's, or writable by group or others, whatever
// the group) are no store of this user's, and count as empty with one log line each.
TEST_F(KeptState, AStateFileAnotherUserCouldHaveWrittenIsAnEmptyStore) {
    // The reason is the text expected in the log. The first two modes differ in who may write:
    // 0646 lets others write but not the group, 0664 the group but not others. The last case has
    // an ordinary 0644, so the owner is the sole ground for refusing it.
    struct Case {
        const char* name;
        bool another_owner;
        mode_t mode;
        const char* reason;
    };
    const Case cases[] = {
        {"writable_by_others", false, 0646, "writable by group or others"},
        {"writable_by_its_group", false, 0664, "writable by group or others"},
        {"another_users", true, 0644, "owned by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(folder_, ec);
        auto first = restart();
        // The files are written by a real desktop, so their contents are valid and just the mode
        // or the owner can be why they are refused.
        ASSERT_TRUE(first->cred_write(token_credential("planted")));
        ASSERT_EQ(first->run_reg(add_mirror("planted-id"))->exit_code, 0);
        bool planted = true;
        for (const char* name : {"credentials.json", "registry.json"}) {
            ASSERT_TRUE(foreign::set_mode(folder_ / name, c.mode));
            // Once one file could not be handed over, the second is not tried and planted stays
            // false for the case.
            if (c.another_owner) planted = planted && foreign::give_to_another_user(folder_ / name);
        }
        // Giving a file away needs root. Without it this case is reported as skipped and the loop
        // goes on, so the other cases still count.
        if (!planted) {
            std::cout << "skipped " << c.name << ": " << foreign::kNeedsRoot << std::endl;
            continue;
        }
        const auto before = lines_->lines().size();
        auto desktop = restart();
        const auto logged = lines_->lines();
        ASSERT_EQ(logged.size(), before + 2);
        const auto reason = [&](const char* name) {
            const std::string file = (folder_ / name).string();
            return std::string(c.reason) + (c.another_owner ? "" : " (chmod go-w " + file + ")");
        };
        EXPECT_EQ(logged[before].message, "The simulated credential store " + (folder_ / "credentials.json").string() +
                                              " is not readable (" + reason("credentials.json") + "); it starts empty");
        EXPECT_EQ(logged[before + 1].message, "The simulated registry " + (folder_ / "registry.json").string() +
                                                  " is not readable (" + reason("registry.json") + "); it starts empty");
        EXPECT_FALSE(desktop->cred_read(u"refresh_token.app.kelo.test", CredentialType::generic));
        EXPECT_EQ(desktop->registry_value(kMirrorKey, "InstallId"), std::nullopt);
    }
}

TEST_F(KeptState, AChangeThatCannotBeKeptFailsAndChangesNothing) {
    auto desktop = restart();
    ASSERT_TRUE(desktop->cred_write(token_credential("kept")));
    ASSERT_EQ(desktop->run_reg(add_mirror("kept-id"))->exit_code, 0);
    // A folder in the place of each state file: the rename over it fails.
    fs::remove(folder_ / "credentials.json");
    // The entry inside keeps the folder from being empty, so a plain remove could not clear the
    // way for the new file either.
    fs::create_directories(folder_ / "credentials.json" / "inside");
    fs::remove(folder_ / "registry.json");
    fs::create_directories(folder_ / "registry.json" / "inside");

    const auto written = desktop->cred_write(token_credential("lost"));
    ASSERT_FALSE(written);
    EXPECT_EQ(desktop->format_message(written.error().hresult), u"The system cannot write to the specified device.");
    // Read from the desktop that is still running: the failed write must not have replaced the
    // credential in memory.
    EXPECT_EQ(desktop->cred_read(u"refresh_token.app.kelo.test", CredentialType::generic)->blob,
              token_credential("kept").blob);
    // A delete has to be saved as well, so it fails in the same way and the credential stays
    // readable.
    EXPECT_FALSE(desktop->cred_delete(u"refresh_token.app.kelo.test", CredentialType::generic));
    EXPECT_TRUE(desktop->cred_read(u"refresh_token.app.kelo.test", CredentialType::generic));

    const auto added = desktop->run_reg(add_mirror("lost-id"));
    // The tool itself did run: a value that cannot be kept shows as exit code 1 and a line on
    // standard error, not as a failed run_reg call.
    ASSERT_TRUE(added);
    EXPECT_EQ(added->exit_code, 1);
    EXPECT_EQ(added->standard_error, "ERROR: The system cannot write to the specified device.\r\n");
    EXPECT_EQ(desktop->registry_value(kMirrorKey, "InstallId"), "kept-id");
    // Nothing of the failed saves is left beside the files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "registry.json"}));
}

TEST(KeptStateFolder, IsInTheUsersDataFolder) {
    // The value is copied at once, because setenv may invalidate the pointer getenv returned.
    // After that the pointer serves only to tell an unset variable from an empty one when it is
    // restored.
    const char* saved = std::getenv("APPDATA");
    const std::string kept = saved ? saved : "";
    ::setenv("APPDATA", "/home/u/AppData/Roaming", 1);
    EXPECT_EQ(default_state_folder(), fs::path("/home/u/AppData/Roaming/kelo/sim-desktop"));
    // An empty one counts as unset.
    ::setenv("APPDATA", "", 1);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string kept_xdg = xdg ? xdg : "";
    ::setenv("XDG_DATA_HOME", "/home/u/.data", 1);
    // With APPDATA empty, the folder comes from XDG_DATA_HOME, with the same kelo/sim-desktop
    // below it.
    EXPECT_EQ(default_state_folder(), fs::path("/home/u/.data/kelo/sim-desktop"));
    // The environment belongs to the whole process, so both variables are put back, and removed
    // again if they were unset before.
    if (xdg) ::setenv("XDG_DATA_HOME", kept_xdg.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (saved) ::setenv("APPDATA", kept.c_str(), 1);
    else ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace kelo::sim::desktop
