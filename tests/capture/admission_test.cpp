// Screen captures in bounded number and memory: the gate's places and memory, first come first
// served, refusals before anything is allocated, and many captures at once on the simulated
// desktop; the size checks at the signed 32-bit boundary and the integer extremes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "capture/admission.hpp"
#include "capture/gdi_copy.hpp"
#include "capture/screenshot.hpp"
#include "sim/desktop/scoped_desktop.hpp"

namespace kelo::capture {
namespace {

using namespace std::chrono_literals;
using sim::desktop::GdiCall;
using sim::desktop::ScopedDesktop;

// Waits (generously, in real time) until the gate shows `waiting` captures in line.
bool wait_until_waiting(const CaptureGate& gate, std::size_t waiting) {
    for (int i = 0; i < 2000; ++i) {
        if (gate.load().waiting == waiting) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(CaptureGate, RefusesAPictureThatCouldNeverFitAtOnce) {
    constexpr std::uint64_t kMib = 1024 * 1024;
    auto gate = std::make_shared<CaptureGate>(2, 8 * kMib);
    auto turn = gate->enter(2 * kMib + 1);  // 4 bytes more than the bound
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().display(),
              "Screen capture failed: Picture too large to capture: it needs 9 MB, more than the 8 MB screen captures "
              "may hold");
    EXPECT_EQ(gate->load().bytes, 0u);
    EXPECT_EQ(gate->load().waiting, 0u);
    EXPECT_TRUE(gate->enter(2 * kMib));  // exactly the bound
}

TEST(CaptureGate, QueuesBeyondItsPlacesAndFirstComeFirstServed) {
    auto gate = std::make_shared<CaptureGate>(2, 1000);
    auto first = gate->enter(10);
    auto second = gate->enter(10);
    ASSERT_TRUE(first && second);
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::thread> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.emplace_back([&, i] {
            auto turn = gate->enter(10);
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        // The next one comes after this one is in line.
        ASSERT_TRUE(wait_until_waiting(*gate, static_cast<std::size_t>(i) + 1));
    }
    EXPECT_EQ(gate->load().copying, 2u);
    *first = CaptureTurn();  // a place is free: the first in line takes it
    waiting[0].join();
    *second = CaptureTurn();
    waiting[1].join();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(gate->load().most_copying, 2u);
    EXPECT_EQ(gate->load().bytes, 0u);
}

// The memory stays with the picture after its turn: the next capture waits until the picture
// goes, and one that waits for memory holds up the smaller ones behind it.
TEST(CaptureGate, MemoryStaysHeldUntilThePictureGoes) {
    auto gate = std::make_shared<CaptureGate>(4, 1000);
    std::shared_ptr<MemoryShare> picture;
    {
        auto turn = gate->enter(200);  // 800 bytes
        ASSERT_TRUE(turn);
        picture = turn->keep();
    }
    EXPECT_EQ(gate->load().copying, 0u);
    EXPECT_EQ(gate->load().bytes, 800u);
    std::atomic<bool> large_in{false};
    std::atomic<bool> small_in{false};
    std::thread large([&] {
        auto turn = gate->enter(100);  // 400: does not fit beside 800
        large_in = true;
    });
    ASSERT_TRUE(wait_until_waiting(*gate, 1));
    std::thread small([&] {
        auto turn = gate->enter(10);  // would fit, but comes second
        small_in = true;
    });
    ASSERT_TRUE(wait_until_waiting(*gate, 2));
    EXPECT_FALSE(large_in);
    EXPECT_FALSE(small_in);
    picture.reset();
    large.join();
    small.join();
    EXPECT_TRUE(large_in && small_in);
    EXPECT_LE(gate->load().most_bytes, 1000u);
    EXPECT_EQ(gate->load().bytes, 0u);
}

// A capturer's share follows its picture's size: only the growth is waited for, and a share
// it gives up for a smaller picture is given back.
TEST(CaptureGate, AHeldShareIsResized) {
    auto gate = std::make_shared<CaptureGate>(1, 1000);
    std::shared_ptr<MemoryShare> kept;
    {
        auto turn = gate->enter(200);
        ASSERT_TRUE(turn);
        kept = turn->keep();
    }
    {
        auto turn = gate->enter(250, kept);  // 1000 in all, though 800 were held already
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->keep(), kept);
        EXPECT_EQ(gate->load().bytes, 1000u);
    }
    ASSERT_TRUE(gate->enter(50, kept));
    EXPECT_EQ(gate->load().bytes, 200u);
    kept.reset();
    EXPECT_EQ(gate->load().bytes, 0u);
}

// A capturer that keeps its picture between captures is not held up by a capture in line that
// waits for the memory that very picture holds: that one would wait for the capturer's run to
// end, and the capturer for it.
TEST(CaptureGate, AKeptPictureGoesPastACaptureWaitingForItsMemory) {
    auto gate = std::make_shared<CaptureGate>(2, 1000);
    std::shared_ptr<MemoryShare> kept;
    {
        auto turn = gate->enter(150);  // 600 bytes, kept between captures
        ASSERT_TRUE(turn);
        kept = turn->keep();
    }
    std::atomic<bool> large_in{false};
    std::thread large([&] {
        auto turn = gate->enter(200);  // 800: fits only once the kept picture goes
        large_in = true;
    });
    ASSERT_TRUE(wait_until_waiting(*gate, 1));
    {
        auto again = gate->enter(150, kept);  // no growth: a place is all it needs
        ASSERT_TRUE(again);
        EXPECT_EQ(gate->load().bytes, 600u);
    }
    EXPECT_FALSE(large_in);
    kept.reset();  // the capturer's run ends
    large.join();
    EXPECT_TRUE(large_in);
    EXPECT_LE(gate->load().most_bytes, 1000u);
    EXPECT_EQ(gate->load().bytes, 0u);
}

TEST(PictureBytes, CheckedAtTheBoundaryAndTheIntegerExtremes) {
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t width;
        std::int64_t height;
        std::optional<std::size_t> bytes;
    };
    const Case cases[] = {
        {1, 1, 4},
        {1920, 1080, 8294400},
        {1, 536870911, 2147483644},  // the largest that fits
        {1, 536870912, std::nullopt},
        {11585, 11585, 536848900},
        {46341, 46341, std::nullopt},
        {kMax32, 1, std::nullopt},
        {kMax32, 1073741824, std::nullopt},
        {kMax32, 1073741825, std::nullopt},  // the product passes 2^63 once multiplied by 4
        {kMax32, kMax32, std::nullopt},
        {kMax64, kMax64, std::nullopt},
        {kMax64, 1, std::nullopt},
        {0, 100, std::nullopt},
        {100, 0, std::nullopt},
        {-1, -1, std::nullopt},
        {kMin32, kMin32, std::nullopt},
        {kMin64, kMin64, std::nullopt},
        {kMin64, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::picture_bytes(c.width, c.height), c.bytes) << c.width << " x " << c.height;
    }
}

// A client area too large for a picture is refused with the same text at every size, before
// any GDI call; one that passes the size check but not the memory bound says so, also before.
TEST(CaptureWindow, TooLargePicturesAreRefusedBeforeAnythingIsAllocated) {
    constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int32_t width;
        std::int32_t height;
        const char* text;
    };
    const Case cases[] = {
        {kMax32, 1073741824, "Screen capture failed: Failed to create image buffer"},
        {kMax32, 1073741825, "Screen capture failed: Failed to create image buffer"},
        {kMax32, kMax32, "Screen capture failed: Failed to create image buffer"},
        {1, 536870912, "Screen capture failed: Failed to create image buffer"},
        {11600, 11600,
         "Screen capture failed: Picture too large to capture: it needs 2054 MB, more than the 2048 MB screen captures "
         "may hold"},
    };
    for (const auto& c : cases) {
        ScopedDesktop sim;
        const auto w = sim->add_window({.title = "Huge", .rect = {0, 0, c.width, c.height}, .frame = {0, 0, 0, 0}});
        auto shot = screenshot::capture_window(w);
        ASSERT_FALSE(shot) << c.width << " x " << c.height;
        EXPECT_EQ(shot.error().display(), c.text) << c.width << " x " << c.height;
        EXPECT_TRUE(sim->gdi_journal().empty()) << c.width << " x " << c.height;
    }
}

// Twenty large captures at once: at most kMaxCapturesAtOnce copy together, the pictures in
// hand never hold more than the bound, and every capture is answered.
TEST(CaptureWindow, TwentyLargeCapturesAtOnceStayWithinTheBound) {
    ScopedDesktop sim({.screen_width = 1920, .screen_height = 1080, .journal_limit = 64});
    const auto w = sim->add_window({.title = "Large", .rect = {0, 0, 1200, 1200}, .frame = {0, 0, 0, 0}});
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&] {
            auto shot = screenshot::capture_window(w);
            if (!shot) return;
            auto png = screenshot::encode_png_base64(shot->image);
            if (png && !png->empty()) ++answered;
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered, 20);
    const CaptureLoad load = capture_gate().load();
    EXPECT_LE(load.most_copying, kMaxCapturesAtOnce);
    EXPECT_LE(load.most_bytes, kCaptureMemoryBound);
    EXPECT_EQ(load.copying, 0u);
    EXPECT_EQ(load.bytes, 0u);
    EXPECT_EQ(sim->live_gdi_objects(), 0u);
}

}  // namespace
}  // namespace kelo::capture
