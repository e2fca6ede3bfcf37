// The agent's controls in the order they arrive. Each case's requests are dispatched back to
// back, as one write of a client brings them, and each case is repeated, since the runtime may
// run the commands' tasks in any order: a pause or a stop sent after a task applies to it, one
// sent before it does not, a task behind a stop waits for the run that stop ends, and a resume
// reports a run only while there is one. The controls go through the command handler; the
// tasks start as the command starts them (their place taken when they are sent) with a scripted
// model, and the last test sends "execute_task" itself through the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/agent/agent_fixture.hpp"
#include "commands/agent/holds.hpp"

namespace kelo::commands::agent::testing {
namespace {

using kelo::agent::testing::ScriptedProvider;
using namespace std::chrono_literals;
using Outcome = support::Result<std::string, std::string>;

// Enough rounds in a plain build to meet the orders a race gives now and then; under the
// sanitizers, which look at every interleaving they meet for races, a few rounds keep each test
// within a minute or two on a loaded machine.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRepeats = 5;
#else
constexpr int kRepeats = 50;
#endif

json type_into_editor(const std::string& text) {
    return {{"type", "type"},
            {"target", {{"type", "by_name"}, {"name", "Text Editor"}}},
            {"text", text},
            {"clear_first", false}};
}

std::string text_of(const Outcome& outcome) { return outcome ? *outcome : outcome.error(); }

class Controls : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        mail_ = sim_->add_window({.title = "Inbox - Mail", .rect = {0, 0, 300, 300}, .activate = false});
    }

    // A model of its own for the next task: its plan, then each step's action. A model that
    // holds its replies answers none until the test lets them go: a task sent just before a
    // pause then cannot get past its plan before the pause is dispatched, however slowly the
    // test's thread sends the two.
    std::shared_ptr<ScriptedProvider> next_model(const std::vector<json>& actions, bool hold_replies = false) {
        provider_ = std::make_shared<ScriptedProvider>();
        std::vector<llm::GenerateResult> replies = {ScriptedProvider::text(analysis_reply("Notepad"))};
        for (const auto& action : actions) replies.push_back(ScriptedProvider::text(step_reply(action)));
        provider_->script(replies);
        if (hold_replies) provider_->hold_from(0);
        return provider_;
    }
    // Lets every reply of the model go.
    static void let_replies_go(ScriptedProvider& model, std::size_t replies) {
        for (std::size_t i = 0; i < replies; ++i) model.release();
    }

    // The run of `task` has begun: the record names it.
    bool begun(const std::string& task) {
        return eventually([&] { return status()["current_task"] == task; });
    }

    // A run that holds does nothing more: one that did not would have gone on by now. Neither
    // the editor nor anything else has come to the front, and at most `calls` model calls were
    // made (the plan's, asked for before the pause arrived).
    void expect_held(const ScriptedProvider& model, std::size_t calls, int round) {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(status()["status"], "Paused") << round;
        EXPECT_LE(model.calls(), calls) << round;
        EXPECT_EQ(sim_->z_order().front(), mail_) << round;
        EXPECT_EQ(edit_->value(), "") << round;
    }

    // A first run typing a long text, held inside its tenth batch.
    std::future<Outcome> start_long_typing(HeldBatch& batch) {
        (void)next_model({type_into_editor(std::string(5000, 'x'))});
        auto first = start_run("first");
        EXPECT_TRUE(batch.reached());
        return first;
    }

    // What the future gives, time moving on 10 ms at a time meanwhile (typing waits after each
    // batch); `late` when it gives nothing in time.
    template <class T>
    static T moving_time(HeldClock& held, std::future<T>& pending, T late) {
        const bool came = eventually([&] {
            if (pending.wait_for(0s) == std::future_status::ready) return true;
            held.clock->advance(10ms);
            return false;
        });
        if (!came) {
            ADD_FAILURE() << "nothing came in time";
            return late;
        }
        return pending.get();
    }
    static Outcome outcome_moving_time(HeldClock& held, std::future<Outcome>& run) {
        return moving_time(held, run, Outcome(support::err(std::string("timeout"))));
    }
    static framework::ReplyValue reply_moving_time(HeldClock& held, std::future<framework::ReplyValue>& reply) {
        return moving_time(held, reply, framework::ReplyValue{false, "timeout"});
    }

    platform::Hwnd mail_ = platform::kNoWindow;
};

// A pause sent right after the task holds it in its set-up, before it brings its window forward
// (it may have asked for its plan before the pause came), with the status Paused until a resume
// (the run then goes on whole) or a stop (nothing of it runs).
TEST_F(Controls, APauseRightAfterTheTaskHoldsItsSetUp) {
    const std::string text(200, 'y');
    for (int i = 0; i < kRepeats; ++i) {
        const bool resumed = i % 2 == 0;
        const std::string task = fmt::format("task {}", i);
        edit_->set_value("");
        sim_->activate(mail_);
        auto model = next_model({type_into_editor(text), kDone}, true);
        auto run = start_run(task);
        ASSERT_TRUE(call("pause_agent").ok);
        ASSERT_TRUE(begun(task)) << i;
        let_replies_go(*model, 3);
        expect_held(*model, 1, i);
        EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << i;

        ASSERT_TRUE(call(resumed ? "resume_agent" : "stop_agent").ok);
        const Outcome outcome = outcome_of(run);
        if (resumed) {
            EXPECT_EQ(text_of(outcome), "Typed the line") << i;
            EXPECT_EQ(edit_->value(), text) << i;
            EXPECT_EQ(status()["status"], "Completed(\"Typed the line\")") << i;
        } else {
            EXPECT_EQ(text_of(outcome), "Task stopped by user") << i;
            EXPECT_LE(model->calls(), 1u) << i;
            EXPECT_EQ(edit_->value(), "") << i;
            EXPECT_EQ(sim_->z_order().front(), mail_) << i;
            EXPECT_EQ(status()["status"], "Idle") << i;
        }
        (void)events();
    }
}

// A pause that comes while the task waits for a stopped run holds the task from its start, once
// that run has ended: it begins Paused, asks nothing, and goes on with the resume.
TEST_F(Controls, APauseWhileTheTaskWaitsForAStoppedRunHoldsIt) {
    for (int i = 0; i < kRepeats; ++i) {
        const std::string task = fmt::format("second {}", i);
        edit_->set_value("");
        HeldBatch batch(sim_.desktop(), 10);
        auto first = start_long_typing(batch);
        HeldClock held;
        ASSERT_TRUE(call("stop_agent").ok);
        auto model = next_model({kDone});
        auto second = start_run(task);
        held.clock->wait_for_sleepers(1);  // the second waits for the first
        ASSERT_TRUE(call("pause_agent").ok);
        batch.let_go();
        EXPECT_EQ(text_of(outcome_moving_time(held, first)), "Task stopped by user") << i;
        edit_->set_value("");
        sim_->activate(mail_);
        ASSERT_TRUE(begun(task)) << i;
        expect_held(*model, 0, i);
        ASSERT_TRUE(call("resume_agent").ok);
        EXPECT_EQ(text_of(outcome_moving_time(held, second)), "Typed the line") << i;
        EXPECT_EQ(status()["status"], "Completed(\"Typed the line\")") << i;
        (void)events();
    }
}

// A stop or a new session sent just before a task does not end it: with no run the task runs at
// once; behind a run under way (paused or not) it waits for that run to end, then runs; a pause
// sent after it holds it until the resume.
struct Order {
    std::string name;
    bool run_under_way = false;
    bool paused_before = false;  // the run under way was paused by an earlier write
    std::string before;          // sent just before the task
    bool pause_after = false;    // sent just after it
};

void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }

class ControlOrder : public Controls, public ::testing::WithParamInterface<Order> {};

TEST_P(ControlOrder, ATaskSentAfterAStopRuns) {
    const Order& order = GetParam();
    for (int i = 0; i < kRepeats; ++i) {
        const std::string task = fmt::format("second {}", i);
        std::optional<HeldBatch> batch;
        std::optional<std::future<Outcome>> first;
        if (order.run_under_way) {
            batch.emplace(sim_.desktop(), 10);
            first = start_long_typing(*batch);
            if (order.paused_before) {
                ASSERT_TRUE(call("pause_agent").ok);
            }
        }
        if (!first) sim_->activate(mail_);
        HeldClock held;
        // Behind a run, the task's plan is held (until the pause after it, or else until the mail
        // window is in front): the task goes on as soon as the first run has ended, and would
        // otherwise bring the editor forward before the test has put the mail window there, then
        // lose it to the mail while it types.
        auto model = next_model({kDone}, order.pause_after || order.run_under_way);
        auto control = send(order.before);
        auto second = start_run(task);
        if (order.pause_after) {
            auto pause = send("pause_agent");
            ASSERT_TRUE(reply_of(pause).ok);
            let_replies_go(*model, 2);
        }
        if (first) {
            batch->let_go();
            EXPECT_EQ(text_of(outcome_moving_time(held, *first)), "Task stopped by user") << i;
            // Only now: the first run's typing ends when another window comes to the front.
            edit_->set_value("");
            sim_->activate(mail_);
            if (!order.pause_after) let_replies_go(*model, 2);
        }
        EXPECT_TRUE(reply_moving_time(held, control).ok) << i;
        if (order.pause_after) {
            ASSERT_TRUE(begun(task)) << i;
            // Behind a run, the task begins after the pause; without one, it may have asked for
            // its plan first.
            expect_held(*model, order.run_under_way ? 0 : 1, i);
            ASSERT_TRUE(call("resume_agent").ok);
        }
        EXPECT_EQ(text_of(outcome_moving_time(held, second)), "Typed the line") << i;
        EXPECT_EQ(status()["status"], "Completed(\"Typed the line\")") << i;
        EXPECT_EQ(status()["current_task"], task) << i;
        (void)events();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ControlOrder,
    ::testing::Values(Order{"StopThenTask", false, false, "stop_agent", false},
                      Order{"NewSessionThenTask", false, false, "initialize_agent", false},
                      Order{"StopThenTaskThenPause", false, false, "stop_agent", true},
                      Order{"StopThenTaskDuringARun", true, false, "stop_agent", false},
                      Order{"NewSessionThenTaskDuringARun", true, false, "initialize_agent", false},
                      Order{"PauseThenStopThenTaskDuringARun", true, true, "stop_agent", false},
                      Order{"PauseThenStopThenTaskThenPauseDuringARun", true, true, "stop_agent", true},
                      Order{"NewSessionThenTaskThenPauseDuringARun", true, false, "initialize_agent", true}),
    [](const ::testing::TestParamInfo<Order>& order) { return order.param.name; });

// The wait for a stopped run that is slow to end (held here in its typing, as a long screen
// capture holds it) ends on the waiting task's own stop at once, with no time passing and the
// old run still held; without a stop it ends when its bound has passed, refused.
TEST_F(Controls, TheWaitForAStoppedRunEndsOnItsOwnStop) {
    struct Case {
        bool stopped;  // else the bound passes
        std::string outcome;
    };
    const std::vector<Case> cases = {{true, "Task stopped by user"}, {false, "An agent task is already running"}};
    for (const auto& c : cases) {
        for (int i = 0; i < (c.stopped ? kRepeats : 1); ++i) {
            HeldBatch batch(sim_.desktop(), 10);
            auto first = start_long_typing(batch);
            HeldClock held;
            ASSERT_TRUE(call("stop_agent").ok);
            auto model = next_model({kDone});
            auto second = start_run("second");
            held.clock->wait_for_sleepers(1);  // the second waits for the first
            if (c.stopped) {
                ASSERT_TRUE(call("stop_agent").ok);
            } else {
                held.clock->advance(kStoppedRunEndWait);
            }
            EXPECT_EQ(text_of(outcome_of(second)), c.outcome) << c.stopped << " " << i;
            EXPECT_EQ(model->calls(), 0u) << i;
            EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << i;  // still held
            batch.let_go();
            EXPECT_EQ(text_of(outcome_moving_time(held, first)), "Task stopped by user") << i;
            EXPECT_EQ(status()["status"], "Idle") << i;
            (void)events();
        }
    }
}

// A resume while a run is under way reports it Running (with none, the status the pause
// replaced comes back: session_test.cpp).
TEST_F(Controls, AResumeDuringARunReportsItRunning) {
    HeldBatch batch(sim_.desktop(), 10);
    auto first = start_long_typing(batch);
    ASSERT_TRUE(call("pause_agent").ok);
    EXPECT_EQ(status()["status"], "Paused");
    ASSERT_TRUE(call("resume_agent").ok);
    EXPECT_EQ(status()["status"], "Running");
    ASSERT_TRUE(call("stop_agent").ok);
    batch.let_go();
    EXPECT_EQ(text_of(outcome_of(first)), "Task stopped by user");
}

// "execute_task" itself takes the task's place when it is dispatched: a stop or a new session
// just before it leaves its run going (it is Running, on a model that never answers, until the
// test stops it), and a pause just after it holds it.
TEST_F(Controls, TheCommandTakesItsPlaceWhenDispatched) {
    NeverAnsweringModel model;
    if (!task_run_allowed()) GTEST_SKIP() << "a release build never runs the agent's task";
    struct Case {
        std::string before;  // sent just before the task, if any
        bool pause_after;
        std::string status;
    };
    const std::vector<Case> cases = {{"stop_agent", false, "Running"},
                                     {"initialize_agent", false, "Running"},
                                     {"", true, "Paused"},
                                     {"stop_agent", true, "Paused"}};
    for (const auto& c : cases) {
        for (int i = 0; i < kRepeats; ++i) {
            const std::string task = fmt::format("{} {}", c.before, i);
            std::optional<std::future<framework::ReplyValue>> control;
            if (!c.before.empty()) control = send(c.before);
            auto run = send("execute_task", {{"task", task}});
            if (c.pause_after) {
                auto pause = send("pause_agent");
                ASSERT_TRUE(reply_of(pause).ok);
            }
            if (control) {
                ASSERT_TRUE(reply_of(*control).ok);
            }
            ASSERT_TRUE(begun(task)) << c.before << " " << i;
            EXPECT_EQ(status()["status"], c.status) << c.before << " " << i;
            EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << c.before << " " << i;
            ASSERT_TRUE(call("stop_agent").ok);
            EXPECT_EQ(reply_of(run).value, "Task stopped by user") << c.before << " " << i;
        }
    }
}

}  // namespace
}  // namespace kelo::commands::agent::testing
