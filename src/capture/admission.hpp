// How many screen captures copy at once, and how much memory the pictures in hand may hold
// together. A large picture costs far more than the call that takes it (the bitmap, the
// picture, its PNG and its Base64 text), so a few clients asking at once could otherwise take
// the machine's memory. Every capture of this module waits for its turn here, first come first
// served, and one that could never fit is refused before anything is allocated.
//
//   auto turn = capture::capture_gate().enter(bytes);      // waits while others copy
//   if (!turn) return err(turn.error());                   // too large to ever fit
//   ... copy the picture; picture.share = turn->keep();    // the bytes stay with the picture
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "error/agent_error.hpp"
#include "support/result.hpp"

namespace kelo::capture {

// Captures that copy at the same time; more wait for their turn.
inline constexpr std::size_t kMaxCapturesAtOnce = 4;
// What the pictures of all captures in hand may hold together.
inline constexpr std::uint64_t kCaptureMemoryBound = std::uint64_t{2} << 30;  // 2 GiB
// What a capture holds for each byte of its picture: the bitmap it is copied from, the
// picture, and then its PNG (about the picture's size when it does not compress) and Base64
// text (a third larger than the PNG).
inline constexpr std::uint64_t kHeldPerPictureByte = 4;

class CaptureGate;

// A picture's share of the memory bound, given back when the last picture holding it goes.
class MemoryShare {
public:
    MemoryShare(std::shared_ptr<CaptureGate> gate, std::uint64_t bytes) : gate_(std::move(gate)), bytes_(bytes) {}
    ~MemoryShare();
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

private:
    friend class CaptureGate;
    std::shared_ptr<CaptureGate> gate_;
    std::uint64_t bytes_;  // under the gate's lock
};

// One capture's turn: a place among those copying (given back when the turn goes) and the
// memory its picture holds (given back with the turn, unless keep() hands it to the picture).
class CaptureTurn {
public:
    CaptureTurn() = default;
    CaptureTurn(std::shared_ptr<CaptureGate> gate, std::shared_ptr<MemoryShare> share)
        : gate_(std::move(gate)), share_(std::move(share)) {}
    CaptureTurn(CaptureTurn&& other) noexcept = default;
    CaptureTurn& operator=(CaptureTurn&& other) noexcept;
    ~CaptureTurn();

    // The memory share, for the picture to carry; the turn keeps its place until it goes.
    std::shared_ptr<MemoryShare> keep() const { return share_; }

private:
    void leave();
    std::shared_ptr<CaptureGate> gate_;
    std::shared_ptr<MemoryShare> share_;
};

// What the gate holds now and the most it has held at once.
struct CaptureLoad {
    std::size_t copying = 0;
    std::uint64_t bytes = 0;
    std::size_t waiting = 0;
    std::size_t most_copying = 0;
    std::uint64_t most_bytes = 0;
};

class CaptureGate : public std::enable_shared_from_this<CaptureGate> {
public:
    CaptureGate(std::size_t places, std::uint64_t memory_bound) : places_(places), bound_(memory_bound) {}

    // Waits for a place and for picture_bytes x kHeldPerPictureByte of memory. A capturer that
    // keeps its picture between captures passes the share it holds, which is resized to the new
    // picture (only the growth is waited for) and becomes the turn's. Fails at once, with the
    // screen-capture error that says so, when that much could never fit.
    support::Result<CaptureTurn, error::AgentError> enter(std::uint64_t picture_bytes,
                                                          std::shared_ptr<MemoryShare> held = nullptr);

    CaptureLoad load() const;

private:
    friend class CaptureTurn;
    friend class MemoryShare;
    void give_back_place();
    void give_back(const MemoryShare& share);

    const std::size_t places_;
    const std::uint64_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ticket_ = 0;  // first come, first served
    std::uint64_t serving_ = 0;
    CaptureLoad load_;
};

// The process's gate: kMaxCapturesAtOnce places within kCaptureMemoryBound.
CaptureGate& capture_gate();

}  // namespace kelo::capture
