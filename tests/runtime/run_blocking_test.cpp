// The blocking pool and run_blocking: growth and reuse, results, error texts, and where the
// awaiting coroutine resumes.
#include <atomic>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace kelo::runtime {
namespace {

using testing::block_on;

// Starts n tasks, each awaiting one blocking job that holds its thread until `release` opens.
void start_held_jobs(Runtime& rt, int n, std::latch& started, std::latch& release, std::latch& finished) {
    // The tasks use the three latches by reference, so the caller must wait on finished before its
    // latches go out of scope.
    for (int i = 0; i < n; ++i) {
        rt.spawn([&]() -> Task<void> {
            auto done = co_await run_blocking([&started, &release] {
                // Counted on the pool's thread. Once the caller's started.wait() returns, n jobs
                // are holding n threads at the same moment.
                started.count_down();
                release.wait();
            });
            EXPECT_TRUE(done.ok());
            // Counted after the coroutine has resumed, so finished covers the whole way back from
            // the pool, not just the end of the job.
            finished.count_down();
        });
    }
}

TEST(BlockingPool, GrowsWithConcurrentJobsAndReusesIdleThreads) {
    Runtime rt(Runtime::Options{.workers = 2, .blocking_max = 8});
    // Threads are made on demand: a new runtime has none, whatever blocking_max says.
    EXPECT_EQ(rt.blocking_threads(), 0u);

    std::latch started(3), release(1), finished(3);
    start_held_jobs(rt, 3, started, release, finished);
    started.wait();
    // Three jobs held at once need three threads. The limit of 8 is not filled in advance.
    EXPECT_EQ(rt.blocking_threads(), 3u);
    release.count_down();
    finished.wait();

    // One after another: each job finds an idle thread.
    block_on(rt, []() -> Task<void> {
        // The co_await keeps the jobs from overlapping, so ten jobs need one thread at a time and
        // the count must stay at 3.
        for (int i = 0; i < 10; ++i) {
            auto r = co_await run_blocking([i] { return i * 2; });
            EXPECT_EQ(*r, i * 2);
        }
    });
    EXPECT_EQ(rt.blocking_threads(), 3u);

    // Three at once again: the three idle threads take them.
    std::latch started2(3), release2(1), finished2(3);
    // The second round would raise the count to 6 if idle threads were not reused.
    start_held_jobs(rt, 3, started2, release2, finished2);
    started2.wait();
    release2.count_down();
    finished2.wait();
    EXPECT_EQ(rt.blocking_threads(), 3u);
}

TEST(BlockingPool, QueuesJobsBeyondItsLimit) {
    Runtime rt(Runtime::Options{.workers = 1, .blocking_max = 2});
    // finished counts the two held jobs and the third one, which is spawned separately below.
    std::latch started(2), release(1), finished(3);
    start_held_jobs(rt, 2, started, release, finished);
    started.wait();

    std::atomic<bool> third_ran{false};
    rt.spawn([&]() -> Task<void> {
        auto done = co_await run_blocking([&third_ran] { third_ran = true; });
        EXPECT_TRUE(done.ok());
        finished.count_down();
    });
    // Both threads are held, so the third job can only wait in the queue.
    std::this_thread::yield();
    // This holds whatever the timing, because release is still shut and no third thread may be
    // made. The yield only gives a wrongly started job a chance to show.
    EXPECT_FALSE(third_ran);
    EXPECT_EQ(rt.blocking_threads(), 2u);

    // A thread freed here goes on to the queued job, so the third job runs without the pool
    // growing past 2.
    release.count_down();
    finished.wait();
    EXPECT_TRUE(third_ran);
    EXPECT_EQ(rt.blocking_threads(), 2u);
}

TEST(BlockingPool, PostBlockingRunsEveryJobAndSurvivesAThrowingOne) {
    // Declared before the runtime and so destroyed after it: the recording logger stays installed
    // while the pool shuts down.
    testing::ScopedRecordingLogger logger;
    Runtime rt(Runtime::Options{.workers = 1, .blocking_max = 2});
    std::latch done(20);
    // Posted first, so the 20 jobs behind it depend on the pool surviving the exception. Nobody
    // awaits a posted job, and its error goes to the log instead.
    rt.post_blocking([] { throw std::runtime_error("bad job"); });
    for (int i = 0; i < 20; ++i) rt.post_blocking([&done] { done.count_down(); });
    done.wait();
    // The latch counts the good jobs only, so the log line may still be on its way when
    // done.wait() returns.
    auto lines = logger->wait_for_lines(1);
    EXPECT_EQ(lines[0].target, "kelo_lib::runtime");
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_NE(lines[0].message.find("bad job"), std::string::npos);
}

TEST(RunBlocking, ReturnsTheJobsValue) {
    Runtime rt;
    block_on(rt, []() -> Task<void> {
        auto number = co_await run_blocking([] { return 42; });
        EXPECT_TRUE(number.ok());
        EXPECT_EQ(*number, 42);

        std::string prefix = "tree of ";
        auto describe = [prefix] { return prefix + "5 elements"; };  // named: see run_blocking
        auto text = co_await run_blocking(std::move(describe));
        EXPECT_TRUE(text.ok());
        EXPECT_EQ(*text, "tree of 5 elements");

        // A move-only result travels back as well.
        auto owned = co_await run_blocking([] { return std::make_unique<int>(7); });
        EXPECT_TRUE(owned.ok());
        // The first star opens the result, the second the unique_ptr inside it.
        EXPECT_EQ(**owned, 7);

        int calls = 0;
        // A job that returns nothing still yields a result to test with ok(). It may use the local
        // calls by reference because the coroutine stays suspended, with its locals alive, until
        // the job is over.
        auto unit = co_await run_blocking([&calls] { ++calls; });
        EXPECT_TRUE(unit.ok());
        EXPECT_EQ(calls, 1);
    });
}

// Derived straight from std::exception, to check that the text comes from the virtual what() and
// not from particular standard types.
struct DeviceLost : std::exception {
    const char* what() const noexcept override { return "element not available"; }
};

// The text of what() is passed on unchanged, even when empty. Something that is no std::exception
// has no text and gets a fixed one, and bad_alloc gets a sentence of its own in place of what().
TEST(RunBlocking, AThrownExceptionBecomesTheErrorText) {
    struct Case {
        const char* name;
        std::function<void()> job;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"runtime_error", [] { throw std::runtime_error("COM init failed"); }, "COM init failed"},
        {"own exception type", [] { throw DeviceLost(); }, "element not available"},
        {"not a std::exception", [] { throw 42; }, "task panicked"},
        {"empty what", [] { throw std::runtime_error(""); }, ""},
        {"out of memory", [] { throw std::bad_alloc(); }, "the program ran out of memory"},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the job twice, once returning nothing and once returning an int, since both kinds
        // of result must carry the same error text.
        auto [unit, valued] = block_on(rt, [job = c.job]() -> Task<std::pair<std::string, std::string>> {
            auto a = co_await run_blocking(job);
            auto valued_job = [job]() -> int {
                job();
                return 1;
            };
            auto b = co_await run_blocking(std::move(valued_job));
            // Success is spelled "<ok>" so that it cannot be mistaken for an error with an empty
            // text, which is one of the cases.
            co_return std::pair{a.ok() ? "<ok>" : a.error(), b.ok() ? "<ok>" : b.error()};
        });
        EXPECT_EQ(unit, c.text);
        EXPECT_EQ(valued, c.text);
    }
}

TEST(RunBlocking, AJobReturningAResultIsAwaitedAsThatResult) {
    // Has no constructor from a string, so the calls that use it as an error type pass a maker.
    struct Lost {
        std::string text;
    };
    Runtime rt;
    // Every outcome is turned into a string so that one comparison covers them. The job's own
    // value or error arrives directly, not as a result nested in another result.
    const auto outcomes = block_on(rt, []() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto fine = co_await run_blocking_result([] { return support::Result<int, std::string>(7); });
        seen.push_back(fine ? std::to_string(*fine) : "error: " + fine.error());

        auto refused = co_await run_blocking_result(
            []() -> support::Result<void, std::string> { return support::err(std::string("Element not found")); });
        seen.push_back(refused ? "ok" : "error: " + refused.error());

        // A job that threw: by default its error type built of the join text; else what the given
        // maker makes of the runtime's description, or of the join text through join_error.
        auto thrown = co_await run_blocking_result([]() -> support::Result<int, std::string> {
            throw std::runtime_error("COM init failed");
        });
        seen.push_back(thrown ? std::to_string(*thrown) : "error: " + thrown.error());

        auto made = co_await run_blocking_result(
            []() -> support::Result<void, Lost> { throw DeviceLost(); },
            [](std::string text) { return Lost{"lost: " + text}; });
        // This maker receives the bare "element not available". The one wrapped in join_error
        // below receives the same text with "Task join error: " in front.
        seen.push_back(made ? "ok" : "error: " + made.error().text);

        auto joined = co_await run_blocking_result(
            []() -> support::Result<void, Lost> { throw DeviceLost(); },
            join_error([](std::string text) { return Lost{"lost: " + text}; }));
        seen.push_back(joined ? "ok" : "error: " + joined.error().text);
        co_return seen;
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"7", "error: Element not found", "error: Task join error: COM init failed",
                                                  "error: lost: element not available",
                                                  "error: lost: Task join error: element not available"}));
}

TEST(RunBlocking, ResumesOnTheCallersExecutor) {
    // A plain io_context run by this thread: the job runs elsewhere, the coroutine comes back here.
    boost::asio::io_context io;
    const auto here = std::this_thread::get_id();
    // Both start as the id of no thread, so a coroutine that never got to the end would fail the
    // comparison of resumed_on with here.
    std::thread::id job_thread, resumed_on;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto r = co_await run_blocking([] { return std::this_thread::get_id(); });
            job_thread = *r;
            resumed_on = std::this_thread::get_id();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // Runs the coroutine on this thread and returns when the context has no work left. The job
    // still running elsewhere must count as work, or run() would return before the coroutine
    // resumes.
    io.run();
    EXPECT_NE(job_thread, here);
    EXPECT_EQ(resumed_on, here);

    // A task of a runtime resumes inside its own strand, on one of that runtime's workers.
    Runtime rt(Runtime::Options{.workers = 3, .blocking_max = 4});
    // The strand is made here rather than through block_on, because the coroutine has to ask this
    // very strand whether it is running inside it.
    auto strand = boost::asio::make_strand(rt.executor());
    auto checks = boost::asio::co_spawn(
                      strand,
                      [strand]() -> Task<std::pair<bool, bool>> {
                          bool all_in_strand = true;
                          bool all_on_workers = true;
                          // With three workers a resumption may land on a different thread each
                          // time. Repeating it 20 times gives a resumption outside the strand a
                          // chance to show, and one bad round keeps the flag false.
                          for (int i = 0; i < 20; ++i) {
                              auto r = co_await run_blocking([] { return Runtime::current(); });
                              // The job reports the current runtime as seen from its own thread:
                              // null there, but not null again once the coroutine is back on a
                              // worker.
                              all_on_workers = all_on_workers && *r == nullptr;  // blocking thread
                              all_in_strand = all_in_strand && strand.running_in_this_thread();
                              all_on_workers = all_on_workers && Runtime::current() != nullptr;
                          }
                          co_return std::pair{all_in_strand, all_on_workers};
                      },
                      boost::asio::use_future)
                      .get();
    EXPECT_TRUE(checks.first);
    EXPECT_TRUE(checks.second);
}

TEST(RunBlocking, UsesThePoolOfTheRuntimeRunningTheCaller) {
    Runtime rt(Runtime::Options{.workers = 1, .blocking_max = 4});
    block_on(rt, []() -> Task<void> { (void)co_await run_blocking([] {}); });
    // The pool starts with no threads, so a count of 1 shows that the job ran here and not in the
    // pool of another runtime.
    EXPECT_EQ(rt.blocking_threads(), 1u);
}

TEST(GlobalRuntime, IsOneRuntimeThatRunsTasksAndBlockingJobs) {
    Runtime& rt = global();
    // Repeated calls must give the same object, since the last check compares its address with
    // what a task sees as its current runtime.
    EXPECT_EQ(&rt, &global());
    auto runner = block_on(rt, []() -> Task<Runtime*> {
        auto r = co_await run_blocking([] { return 1; });
        EXPECT_EQ(*r, 1);
        co_return Runtime::current();
    });
    EXPECT_EQ(runner, &rt);
}

}  // namespace
}  // namespace kelo::runtime
