// What the requests of a client with extra certificates trust for their peer: the system's bundle
// read once and again only once it has changed (written again, replaced, removed), each request
// sharing the one text made from it.
#include "http/trust.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fakes/tls_certificate.hpp"

namespace kelo::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExtra = "-----EXTRA-----\n";

// Writes the file in place (same inode) and sets its modification time `ago` before now.
void write_in_place(const fs::path& path, const std::string& text, std::chrono::seconds ago) {
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << text;
    fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
}

TEST(PeerTrust, TheBundleIsReadOnceUntilItChanges) {
    const fakes::TempFolder folder("kelo-bundle");
    const fs::path bundle = folder.path() / "ca-certificates.crt";
    write_in_place(bundle, "-----BUNDLE A-----", 1h);
    PeerTrust trust(kExtra, bundle);

    auto first = trust.current();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)->pem, std::string("-----BUNDLE A-----\n") + kExtra);
    for (int request = 0; request < 3; ++request) {
        auto again = trust.current();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(), first->get()) << "one text shared by every request";
    }
    EXPECT_EQ(trust.bundle_reads(), 1u);
    // libcurl reads it by the name of a file only this process can open, and no one can change.
    const std::string path = (*first)->path;
    ASSERT_FALSE(path.empty());
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), (*first)->pem);
    EXPECT_FALSE(std::ofstream(path, std::ios::binary | std::ios::app) << "-----PLANTED-----\n" << std::flush);

    struct Change {
        const char* name;
        void (*make)(const fs::path& bundle);
        const char* content;
    };
    const Change changes[] = {
        // Same size, in place, another time.
        {"written again", [](const fs::path& b) { write_in_place(b, "-----BUNDLE B-----", 2h); }, "-----BUNDLE B-----\n"},
        // A new file renamed over it, as update-ca-certificates does, with the times the first had.
        {"replaced",
         [](const fs::path& b) {
             const fs::path next = b.string() + ".new";
             write_in_place(next, "-----BUNDLE C-----\n", 2h);
             fs::rename(next, b);
         },
         "-----BUNDLE C-----\n"},
        // Its rights changed: read again by the same rules.
        {"chmod", [](const fs::path& b) { fs::permissions(b, fs::perms::owner_read); }, "-----BUNDLE C-----\n"},
    };
    std::size_t reads = 1;
    for (const Change& change : changes) {
        change.make(bundle);
        auto changed = trust.current();
        ASSERT_TRUE(changed) << change.name;
        EXPECT_EQ((*changed)->pem, std::string(change.content) + kExtra) << change.name;
        EXPECT_EQ(trust.bundle_reads(), ++reads) << change.name;
        ASSERT_TRUE(trust.current()) << change.name;
        EXPECT_EQ(trust.bundle_reads(), reads) << change.name << ": read once more only";
    }

    // Gone: the request fails as libcurl fails with a bundle it cannot read, and so does the
    // next; one put back is read again.
    fs::remove(bundle);
    for (int request = 0; request < 2; ++request) {
        auto gone = trust.current();
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().kind, ErrorKind::Tls);
        EXPECT_EQ(gone.error().message, "error sending request: Problem with the SSL CA cert (path? access rights?)");
    }
    write_in_place(bundle, "-----BUNDLE D-----\n", 1h);
    auto back = trust.current();
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->pem, std::string("-----BUNDLE D-----\n") + kExtra);
}

// A bundle changed just before it was read may be written again within the same tick of its
// clock: it is read at every request until it has settled.
TEST(PeerTrust, ABundleChangedJustNowIsReadAgainUntilItSettles) {
    const fakes::TempFolder folder("kelo-bundle");
    const fs::path bundle = folder.path() / "ca-certificates.crt";
    std::ofstream(bundle, std::ios::binary) << "-----BUNDLE A-----\n";
    PeerTrust trust(kExtra, bundle);
    ASSERT_TRUE(trust.current());
    ASSERT_TRUE(trust.current());
    EXPECT_EQ(trust.bundle_reads(), 2u);

    fs::last_write_time(bundle, fs::file_time_type::clock::now() - kBundleSettleTime - 1s);
    ASSERT_TRUE(trust.current());
    ASSERT_TRUE(trust.current());
    EXPECT_EQ(trust.bundle_reads(), 3u);
}

// libcurl names no bundle: the extra certificates alone, and nothing is read.
TEST(PeerTrust, WithoutABundleTheExtraCertificatesAlone) {
    PeerTrust trust(kExtra, std::nullopt);
    auto trusted = trust.current();
    ASSERT_TRUE(trusted);
    EXPECT_EQ((*trusted)->pem, kExtra);
    EXPECT_EQ(trust.bundle_reads(), 0u);
}

}  // namespace
}  // namespace kelo::http
