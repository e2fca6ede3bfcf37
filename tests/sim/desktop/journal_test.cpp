// The simulator's journals: everything by default, only the last entries with a limit.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sim/desktop/desktop.hpp"

namespace kelo::sim::desktop {
namespace {

// Checks that a journal with a limit keeps the newest entries, first on Journal alone and then
// through the two logs a Desktop fills from send_input. The expected contents are the half-open
// range built here, so from_to(18, 23) stands for 18 to 22. The first test pushes ascending
// numbers, which makes a lost or misplaced entry show in the comparison. The second test does the
// same with key presses on a desktop with a limit and on one without.
std::vector<int> from_to(int first, int end) {
    std::vector<int> out;
    for (int i = first; i < end; ++i) out.push_back(i);
    return out;
}

TEST(SimJournal, WithALimitKeepsTheLastEntriesInStorageThatStopsGrowing) {
    struct Case {
        std::size_t limit;
        int pushed;
    };
    for (const Case c : {Case{5, 3}, Case{5, 5}, Case{5, 6}, Case{5, 23}, Case{1, 4}, Case{100, 1000}, Case{0, 7}}) {
        Journal<int> journal(c.limit);
        std::size_t storage_when_full = 0;
        for (int i = 0; i < c.pushed; ++i) {
            journal.push_back(i);
            // Notes the capacity once, at the first moment the journal is full. It stays 0 for {5,
            // 3}, which never fills, and for limit 0, whose capacity must be 0, so the equality
            // check below is skipped for both.
            if (journal.size() == c.limit && storage_when_full == 0) storage_when_full = journal.capacity();
        }
        // With limit 5 and 23 pushes, kept is 5 and the expected entries are 18 to 22; with 3
        // pushes it is 3 and nothing is dropped.
        const int kept = std::min(c.pushed, static_cast<int>(c.limit));
        EXPECT_EQ(journal.entries(), from_to(c.pushed - kept, c.pushed)) << c.limit << "/" << c.pushed;
        EXPECT_LE(journal.capacity(), c.limit) << c.limit << "/" << c.pushed;
        if (storage_when_full != 0) {
            EXPECT_EQ(journal.capacity(), storage_when_full) << c.limit << "/" << c.pushed;
        }
    }

    Journal<int> unbounded;
    for (int i = 0; i < 10000; ++i) unbounded.push_back(i);
    EXPECT_EQ(unbounded.entries(), from_to(0, 10000));
}

TEST(SimJournal, TheDesktopsLimitReachesItsJournalsAndKeyLogs) {
    const auto send_keys = [](Desktop& desktop) {
        // Sends six presses, A to F, in a send_input call apiece, so the calls are numbered 0 to 5
        // and a limit of 3 leaves 3, 4 and 5, the keys D, E and F.
        for (std::uint16_t vk = 'A'; vk <= 'F'; ++vk) {
            const InputRecord records[] = {KeyboardInput{.virtual_key = vk}};
            desktop.send_input(records);
        }
    };
    auto bounded = Desktop::create(Desktop::Options{.journal_limit = 3});
    const Hwnd notes = bounded->add_window({.title = "Notes"});
    send_keys(*bounded);
    const auto journal = bounded->input_journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].call, 3u);
    EXPECT_EQ(journal[2].call, 5u);
    const auto keys = bounded->root(notes).keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].virtual_key, 'D');
    EXPECT_EQ(keys[2].virtual_key, 'F');

    auto unbounded = Desktop::create();
    const Hwnd other = unbounded->add_window({.title = "Notes"});
    send_keys(*unbounded);
    EXPECT_EQ(unbounded->input_journal().size(), 6u);
    EXPECT_EQ(unbounded->root(other).keys().size(), 6u);
}

}  // namespace
}  // namespace kelo::sim::desktop
