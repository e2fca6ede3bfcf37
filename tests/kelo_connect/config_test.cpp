/*
 * Tests how the connector's address, key and timings are obtained, and how the address is saved.
 * An address passes through validate_base_url, which gives either a canonical URL or an error
 * text, and from_env looks for it in the settings file, then in KELO_CONNECT_URL, then falls back
 * to localhost. Most tests point the settings path at a scoped folder and set variables through
 * scoped objects, which must be in place before the configuration or client is created. Warnings
 * are read from log captures opened before the call under test.
 */
#include "kelo_connect/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "common/foreign_file.hpp"
#include "fakes/http_server.hpp"
#include "framework/ipc_host.hpp"
#include "framework/log_text.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/connector_fixture.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace kelo::kelo_connect {
namespace {

using testing::ScopedEnv;
using testing::ScopedLogCapture;
using testing::ScopedSettingsFolder;

// Compared in full by the warning test, and used by warned_bytes to pick out the events whose size
// counts.
constexpr std::string_view kWarning =
    "Kelo Connect base URL uses http:// in a release build; prefer https:// for remote connectors";

TEST(ConnectConfig, ValidatesAndNormalisesAddresses) {
    struct Case {
        const char* input;
        const char* result;  // the canonical text, or the error
        bool ok;
    };
    const Case cases[] = {
        {"http://localhost:5088", "http://localhost:5088/", true},
        {"  192.168.1.20:5088 \u3000", "http://192.168.1.20:5088/", true},
        {"localhost", "http://localhost/", true},
        {"HTTP://MyHost:80", "http://myhost/", true},
        {"https://h:443/pms/", "https://h/pms", true},
        {"http://host:5088/api/", "http://host:5088/api", true},
        {"http://h/?next=/", "http://h/?next=", true},
        {"", "URL is required", false},
        {" \t\n ", "URL is required", false},
        {"http://", "Invalid URL: empty host", false},
        {"http://h:99999", "Invalid URL: invalid port number", false},
        {"h:99999", "Invalid URL: invalid port number", false},
        {"http://a b", "Invalid URL: invalid domain character", false},
        {"http://1.2.3.999", "Invalid URL: invalid IPv4 address", false},
        {"http://[::1", "Invalid URL: invalid IPv6 address", false},
        {"://h", "Invalid URL: relative URL without a base", false},
        {"localhost:5088/?next=http://x", "URL must use http:// or https://", false},
        {"ftp://h/", "URL must use http:// or https://", false},
        {"file:///etc", "URL must use http:// or https://", false},
        {"http://user:pw@host", "URL must not include a user name or password", false},
        {"user@host:5088", "URL must not include a user name or password", false},
        {"https://:pw@host", "URL must not include a user name or password", false},
    };
    for (const Case& c : cases) {
        auto r = config::validate_base_url(c.input);
        // Stops the test when success and expectation differ, so the comparison below never sets
        // an error text against an expected URL.
        ASSERT_EQ(r.ok(), c.ok) << c.input << " -> " << (r ? r->href() : r.error());
        EXPECT_EQ(r ? r->href() : r.error(), c.result) << c.input;
    }
}

TEST(ConnectConfig, WarnsOnlyAboutPlainHttpToRemoteHosts) {
    struct Case {
        const char* input;
        bool warns;
    };
    const Case cases[] = {
        {"http://localhost:5088", false}, {"http://LOCALHOST", false},     {"http://127.0.0.1:5088", false},
        {"http://[::1]:5088", false},     {"http://[0::1]", false},        {"https://192.168.1.10", false},
        {"http://127.0.0.2", true},       {"192.168.1.20:5088", true},     {"http://connector.example", true},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps one address's warning out of the next one's count.
        ScopedLogCapture logs;
        ASSERT_TRUE(config::validate_base_url(c.input)) << c.input;
        // Taken before the field check below, which validates the same address again and so logs a
        // second warning.
        const auto warnings = logs->with_target(config::kTarget);
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.input;
        if (c.warns) {
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(warnings[0].message, kWarning);
            EXPECT_EQ(warnings[0].field("url"), config::validate_base_url(c.input)->href());
        }
    }
    // A refused address is not warned about.
    ScopedLogCapture logs;
    // This address is plain http to a remote host, so only its refusal for the user name and
    // password keeps the log empty.
    EXPECT_FALSE(config::validate_base_url("http://user:pw@remote.example"));
    EXPECT_TRUE(logs->events().empty());
}

// Warnings about a long remote address, given again and again: each cut, and together only as
// many as the budget of their owner holds (a check without one has a budget of its own).
std::size_t warned_bytes(const std::vector<testing::LoggedEvent>& warnings) {
    // Sums message and address sizes for comparison with the burst budget. Events with another
    // message under the same target are left out of the sum and of the cut check.
    std::size_t bytes = 0;
    for (const auto& warning : warnings) {
        if (warning.message != kWarning) continue;
        const std::string url = warning.field("url").value_or("");
        // The extra 32 bytes leave room for the note about the bytes cut off, which is added to
        // the kept text. EXPECT is used because the ASSERT macros cannot return from a function
        // that yields a value.
        EXPECT_LE(url.size(), framework::kMaxLoggedClientText + 32);
        EXPECT_NE(url.find("more bytes)"), std::string::npos) << url.substr(0, 100);
        bytes += warning.message.size() + url.size();
    }
    return bytes;
}

// About 20,000 bytes, far over the per-field limit, so every warning about it must be cut. The
// host is remote and the scheme plain http, so each check has cause to warn.
const std::string kLongRemoteAddress = "http://" + std::string(20'000, 'h') + ".example";

TEST(ConnectConfig, TheWarningCutsItsAddressAndKeepsWithinTheClientLogBudget) {
    testing::ScopedVirtualClock clock(/*auto_advance=*/false);  // no refill while it runs
    ScopedLogCapture logs;
    config::InsecureRemoteWarnings warnings;
    // The same warnings object goes into every call, so the spending adds up across all 200
    // checks.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(config::validate_base_url(kLongRemoteAddress, warnings));
    const auto warned = logs->with_target(config::kTarget);
    // Without this, the two upper bounds below would also pass if nothing had been logged.
    ASSERT_FALSE(warned.empty());
    EXPECT_LE(warned_bytes(warned), framework::kClientLogBurstBytes);
    EXPECT_LT(warned.size(), 200u);

    // The spent budget is its owner's alone.
    ScopedLogCapture later;
    // A new owner starts with a full budget although the first one is spent. The next two checks
    // therefore log one warning each: one against this object and one against the budget that a
    // call without an owner brings along.
    config::InsecureRemoteWarnings other;
    ASSERT_TRUE(config::validate_base_url(kLongRemoteAddress, other));
    ASSERT_TRUE(config::validate_base_url(kLongRemoteAddress));
    EXPECT_EQ(later->with_target(config::kTarget).size(), 2u);
}

// The client's callers may set the address as often as they like: its warnings share one budget.
TEST(ConnectConfig, TheClientsAddressChangesWarnWithinOneBudget) {
    testing::ScopedVirtualClock clock(/*auto_advance=*/false);
    ScopedSettingsFolder folder;
    runtime::Runtime rt;
    // The starting address is local, so the warnings counted below come from the changes alone.
    const auto client = KeloConnectClient::from_config(testing::config_for("http://localhost:5088"));
    ScopedLogCapture logs;
    for (int i = 0; i < 200; ++i) {
        // Each round copies the client into a new lambda, so the limit holds only if copies share
        // one budget; a budget for each copy would let all 200 warnings through.
        auto changed = testing::block_on(rt, [client] { return client.set_base_url(kLongRemoteAddress); });
        ASSERT_TRUE(changed) << changed.error();
    }
    const auto warned = logs->with_target(config::kTarget);
    ASSERT_FALSE(warned.empty());
    EXPECT_LE(warned_bytes(warned), framework::kClientLogBurstBytes);
    EXPECT_LT(warned.size(), 200u);
}

TEST(ConnectConfig, ResolvesTheAddressFromFileThenEnvironmentThenDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> env;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, "http://localhost:5088/"},
        {"file", R"({"baseUrl": " 192.168.1.20:5088 "})", std::nullopt, "http://192.168.1.20:5088/"},
        {"file_over_env", R"({"baseUrl": "https://saved.example/"})", "https://env.example", "https://saved.example/"},
        {"bad_scheme_in_file", R"({"baseUrl": "ftp://h"})", "https://env.example/x/", "https://env.example/x"},
        {"null", R"({"baseUrl": null})", std::nullopt, "http://localhost:5088/"},
        {"missing", R"({"other": 1})", std::nullopt, "http://localhost:5088/"},
        {"broken", R"({"baseUrl": )", std::nullopt, "http://localhost:5088/"},
        {"repeated", R"({"baseUrl": "http://a/", "baseUrl": "http://b/"})", std::nullopt, "http://localhost:5088/"},
        {"not_text", R"({"baseUrl": 5088})", std::nullopt, "http://localhost:5088/"},
        {"not_utf8", "{\"baseUrl\": \"http://h\xFF/\"}", std::nullopt, "http://localhost:5088/"},
        {"bad_env", std::nullopt, "ftp://env.example", "http://localhost:5088/"},
        {"env_without_scheme", std::nullopt, "10.0.0.5:5088", "http://10.0.0.5:5088/"},
    };
    for (const Case& c : cases) {
        ScopedSettingsFolder folder;
        // Cases without text leave the file absent, and the read at the end of the loop then also
        // proves that loading did not create one.
        if (c.file) folder.write_settings(*c.file);
        ScopedEnv env("KELO_CONNECT_URL", c.env);
        const auto config = KeloConnectConfig::from_env();
        EXPECT_EQ(config.base_url.href(), c.expected) << c.name;
        // Reading never changes the file.
        EXPECT_EQ(folder.read_settings(), c.file) << c.name;
    }
}

TEST(ConnectConfig, DefaultsWithoutAnyWarning) {
    ScopedSettingsFolder folder;
    ScopedLogCapture logs;
    const auto config = KeloConnectConfig::from_env();
    EXPECT_EQ(config.base_url.href(), "http://localhost:5088/");
    // The display text drops the root slash that the URL itself keeps.
    EXPECT_EQ(config::base_url_text(config), "http://localhost:5088");
    EXPECT_FALSE(config.api_key);
    EXPECT_EQ(config.request_timeout, Seconds(120));
    EXPECT_EQ(config.health_interval, Seconds(15));
    // Having no settings file is an ordinary state and leaves no log event.
    EXPECT_TRUE(logs->events().empty());
    EXPECT_EQ(config::settings_file_path(), folder.settings_file());
}

TEST(ConnectConfig, ReadsKeyTimeOutAndInterval) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> seconds;
    };
    // The value must be digits with at most one leading plus, and blanks are not trimmed. The
    // largest 64-bit number, 18446744073709551615, is accepted; one more overflows and gives the
    // default. Zero is kept as zero and is not taken for unset.
    const Case cases[] = {
        {"+30", 30},
        {"30", 30},
        {"0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {" 30", std::nullopt},
        {"30s", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedSettingsFolder folder;
        // Both variables get the same text, but their defaults differ (120 and 15), so a refused
        // value such as 30s also shows that each setting falls back to its own.
        ScopedEnv timeout("KELO_CONNECT_REQUEST_TIMEOUT_SECS", c.value);
        ScopedEnv interval("KELO_CONNECT_HEALTH_INTERVAL_SECS", c.value);
        const auto config = KeloConnectConfig::from_env();
        EXPECT_EQ(config.request_timeout, Seconds(c.seconds.value_or(120))) << c.value.value_or("unset");
        EXPECT_EQ(config.health_interval, Seconds(c.seconds.value_or(15))) << c.value.value_or("unset");
    }
    // Unlike the numbers, the key is trimmed, and one made only of blanks means no key rather than
    // an empty one.
    for (const auto& [value, key] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"  sk-1 \t", "sk-1"}, {"   ", std::nullopt}, {"", std::nullopt}}) {
        ScopedSettingsFolder folder;
        ScopedEnv env("KELO_CONNECT_API_KEY", value);
        EXPECT_EQ(KeloConnectConfig::from_env().api_key, key) << value;
    }
    // The conversion stops at the longest duration the runtime can hold, so a huge configured
    // number of seconds does not overflow into a short or negative wait.
    EXPECT_EQ(config::to_duration(Seconds(std::numeric_limits<std::uint64_t>::max())), runtime::Duration::max());
    EXPECT_EQ(config::to_duration(Seconds(15)), std::chrono::seconds(15));
}

TEST(ConnectConfig, SavesTheFileByteForByteAndReadsItBack) {
    struct Case {
        const char* address;
        const char* stored;
    };
    // The canonical text is stored, not what was typed. The encoded quote %22 stays encoded, so it
    // cannot end the JSON string early.
    const Case cases[] = {
        {"http://h:5088/base/", "http://h:5088/base"},
        {"192.168.1.20:5088", "http://192.168.1.20:5088/"},
        {"https://h/a%22b", "https://h/a%22b"},
    };
    for (const Case& c : cases) {
        ScopedSettingsFolder folder;
        auto url = config::validate_base_url(c.address);
        ASSERT_TRUE(url);
        ASSERT_TRUE(config::save_base_url(*url));
        // The exact bytes matter here: two spaces of indentation and no newline after the closing
        // brace.
        EXPECT_EQ(folder.read_settings(), std::string("{\n  \"baseUrl\": \"") + c.stored + "\"\n}");
        // Only the settings file is left in the folder.
        std::size_t files = 0;
        // A temporary file left behind by the save would show up as a second entry.
        for (const auto& entry : std::filesystem::directory_iterator(folder.settings_file().parent_path())) {
            (void)entry;
            ++files;
        }
        EXPECT_EQ(files, 1u);
        auto loaded = config::load_saved_base_url();
        ASSERT_TRUE(loaded);
        // Stored text is validated again on loading and must come back unchanged, so repeated
        // saving and loading does not alter an address.
        EXPECT_EQ(loaded->href(), c.stored);
    }
}

// What stands in the settings file's place that is no small regular file is read as no file:
// the environment takes over at once, and nothing is left changed.
TEST(ConnectConfig, ASettingsFileThatIsNoSmallRegularFileIsNoFile) {
    enum class Kind { folder, fifo, link_to_dev_zero, over_the_limit, link_to_a_file };
    for (const Kind kind : {Kind::folder, Kind::fifo, Kind::link_to_dev_zero, Kind::over_the_limit, Kind::link_to_a_file}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ScopedSettingsFolder folder;
        const auto file = folder.settings_file();
        std::filesystem::create_directories(file.parent_path());
        switch (kind) {
            // Creating the inner folder also makes a folder at the settings file's own path.
            case Kind::folder: std::filesystem::create_directories(file / "inside"); break;
            // Opening a FIFO for reading normally waits for a writer, and none comes here, so a
            // plain open would hang the test.
            case Kind::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
            // This device never reaches an end of file, so reading until the end would not finish.
            case Kind::link_to_dev_zero: std::filesystem::create_symlink("/dev/zero", file); break;
            case Kind::over_the_limit: {
                // A valid file, made larger than the limit with trailing blanks.
                folder.write_settings(R"({"baseUrl": "https://saved.example/"})");
                // The size ends exactly one byte over the limit, and the address at the start is
                // still complete, so using it would show up as saved.example.
                std::filesystem::resize_file(file, config::kMaxSettingsFileBytes + 1);
                break;
            }
            case Kind::link_to_a_file: {
                std::FILE* f = std::fopen((folder.folder() / "real.json").c_str(), "wb");
                std::fputs(R"({"baseUrl": "https://saved.example/"})", f);
                std::fclose(f);
                std::filesystem::create_symlink(folder.folder() / "real.json", file);
                break;
            }
        }
        // The variable names a different host from the file, so the resulting address tells which
        // source was used.
        ScopedEnv env("KELO_CONNECT_URL", std::string("https://env.example"));
        const auto config = KeloConnectConfig::from_env();
        // A link the user made to a settings file is read as that file.
        EXPECT_EQ(config.base_url.href(), kind == Kind::link_to_a_file ? "https://saved.example/" : "https://env.example/");
    }
}

// A settings file that another user could have written (their own, or one that group or others
// may write) names no address: the connector's key goes to KELO_CONNECT_URL's connector, the
// planted address receives nothing, and one warning names the file and why. The user's own
// file, private or readable by all, is read.
TEST(ConnectConfig, ASettingsFileAnotherUserCouldHaveWrittenIsIgnored) {
    struct Case {
        const char* name;
        mode_t mode;
        bool another_owner;
        const char* reason;  // none: read
    };
    // The write bits for group and others, 022, decide: 0620 & 022 leaves 020 and is ignored,
    // while 0644 & 022 leaves 0 and is read. Ownership counts by itself, so the same 0644 is
    // ignored when the file belongs to another user.
    const Case cases[] = {
        {"another_users", 0644, true, "owned by another user"},
        {"writable_by_all", 0666, false, "writable by group or others"},
        {"writable_by_its_group", 0664, false, "writable by group or others"},
        {"writable_by_group", 0620, false, "writable by group or others"},
        {"own_private", 0600, false, nullptr},
        {"own_readable_by_all", 0644, false, nullptr},
    };
    testing::ScopedVirtualClock clock;
    runtime::Runtime rt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two live servers stand for the two sources, so the test sees where the key really goes
        // and not just which address was chosen.
        fakes::FakeHttpServer planted;
        fakes::FakeHttpServer configured;
        ScopedSettingsFolder folder;
        folder.write_settings("{\"baseUrl\": \"" + planted.base_url() + "/\"}");
        ASSERT_TRUE(foreign::set_mode(folder.settings_file(), c.mode));
        // Giving a file away needs root. Without it this case is reported as skipped and the loop
        // goes on with the others, which need only the user's own file.
        if (c.another_owner && !foreign::give_to_another_user(folder.settings_file())) {
            std::cout << "skipped " << c.name << ": " << foreign::kNeedsRoot << std::endl;
            continue;
        }
        ScopedEnv url("KELO_CONNECT_URL", configured.base_url());
        ScopedEnv key("KELO_CONNECT_API_KEY", std::string("ck-0123456789"));
        ScopedLogCapture logs;
        // The client takes its address and key from the surroundings here, so the file, its mode
        // and both variables have to be set before this line.
        const auto client = KeloConnectClient::create();
        (void)testing::block_on(rt, [client] { return client.check_health(); });

        // A case without a reason expects the file to be used, so the planted server is the one
        // reached; otherwise the roles swap.
        fakes::FakeHttpServer& reached = c.reason == nullptr ? planted : configured;
        const fakes::FakeHttpServer& spared = c.reason == nullptr ? configured : planted;
        ASSERT_EQ(reached.request_count(), 1u);
        EXPECT_EQ(reached.requests().at(0).header("x-api-key"), "ck-0123456789");
        EXPECT_EQ(spared.request_count(), 0u);
        // Connections are counted apart from requests, so even opening one to the other server
        // without sending anything fails the test.
        EXPECT_EQ(spared.connection_count(), 0u);
        const auto warned = logs->with_target(config::kTarget);
        if (c.reason == nullptr) {
            EXPECT_TRUE(warned.empty());
            continue;
        }
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        const std::string file = folder.settings_file().string();
        // The chmod hint appears only where it would help: removing write permission does not
        // change who owns the file.
        const std::string mend = c.another_owner ? "" : " (chmod go-w " + file + ")";
        EXPECT_EQ(warned[0].message, "Ignoring connector settings file " + file + ": " + c.reason + mend);
    }
}

// The settings file ends its user's alone whatever the umask, and a link planted at its name or
// at a temporary name is never written through.
TEST(ConnectConfig, SavesArePrivateAndNeverWriteThroughALink) {
    ScopedSettingsFolder folder;
    const auto file = folder.settings_file();
    // lstat looks at the name itself, so a link would show its own mode and not that of its
    // target. The mask 0777 keeps just the permission bits.
    const auto mode_of = [](const std::filesystem::path& path) {
        struct ::stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 0777;
    };
    const auto target = folder.folder() / "target";
    std::FILE* f = std::fopen(target.c_str(), "wb");
    std::fputs("untouched", f);
    std::fclose(f);
    auto url = config::validate_base_url("https://h/");
    ASSERT_TRUE(url);

    // With a zero mask the system removes no permission bits, so the private modes below must come
    // from the save itself. The mask belongs to the whole process and is put back after the last
    // save.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(config::save_base_url(*url));
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    // A user's chmod is narrowed, never widened back.
    std::filesystem::permissions(file, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    // The added bit turns 0600 into 0604; saving again must bring back 0600 and not carry the old
    // file's mode over.
    ASSERT_TRUE(config::save_base_url(*url));
    EXPECT_EQ(mode_of(file), 0600u);

    // The name an earlier version used for its temporary file, and the file itself, as links.
    std::filesystem::create_symlink(target, file.string() + "." + std::to_string(::getpid()) + ".tmp");
    // create_symlink fails if the name exists, so the saved file has to go before a link can take
    // its place.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    ASSERT_TRUE(config::save_base_url(*url));
    ::umask(old_mask);
    // The save replaced the link with a regular file; the new text therefore stands in the
    // settings folder and not in the link's target.
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(folder.read_settings(), "{\n  \"baseUrl\": \"https://h/\"\n}");
    f = std::fopen(target.c_str(), "rb");
    char text[16] = {};
    // Exactly 9 bytes, the length of "untouched", shows that the target was neither emptied nor
    // extended. The zeroed buffer of 16 leaves the text terminated for the comparison below.
    EXPECT_EQ(std::fread(text, 1, sizeof text, f), 9u);
    std::fclose(f);
    EXPECT_EQ(std::string(text), "untouched");
}

TEST(ConnectConfig, SaveFailuresAreTheSystemsOwnText) {
    ScopedSettingsFolder folder;
    // A file where the settings folder should be.
    std::FILE* f = std::fopen((folder.folder() / "kelo").c_str(), "wb");
    std::fclose(f);
    auto url = config::validate_base_url("http://h/");
    ASSERT_TRUE(url);
    auto saved = config::save_base_url(*url);
    ASSERT_FALSE(saved);
    // The expected text is asked of the standard library because its wording differs between
    // systems. It must match in full, so the save adds no path or prefix of its own.
    EXPECT_EQ(saved.error(), std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace kelo::kelo_connect
