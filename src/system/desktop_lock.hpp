// One driver of the desktop at a time. Whatever clicks, types or navigates other applications
// for a whole run (a workflow run with desktop steps, the agent's task run) holds the process's
// one desktop lease for that run; a second such run is refused at once rather than typing into
// the same window between the first one's keys.
//
//   auto lease = system::desktop::try_lease_desktop();
//   if (!lease) return err(std::string(system::desktop::kDesktopBusy));
//   ... drive the desktop; the lease goes with the run and is given back when it is destroyed ...
#pragma once

#include <optional>
#include <string_view>

namespace kelo::system::desktop {

inline constexpr std::string_view kDesktopBusy =
    "Another task is driving the desktop; wait for it to finish or cancel it";

class DesktopLease {
public:
    DesktopLease(DesktopLease&& other) noexcept : held_(other.held_) { other.held_ = false; }
    DesktopLease& operator=(DesktopLease&& other) noexcept;
    DesktopLease(const DesktopLease&) = delete;
    DesktopLease& operator=(const DesktopLease&) = delete;
    ~DesktopLease();

private:
    friend std::optional<DesktopLease> try_lease_desktop();
    DesktopLease() : held_(true) {}
    bool held_;
};

// The lease, when nobody holds it.
std::optional<DesktopLease> try_lease_desktop();

// Whether somebody holds it now (for tests and logs).
bool desktop_leased();

}  // namespace kelo::system::desktop
