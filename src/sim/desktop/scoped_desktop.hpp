// For tests: installs a fresh simulated desktop as the platform backend, and a virtual clock
// as the process clock, for the lifetime of the object; both are put back afterwards.
//
//   sim::desktop::ScopedDesktop sim;                      // auto-advancing virtual clock
//   const Hwnd w = sim->add_window({.title = "Exact"});
//   ... code under test calls platform::api() and sleeps on runtime::clock() ...
//   EXPECT_EQ(sim->input_journal().size(), 2u);
#pragma once

#include <memory>
#include <utility>

#include "platform/api.hpp"
#include "runtime/clock.hpp"
#include "sim/desktop/desktop.hpp"

namespace kelo::sim::desktop {

class ScopedDesktop {
public:
    explicit ScopedDesktop(Desktop::Options options = {}, bool auto_advance = true)
        : desktop_(Desktop::create(std::move(options))),
          clock_(std::make_shared<runtime::VirtualClock>(runtime::VirtualClock::Options{.auto_advance = auto_advance})),
          previous_api_(platform::api_ptr()),
          previous_clock_(runtime::clock_ptr()) {
        platform::set_api(desktop_);
        runtime::set_clock(clock_);
    }
    ~ScopedDesktop() {
        runtime::set_clock(previous_clock_);
        platform::set_api(previous_api_);
    }
    ScopedDesktop(const ScopedDesktop&) = delete;
    ScopedDesktop& operator=(const ScopedDesktop&) = delete;

    Desktop* operator->() const { return desktop_.get(); }
    Desktop& desktop() const { return *desktop_; }
    const std::shared_ptr<Desktop>& shared() const { return desktop_; }
    runtime::VirtualClock& clock() const { return *clock_; }

private:
    std::shared_ptr<Desktop> desktop_;
    std::shared_ptr<runtime::VirtualClock> clock_;
    std::shared_ptr<Api> previous_api_;
    std::shared_ptr<runtime::Clock> previous_clock_;
};

}  // namespace kelo::sim::desktop
