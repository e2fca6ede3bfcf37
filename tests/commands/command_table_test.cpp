// The registry itself: the command table, exact names, the two threads a body may run on and
// decoding failures as replies.
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/registry_call.hpp"

namespace kelo::commands {
namespace {

using nlohmann::json;
using testing::call;

// Registers small bodies in a Registry and checks what comes back through the reply. A test adds a
// body under a command name, sends an invocation to it and reads the reply from a future, so the
// assertions run on the test thread once the body has finished. A RuntimeBody is a coroutine that
// can suspend in run_blocking, while a MainBody returns its Outcome directly. Where two threads
// must meet, promises held by shared_ptr set the order.
class RegistryTest : public ::testing::Test {
protected:
    // As a fixture member it is destroyed after the registries, promises and futures that the test
    // bodies hold as locals.
    runtime::Runtime rt_;
};

TEST_F(RegistryTest, TableHasFortyTwoDistinctNames) {
    std::set<std::string_view> names;
    for (const auto& c : kCommands) names.insert(c.name);
    // The set collapses repeated names, so 42 entries with one repeated would give 41. Adding a
    // command to the table or removing one changes this number as well.
    EXPECT_EQ(names.size(), 42u);
}

TEST_F(RegistryTest, PrefixOfALongerNameMatchesOnlyItself) {
    Registry reg;
    // The registered name is the whole beginning of the longer one asked for next, so a lookup by
    // prefix would wrongly recognise it.
    reg.add("kelo_connect_get_appointment", RuntimeBody([](framework::App, Args) -> runtime::Task<Outcome> {
                co_return nlohmann::ordered_json("single");
            }));
    auto c = call(reg, rt_, "kelo_connect_get_appointment_treatment_notes");
    EXPECT_FALSE(c.recognised);
    auto d = call(reg, rt_, "kelo_connect_get_appointment");
    ASSERT_TRUE(d.recognised);
    EXPECT_EQ(d.reply.get().value, "single");
}

TEST_F(RegistryTest, RuntimeCommandsRunSideBySide) {
    // Two invocations of one command: the first waits for the second, so they can only both
    // finish if each is its own task.
    Registry reg;
    // A promise can be moved but not copied, so the lambda shares it through a pointer. The
    // shared_future can be copied into both the body and the blocking job.
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    reg.add("start_workflow", RuntimeBody([gate, opened](framework::App, Args args) -> runtime::Task<Outcome> {
                auto id = args.text("workflowId");
                if (*id == "second") {
                    gate->set_value();
                } else {
                    // Waiting directly in the coroutine would hold the thread that runs it, and
                    // the second invocation may need that thread to open the gate.
                    auto wait = [opened] { opened.wait(); };
                    auto done = co_await runtime::run_blocking(std::move(wait));
                    if (!done) co_return support::err(done.error());
                }
                co_return nlohmann::ordered_json(*id);
            }));
    auto first = call(reg, rt_, "start_workflow", json{{"workflowId", "first"}});
    auto second = call(reg, rt_, "start_workflow", json{{"workflowId", "second"}});
    // The second command depends on nothing else, whereas the first can reply only after the
    // second has set the gate.
    EXPECT_EQ(second.reply.get().value, "second");
    EXPECT_EQ(first.reply.get().value, "first");
}

TEST_F(RegistryTest, DecodingFailureIsTheReplyAndTheBodyDoesNotRun) {
    Registry reg;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The body does start: it is the u64 read inside it that fails. The flag is set past that
    // check, so it shows whether the body got beyond decoding.
    reg.add("wait_for_exact_pms", RuntimeBody([ran](framework::App, Args args) -> runtime::Task<Outcome> {
                auto secs = args.u64("timeoutSecs");
                if (!secs) co_return support::err(secs.error());
                ran->store(true);
                co_return nlohmann::ordered_json(*secs);
            }));
    auto bad = call(reg, rt_, "wait_for_exact_pms", json{{"timeoutSecs", -1}});
    const auto v = bad.reply.get();
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.value, "invalid args `timeoutSecs` for command `wait_for_exact_pms`: invalid value: integer `-1`, expected u64");
    // Read after the reply has arrived, when the body has already taken its path.
    EXPECT_FALSE(ran->load());

    // Zero is the lowest value a u64 takes, so it must pass where -1 was refused.
    auto zero = call(reg, rt_, "wait_for_exact_pms", json{{"timeoutSecs", 0}});
    EXPECT_EQ(zero.reply.get().value, 0);
}

// A runtime command that waits on a service holds its decoded arguments only: the request's
// document (and what the IPC host counts with it) goes once the body first waits.
TEST_F(RegistryTest, ARuntimeCommandDropsTheRequestDocumentOnceItWaits) {
    Registry reg;
    // The two promises work in opposite directions: the command's job sets this one to say it has
    // started, and the test sets the gate to let the job end.
    auto waiting = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    reg.add("kelo_connect_get_appointment", RuntimeBody([waiting, opened](framework::App, Args args) -> runtime::Task<Outcome> {
                // Decoded before the wait and kept in the coroutine, so the value is still there
                // afterwards, when a second read of the same key finds it missing.
                auto id = args.text("appointmentId");
                auto wait = [waiting, opened] {
                    waiting->set_value();
                    opened.wait();
                };
                auto done = co_await runtime::run_blocking(std::move(wait));
                if (!done) co_return support::err(done.error());
                auto again = args.text("appointmentId");
                co_return nlohmann::ordered_json{{"id", *id}, {"again", again ? *again : again.error()}};
            }));
    // Travels with the invocation as the thing whose lifetime is measured. The weak_ptr sees it go
    // without keeping it alive.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    auto reply = promise->get_future();
    json args = {{"appointmentId", "a-1"}, {"unused", json::array()}};
    for (int i = 0; i < 1000; ++i) args["unused"].push_back(i);
    // The pointer is moved in, not copied: a copy left in the test would keep the weak_ptr from
    // ever expiring.
    framework::Invocation inv{"kelo_connect_get_appointment", framework::InvokeBody(std::move(args)),
                              framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); }),
                              std::move(held)};
    ASSERT_TRUE(reg.invoke(framework::App(nullptr), std::move(inv), rt_));
    waiting->get_future().wait();
    // The job can signal before the document has been let go, so the test polls, up to 2000 sleeps
    // of 1 ms, instead of checking once.
    for (int i = 0; i < 2000 && !watched.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watched.expired()) << "the document lives as long as the command";
    // Opened whatever the check above found, so that the command goes on to its second read and
    // replies.
    gate->set_value();
    const auto v = reply.get();
    ASSERT_TRUE(v.ok) << v.value.dump();
    EXPECT_EQ(v.value["id"], "a-1");
    EXPECT_EQ(v.value["again"],
              "invalid args `appointmentId` for command `kelo_connect_get_appointment`: command kelo_connect_get_appointment "
              "missing required key appointmentId");
}

// An allocation failure anywhere in a command is told in words; any other exception keeps its
// own text.
TEST_F(RegistryTest, AThrowingBodyRepliesItsFailure) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        // Makes the body suspend once before it fails, so that the exception is thrown after a
        // resume and not in the first stretch of the coroutine.
        bool after_a_wait;
        std::string reply;
    };
    const std::string out_of_memory = "Command task failed: the program ran out of memory";
    const Case cases[] = {
        {"bad_alloc_at_once", [] { throw std::bad_alloc(); }, false, out_of_memory},
        {"bad_alloc_after_a_wait", [] { throw std::bad_alloc(); }, true, out_of_memory},
        {"other_exception", [] { throw std::runtime_error("boom"); }, true, "Command task failed: boom"},
        {"bad_alloc_in_a_blocking_job", [] { throw std::bad_alloc(); }, false,
         "Task join error: the program ran out of memory"},
    };
    for (const Case& c : cases) {
        Registry reg;
        const bool in_job = std::string_view(c.name) == "bad_alloc_in_a_blocking_job";
        reg.add("start_workflow", RuntimeBody([c, in_job](framework::App, Args) -> runtime::Task<Outcome> {
                    if (in_job) {
                        // An exception inside the job comes back as a failed result and is not
                        // rethrown here. The body words it itself, hence "Task join error" where
                        // the other rows have "Command task failed".
                        auto failed = co_await runtime::run_blocking(c.fail);
                        if (!failed) co_return support::err(runtime::join_error_text(failed.error()));
                        co_return nlohmann::ordered_json("ran");
                    }
                    // The empty job is there for the suspension alone.
                    if (c.after_a_wait) co_await runtime::run_blocking([] {});
                    c.fail();
                    co_return nlohmann::ordered_json("ran");
                }));
        auto reply = call(reg, rt_, "start_workflow").reply.get();
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.value, c.reply) << c.name;
    }

    Registry reg;
    // A main body has no coroutine to catch the exception, yet the reply must carry the same
    // words.
    reg.add("get_platform_capabilities", MainBody([](const framework::App&, const Args&) -> Outcome {
                throw std::bad_alloc();
            }));
    auto reply = call(reg, rt_, "get_platform_capabilities").reply.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, out_of_memory);
}

}  // namespace
}  // namespace kelo::commands
