#include "system/desktop_lock.hpp"

#include <atomic>

namespace kelo::system::desktop {

namespace {
std::atomic<bool> leased{false};
}  // namespace

DesktopLease& DesktopLease::operator=(DesktopLease&& other) noexcept {
    if (this != &other) {
        if (held_) leased.store(false);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

DesktopLease::~DesktopLease() {
    if (held_) leased.store(false);
}

std::optional<DesktopLease> try_lease_desktop() {
    if (leased.exchange(true)) return std::nullopt;
    return DesktopLease();
}

bool desktop_leased() { return leased.load(); }

}  // namespace kelo::system::desktop
