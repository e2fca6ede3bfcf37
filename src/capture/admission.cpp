#include "capture/admission.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kelo::capture {

namespace {

constexpr std::uint64_t kMib = 1024 * 1024;

std::uint64_t mib_rounded_up(std::uint64_t bytes) { return bytes / kMib + (bytes % kMib != 0 ? 1 : 0); }

}  // namespace

MemoryShare::~MemoryShare() {
    if (gate_) gate_->give_back(*this);
}

CaptureTurn& CaptureTurn::operator=(CaptureTurn&& other) noexcept {
    if (this != &other) {
        leave();
        gate_ = std::move(other.gate_);
        share_ = std::move(other.share_);
    }
    return *this;
}

CaptureTurn::~CaptureTurn() { leave(); }

void CaptureTurn::leave() {
    // The place first: a picture kept elsewhere still holds its memory.
    if (gate_) gate_->give_back_place();
    gate_.reset();
    share_.reset();
}

support::Result<CaptureTurn, error::AgentError> CaptureGate::enter(std::uint64_t picture_bytes,
                                                                   std::shared_ptr<MemoryShare> held) {
    // A picture passed the signed 32-bit check, so the product cannot overflow.
    const std::uint64_t needed = picture_bytes * kHeldPerPictureByte;
    if (needed > bound_) {
        return support::err(error::AgentError::screen_capture(
            fmt::format("Picture too large to capture: it needs {} MB, more than the {} MB screen captures may hold",
                        mib_rounded_up(needed), bound_ / kMib)));
    }
    std::unique_lock lock(mutex_);
    const std::uint64_t had = held ? held->bytes_ : 0;
    const std::uint64_t growth = needed > had ? needed - had : 0;
    ++load_.waiting;
    if (held) {
        // A capturer that keeps its picture between captures goes past the line: the one at its
        // head may be waiting for the very memory that picture holds, which comes back only once
        // this capturer's run has ended, so its turn in the line would never come. It waits only
        // for a place and for its growth, which captures under way give back.
        changed_.wait(lock, [&] { return load_.copying < places_ && load_.bytes + growth <= bound_; });
    } else {
        const std::uint64_t ticket = next_ticket_++;
        changed_.wait(lock, [&] {
            return serving_ == ticket && load_.copying < places_ && load_.bytes + growth <= bound_;
        });
        ++serving_;
    }
    --load_.waiting;
    ++load_.copying;
    load_.bytes = load_.bytes - had + needed;
    load_.most_copying = std::max(load_.most_copying, load_.copying);
    load_.most_bytes = std::max(load_.most_bytes, load_.bytes);
    if (held) {
        held->bytes_ = needed;
    } else {
        held = std::make_shared<MemoryShare>(shared_from_this(), needed);
    }
    lock.unlock();
    // The next in line may fit beside this one.
    changed_.notify_all();
    return CaptureTurn(shared_from_this(), std::move(held));
}

CaptureLoad CaptureGate::load() const {
    std::lock_guard lock(mutex_);
    return load_;
}

void CaptureGate::give_back_place() {
    {
        std::lock_guard lock(mutex_);
        --load_.copying;
    }
    changed_.notify_all();
}

void CaptureGate::give_back(const MemoryShare& share) {
    {
        std::lock_guard lock(mutex_);
        load_.bytes -= share.bytes_;
    }
    changed_.notify_all();
}

CaptureGate& capture_gate() {
    // Never destroyed: pictures may outlive static destruction on threads still running.
    static auto* gate = new std::shared_ptr<CaptureGate>(std::make_shared<CaptureGate>(kMaxCapturesAtOnce, kCaptureMemoryBound));
    return **gate;
}

}  // namespace kelo::capture
