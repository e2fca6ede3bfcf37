// Holding a task run where a test wants it: time that stands still, typing held inside one of
// its batches until the test lets it go, and a model service that never answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

#include "fakes/model_service.hpp"
#include "framework/fixture.hpp"
#include "runtime/clock.hpp"
#include "sim/desktop/desktop.hpp"

namespace kelo::commands::agent::testing {

// Time stands still while it lives: a wait on the process clock waits until the run is stopped,
// as a window that never appears or a service that never answers makes it wait.
struct HeldClock {
    std::shared_ptr<runtime::VirtualClock> clock =
        std::make_shared<runtime::VirtualClock>(runtime::VirtualClock::Options{.auto_advance = false});
    std::shared_ptr<runtime::Clock> previous = runtime::clock_ptr();
    HeldClock() { runtime::set_clock(clock); }
    ~HeldClock() { runtime::set_clock(previous); }
    HeldClock(const HeldClock&) = delete;
    HeldClock& operator=(const HeldClock&) = delete;
};

// Holds the typing inside its nth input call of more than one key (a batch of text) until the
// test lets it go: the test acts while the text is part-way.
class HeldBatch {
public:
    HeldBatch(sim::desktop::Desktop& sim, int nth) {
        sim.set_insert_policy([reached = reached_, go_on = let_go_->get_future().share(),
                               batches = std::make_shared<std::atomic<int>>(0), nth](std::size_t, std::uint32_t count) {
            if (count > 2 && ++*batches == nth) {
                reached->set_value();
                go_on.wait();
            }
            return count;
        });
    }
    // A test that ends early lets the typing go, so the run can end with it.
    ~HeldBatch() {
        if (!let_go_already_) let_go_->set_value();
    }
    HeldBatch(const HeldBatch&) = delete;
    HeldBatch& operator=(const HeldBatch&) = delete;

    // Once per hold.
    bool reached() { return reached_->get_future().wait_for(framework::testing::kPatience) == std::future_status::ready; }
    void let_go() {
        let_go_already_ = true;
        let_go_->set_value();
    }

private:
    bool let_go_already_ = false;
    std::shared_ptr<std::promise<void>> reached_ = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> let_go_ = std::make_shared<std::promise<void>>();
};

// "execute_task" through the command handler meets a model service that never answers while
// this lives: each run waits in its first model call until it is stopped.
struct NeverAnsweringModel {
    framework::testing::ScopedEnv allow{"KELO_ALLOW_AGENT", "1"};
    fakes::FakeModelService models;
    NeverAnsweringModel() {
        models.use_provider("google");
        models.script_gemini({fakes::FakeModelService::never_completes()});
    }
};

}  // namespace kelo::commands::agent::testing
