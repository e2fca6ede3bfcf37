// The machine fingerprint on the simulated desktop: the install-id file and its registry mirror
// in every state, the reg calls made, the cache, and the hash's written form.
#include "system/fingerprint.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <xxhash.h>

#include "support/own_file.hpp"

#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::system::fingerprint {
namespace {

namespace fs = std::filesystem;
using sim::desktop::ScopedDesktop;
using Calls = std::vector<std::vector<std::string>>;

constexpr const char* kMirrorKey = "HKCU\\Software\\Kelo";
constexpr const char* kCryptographyKey = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
// Two different ids, so that a result shows whether it came from the file or from the mirror.
constexpr const char* kFileId = "2f1e0a9c-3b7d-4c6e-8a5f-9d0b1c2e3f4a";
constexpr const char* kMirrorId = "b3c4d5e6-f7a8-4b9c-8d0e-1f2a3b4c5d6e";

const std::vector<std::string> kQueryMirror = {"query", kMirrorKey, "/v", "InstallId"};
const std::vector<std::string> kQueryGuid = {"query", kCryptographyKey, "/v", "MachineGuid"};
// The whole argument list is compared, so the order matters. /f makes reg overwrite an existing
// value without asking, which a mirror holding a different id needs.
std::vector<std::string> add_mirror(const std::string& id) {
    return {"add", kMirrorKey, "/v", "InstallId", "/t", "REG_SZ", "/d", id, "/f"};
}

// Stricter than what the computation accepts: an id read from the file may be in upper case or in
// urn form, while a newly made one has to look exactly like this.
bool is_new_install_id(const std::string& id) {
    // Version 4, lower-case hyphenated.
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
}

// Gives each test a temporary folder, a simulated desktop and an empty fingerprint cache. The
// cache outlives a single call and isn't tied to a data folder, so a test that computes again
// after a success has to clear it first, unless the caching is what it tests.
class Fingerprint : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable buffer and not a constant.
        std::string pattern = (fs::temp_directory_path() / "kelo-fingerprint-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        data_dir_ = root_ / "roaming" / "app.kelo.test";  // created by the computation
        clear_cache_for_testing();
    }
    void TearDown() override {
        clear_cache_for_testing();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path file() const { return data_dir_ / "device_install_id"; }
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before the computation opens it.
    void write_file(const std::string& content) const {
        fs::create_directories(data_dir_);
        std::ofstream(file(), std::ios::binary) << content;
    }
    // Nothing means that the file couldn't be opened, which keeps a missing file apart from an
    // empty one.
    std::optional<std::string> file_content() const {
        std::ifstream in(file(), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::optional<std::string> mirror() const { return sim_->registry_value(kMirrorKey, "InstallId"); }
    void set_mirror(const std::string& value) const { sim_->set_registry_value(kMirrorKey, "InstallId", "REG_SZ", value); }
    // Needs the GUID to be present: after remove_machine_guid() there would be nothing to
    // dereference.
    std::string machine_guid() const { return *sim_->registry_value(kCryptographyKey, "MachineGuid"); }

    ScopedDesktop sim_;
    fs::path root_;
    fs::path data_dir_;
};

TEST_F(Fingerprint, FirstRunWritesANewInstallIdAndMirrorsIt) {
    // A mirror failure doesn't fail the computation and is reported on standard error alone, so
    // the empty capture is what shows that mirroring went without trouble.
    testing::internal::CaptureStderr();
    const auto fingerprint = compute_machine_fingerprint(data_dir_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(fingerprint) << fingerprint.error();

    const std::string content = file_content().value();
    ASSERT_EQ(content.back(), '\n');
    // The newline belongs to the file and not to the id: the mirror and the hash get the 36
    // characters without it.
    const std::string id = content.substr(0, content.size() - 1);
    EXPECT_TRUE(is_new_install_id(id)) << id;
    EXPECT_EQ(mirror(), id);

    ASSERT_EQ(fingerprint->size(), 64u);
    EXPECT_EQ(fingerprint->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fingerprint->substr(0, 32), fingerprint->substr(32));
    EXPECT_EQ(*fingerprint, fingerprint_of(machine_guid(), id));
    // The mirror is looked up (nothing there), looked up again before it is written, then the
    // machine GUID is read.
    EXPECT_EQ(sim_->reg_calls(), (Calls{kQueryMirror, kQueryMirror, add_mirror(id), kQueryGuid}));
}

TEST_F(Fingerprint, InstallIdFileAndMirrorStates) {
    enum class Source { file, mirror, fresh };
    struct Case {
        const char* name;
        std::optional<std::string> file;    // the file's content before; nothing: no file
        std::optional<std::string> mirror;  // the mirror's value before; nothing: no value
        Source source;
        std::string id;  // the install id expected (for file and mirror)
    };
    const std::string upper = "2F1E0A9C-3B7D-4C6E-8A5F-9D0B1C2E3F4A";
    // The file wins over the mirror when its trimmed text is a UUID in an accepted form; otherwise
    // the mirror is tried, and with junk in both places a new id is made. An accepted id is used
    // as written: one in upper case or urn form is neither lowered nor shortened, since that would
    // change the hash and with it the fingerprint.
    const Case cases[] = {
        {"file_and_mirror_agree", std::string(kFileId) + "\n", std::string(kFileId), Source::file, kFileId},
        {"mirror_deleted", std::string(kFileId) + "\n", std::nullopt, Source::file, kFileId},
        {"mirror_differs", std::string(kFileId) + "\n", std::string(kMirrorId), Source::file, kFileId},
        {"mirror_not_a_uuid", std::string(kFileId) + "\n", std::string("not-a-uuid"), Source::file, kFileId},
        {"upper_case_with_padding", " \t" + upper + "\n  \n", std::nullopt, Source::file, upper},
        {"urn_form_kept_as_written", "urn:uuid:" + std::string(kFileId), std::nullopt, Source::file,
         "urn:uuid:" + std::string(kFileId)},
        {"file_deleted", std::nullopt, std::string(kMirrorId), Source::mirror, kMirrorId},
        {"junk_file_with_mirror", std::string("hello\n"), std::string(kMirrorId), Source::mirror, kMirrorId},
        {"empty_file_with_mirror", std::string(""), std::string(kMirrorId), Source::mirror, kMirrorId},
        {"junk_file_without_mirror", std::string("hello\n"), std::nullopt, Source::fresh, ""},
        {"junk_file_and_junk_mirror", std::string("{oops}"), std::string("oops"), Source::fresh, ""},
        {"nothing_anywhere", std::nullopt, std::nullopt, Source::fresh, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDesktop sim;  // each case on a desktop of its own
        // Without this the second case would get the first one's fingerprint back without a look
        // at its own file.
        clear_cache_for_testing();
        std::error_code ec;
        fs::remove_all(data_dir_, ec);
        if (c.file) write_file(*c.file);
        if (c.mirror) sim->set_registry_value(kMirrorKey, "InstallId", "REG_SZ", *c.mirror);

        const auto fingerprint = compute_machine_fingerprint(data_dir_);
        ASSERT_TRUE(fingerprint) << fingerprint.error();
        const std::string content = file_content().value();
        // A new id can't be known beforehand, so it is read back from the file; the checks below
        // then tie file, mirror and hash to the same id.
        const std::string id = c.source == Source::fresh ? content.substr(0, content.size() - 1) : c.id;
        const std::string guid = *sim->registry_value(kCryptographyKey, "MachineGuid");
        EXPECT_EQ(*fingerprint, fingerprint_of(guid, id));

        switch (c.source) {
            case Source::file: EXPECT_EQ(content, *c.file); break;  // never rewritten
            case Source::mirror: EXPECT_EQ(content, id + "\n"); break;
            case Source::fresh: EXPECT_TRUE(is_new_install_id(id)) << content; break;
        }
        EXPECT_EQ(sim->registry_value(kMirrorKey, "InstallId"), id);

        // A mirror that already holds the id, or the one the id came from, is not written.
        const bool written = c.source != Source::mirror && c.mirror != id;
        Calls expected;
        // The first look-up searches for an id and is made when the file gave none; the second
        // compares before writing and is left out when the id came from the mirror. So
        // nothing_anywhere gives two mirror queries, the add and the GUID query; mirror_differs
        // gives one mirror query, the add and the GUID query; file_deleted gives one mirror query
        // and the GUID query.
        if (c.source != Source::file) expected.push_back(kQueryMirror);
        if (c.source != Source::mirror) expected.push_back(kQueryMirror);
        if (written) expected.push_back(add_mirror(id));
        expected.push_back(kQueryGuid);
        EXPECT_EQ(sim->reg_calls(), expected);
    }
}

TEST_F(Fingerprint, AnUnreadableFileFailsWithoutConsultingTheRegistry) {
    enum class Kind { content, folder, fifo, link_to_dev_zero, over_the_limit };
    struct Case {
        const char* name;
        Kind kind;
        std::string content;
        std::string error;
    };
    // A file that can't be read is an error, unlike one that reads well but holds junk, which is
    // replaced. Making a new id here could throw away a good one and change the fingerprint.
    const Case cases[] = {
        {"not_utf8", Kind::content, std::string(kFileId) + "\xff\n", "stream did not contain valid UTF-8"},
        {"folder_of_that_name", Kind::folder, "", "Is a directory (os error 21)"},
        // Neither waits for a writer nor reads without end.
        {"fifo", Kind::fifo, "", "not a regular file"},
        {"link_to_dev_zero", Kind::link_to_dev_zero, "", "not a regular file"},
        {"over_the_limit", Kind::over_the_limit, "", "File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDesktop sim;
        std::error_code ec;
        // remove_all deletes a symbolic link itself and doesn't follow it, so the link to
        // /dev/zero from an earlier case is harmless.
        fs::remove_all(data_dir_, ec);
        fs::create_directories(data_dir_);
        switch (c.kind) {
            case Kind::content: write_file(c.content); break;
            case Kind::folder: fs::create_directories(file()); break;
            case Kind::fifo: ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); break;
            case Kind::link_to_dev_zero: fs::create_symlink("/dev/zero", file()); break;
            case Kind::over_the_limit:
                write_file("");
                fs::resize_file(file(), support::kMaxOwnFileBytes + 1);  // sparse
                break;
        }
        const auto fingerprint = compute_machine_fingerprint(data_dir_);
        ASSERT_FALSE(fingerprint);
        EXPECT_EQ(fingerprint.error(), c.error);
        EXPECT_TRUE(sim->reg_calls().empty());
        // The refused file has to be left as it was, with the id still in it.
        if (c.kind == Kind::content) {
            EXPECT_EQ(file_content(), c.content);
        }
    }
}

// The file is written private to its user, and a link planted at its name is replaced rather
// than written through.
TEST_F(Fingerprint, TheInstallIdFileIsPrivateAndNeverWrittenThroughALink) {
    fs::create_directories(data_dir_);
    std::ofstream(root_ / "elsewhere") << "not an id\n";
    fs::create_symlink(root_ / "elsewhere", file());
    // With the mask at 0 the process takes no permission bits away, so the 0600 checked at the end
    // has to come from the mode the code asks for. The mask applies to the whole process and is
    // put back before the first ASSERT, since a failed one leaves the test at once.
    const mode_t old_mask = ::umask(0);
    const auto fingerprint = compute_machine_fingerprint(data_dir_);
    ::umask(old_mask);
    ASSERT_TRUE(fingerprint) << fingerprint.error();

    std::ifstream elsewhere(root_ / "elsewhere");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(elsewhere)), std::istreambuf_iterator<char>()), "not an id\n");
    EXPECT_FALSE(fs::is_symlink(file()));
    const std::string content = file_content().value();
    EXPECT_TRUE(is_new_install_id(content.substr(0, content.size() - 1))) << content;
    struct ::stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Fingerprint, SecondCallReturnsTheCachedTextWithoutReadingAnything) {
    const auto first = compute_machine_fingerprint(data_dir_);
    ASSERT_TRUE(first);
    const std::size_t calls = sim_->reg_calls().size();

    // Each source is taken away and another folder is passed, so a second reading would show up as
    // a changed result, a further reg call or a new file.
    fs::remove(file());
    sim_->remove_registry_value(kMirrorKey, "InstallId");
    sim_->remove_machine_guid();
    const auto second = compute_machine_fingerprint(root_ / "elsewhere");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(sim_->reg_calls().size(), calls);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

    clear_cache_for_testing();
    // The same sources fail once the cache is empty, which shows that the second result above
    // can't have come from the registry.
    EXPECT_EQ(compute_machine_fingerprint(data_dir_).error(), "MachineGuid not found in registry");
}

TEST_F(Fingerprint, MissingMachineGuidFailsAfterTheInstallIdIsSettledAndIsNotCached) {
    sim_->remove_machine_guid();
    const auto failed = compute_machine_fingerprint(data_dir_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "MachineGuid not found in registry");
    const std::string content = file_content().value();
    const std::string id = content.substr(0, content.size() - 1);
    EXPECT_TRUE(is_new_install_id(id));
    EXPECT_EQ(mirror(), id);

    // The next call starts again and keeps the id settled by the failed one.
    sim_->set_registry_value(kCryptographyKey, "MachineGuid", "REG_SZ", "c0ffee00-1111-4222-8333-444455556666");
    // The cache isn't cleared here: a stored failure would come back instead of a fingerprint.
    const auto fingerprint = compute_machine_fingerprint(data_dir_);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    EXPECT_EQ(*fingerprint, fingerprint_of("c0ffee00-1111-4222-8333-444455556666", id));
    EXPECT_EQ(file_content(), content);
}

TEST_F(Fingerprint, MachineGuidIsTheLastWordOfItsLine) {
    // Words are split at Unicode white space too: U+3000, the ideographic space, separates second
    // from third, so the hash gets third alone.
    sim_->set_registry_value(kCryptographyKey, "MachineGuid", "REG_SZ", "first  second\u3000third");
    write_file(std::string(kFileId) + "\n");
    set_mirror(kFileId);
    EXPECT_EQ(*compute_machine_fingerprint(data_dir_), fingerprint_of("third", kFileId));
}

TEST_F(Fingerprint, MirrorFailuresGoToStandardErrorOnly) {
    sim_->fail_reg_add();
    testing::internal::CaptureStderr();
    const auto refused = compute_machine_fingerprint(data_dir_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kelo] could not mirror install id outside app data: reg add failed: ERROR: Access is denied.\n");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(mirror(), std::nullopt);

    // When reg cannot be started at all, the mirror reports it and the GUID query fails with
    // the system's text.
    clear_cache_for_testing();
    sim_->fail_reg_start();
    testing::internal::CaptureStderr();
    // The first half succeeded and was cached, hence the clearing above. Its file is still there,
    // so the id is known and the run gets as far as the GUID.
    const auto failed = compute_machine_fingerprint(data_dir_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kelo] could not mirror install id outside app data: The system cannot find the file specified. (os "
              "error 2)\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The system cannot find the file specified. (os error 2)");
}

TEST_F(Fingerprint, DataFolderThatCannotBeCreatedFailsWithTheSystemsText) {
    // A plain file stands where a parent folder would have to be, so creating the data folder
    // fails before the registry is asked.
    std::ofstream(root_ / "plain-file") << "x";
    const auto fingerprint = compute_machine_fingerprint(root_ / "plain-file" / "app.kelo.test");
    ASSERT_FALSE(fingerprint);
    EXPECT_EQ(fingerprint.error(), "Not a directory (os error 20)");
    EXPECT_TRUE(sim_->reg_calls().empty());
}

TEST(Xxh3Hex, HighHalfFirstZeroPaddedAndWrittenTwice) {
    // The empty input's hash, from xxHash's own sanity table.
    EXPECT_EQ(xxh3_128_hex(""), "99aa06d3014798d86001c324468d497f");

    // Inputs whose high or low half has a leading zero digit: each half keeps all 16 digits.
    const auto rendered = [](const std::string& s) {
        // Built straight from the library's two 64-bit halves, so the expected text doesn't depend
        // on the code under test. The buffer holds 32 digits and the closing zero.
        const XXH128_hash_t h = XXH3_128bits(s.data(), s.size());
        char text[33];
        std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, h.high64, h.low64);
        return std::string(text);
    };
    bool high_padded = false;
    bool low_padded = false;
    // About one hash in sixteen has a leading zero in a given half, so the loop normally ends
    // early; the upper bound keeps it from running on if none turns up.
    for (int i = 0; i < 10000 && !(high_padded && low_padded); ++i) {
        const std::string input = "1234|" + std::to_string(i);
        const XXH128_hash_t h = XXH3_128bits(input.data(), input.size());
        // Shifting by 60 leaves the top four bits, which are the first hexadecimal digit of the
        // half.
        const bool high = h.high64 >> 60 == 0;
        const bool low = h.low64 >> 60 == 0;
        if ((high && !high_padded) || (low && !low_padded)) {
            EXPECT_EQ(xxh3_128_hex(input), rendered(input)) << input;
            // The high half starts at index 0 and the low half at 16; a dropped zero would move
            // the digits and shorten the text.
            EXPECT_EQ(xxh3_128_hex(input)[high ? 0 : 16], '0');
        }
        high_padded = high_padded || high;
        low_padded = low_padded || low;
    }
    EXPECT_TRUE(high_padded && low_padded);

    // The hashed text is the GUID, a vertical bar and the id; the fingerprint its digits twice.
    const std::string digits = xxh3_128_hex("1234|abcd");
    EXPECT_EQ(fingerprint_of("1234", "abcd"), digits + digits);
    EXPECT_NE(fingerprint_of("1234", "abcd"), fingerprint_of("abcd", "1234"));
}

}  // namespace
}  // namespace kelo::system::fingerprint
