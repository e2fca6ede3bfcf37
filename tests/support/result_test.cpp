// The coroutine forms of the try-macros: the value passes through, the error comes back as it
// was, and the tried expression (with its co_await) runs once.
#include "support/result.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kelo::support {
namespace {

template <class T>
using Task = boost::asio::awaitable<T>;

// Runs the task on an io_context of its own until it ends and hands back its value.
template <class T>
T run_to_end(Task<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    auto body = [&out, t = std::move(task)]() mutable -> Task<void> { out.emplace(co_await std::move(t)); };
    boost::asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

struct Failure {
    int code;
    std::string text;
};

// Counts how often the tried expression is evaluated.
struct Calls {
    int produced = 0;
    int checked = 0;
};

Task<Result<std::unique_ptr<int>, Failure>> produce(Calls& calls, std::optional<Failure> failure) {
    ++calls.produced;
    if (failure) co_return err(std::move(*failure));
    co_return std::make_unique<int>(21);
}

Task<Result<void, Failure>> check(Calls& calls, std::optional<Failure> failure) {
    ++calls.checked;
    if (failure) co_return err(std::move(*failure));
    co_return Result<void, Failure>{};
}

// Both forms in one coroutine, each on its own line; reaching the end doubles the value.
Task<Result<int, Failure>> doubled(Calls& calls, std::optional<Failure> produce_failure,
                                   std::optional<Failure> check_failure) {
    KELO_CO_TRY(value, co_await produce(calls, std::move(produce_failure)));
    KELO_CO_TRY_VOID(co_await check(calls, std::move(check_failure)));
    co_return *value * 2;
}

TEST(CoTry, PassesTheValueThroughAndTheErrorBackUnchanged) {
    struct Case {
        const char* name;
        std::optional<Failure> produce_failure;
        std::optional<Failure> check_failure;
        std::optional<Failure> expected_error;  // none: the value 42
        Calls expected_calls;
    };
    const Case cases[] = {
        {"both_succeed", std::nullopt, std::nullopt, std::nullopt, {1, 1}},
        {"value_error_stops_before_the_check", Failure{7, "no value"}, std::nullopt, Failure{7, "no value"}, {1, 0}},
        {"void_error_after_the_value", std::nullopt, Failure{9, "check failed"}, Failure{9, "check failed"}, {1, 1}},
    };
    for (const auto& c : cases) {
        Calls calls;
        auto result = run_to_end(doubled(calls, c.produce_failure, c.check_failure));
        if (c.expected_error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().code, c.expected_error->code) << c.name;
            EXPECT_EQ(result.error().text, c.expected_error->text) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(*result, 42) << c.name;
        }
        EXPECT_EQ(calls.produced, c.expected_calls.produced) << c.name;
        EXPECT_EQ(calls.checked, c.expected_calls.checked) << c.name;
    }
}

// The error is handed on into the enclosing coroutine's own Result, whose value type differs.
Task<Result<int, std::string>> awaited(Result<int, std::string> input) { co_return std::move(input); }

Task<Result<std::string, std::string>> describe(Result<int, std::string> input) {
    KELO_CO_TRY(number, co_await awaited(std::move(input)));
    co_return std::to_string(number);
}

TEST(CoTry, HandsTheErrorToAResultOfAnotherValueType) {
    auto described = run_to_end(describe(5));
    ASSERT_TRUE(described);
    EXPECT_EQ(*described, "5");

    auto failed = run_to_end(describe(err(std::string("bad number"))));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "bad number");
}

// The misuse of a Result is a fault in every build, release ones included: the process says
// what was called on which line of the caller, then aborts (no exception leaves the module).
TEST(ResultDeathTest, ValueOfAnErrorAndErrorOfAValueAbortNamingTheCallSite) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto at_line = [](int line, const char* what) {
        return "result_test\\.cpp:" + std::to_string(line) + ": .*Result::" + what;
    };
    const Result<int, Failure> failed = err(Failure{1, "no"});
    Result<std::string, Failure> fine = std::string("yes");
    const Result<void, Failure> done;
    using IntResult = Result<int, Failure>;
    const int value_line = __LINE__ + 1;
    EXPECT_DEATH((void)failed.value(), at_line(value_line, "value\\(\\) called on an error"));
    const int moved_line = __LINE__ + 1;
    EXPECT_DEATH((void)IntResult(err(Failure{2, "moved"})).value(), at_line(moved_line, "value\\(\\) called on an error"));
    const int error_line = __LINE__ + 1;
    EXPECT_DEATH((void)fine.error(), at_line(error_line, "error\\(\\) called on a value"));
    const int void_line = __LINE__ + 1;
    EXPECT_DEATH((void)done.error(), at_line(void_line, "error\\(\\) called on a value"));
    // The operators cannot know their caller: they name themselves.
    EXPECT_DEATH((void)*failed, "operator\\*.*Result::value\\(\\) called on an error");
    EXPECT_EQ(*fine, "yes");
}

}  // namespace
}  // namespace kelo::support
