// Errors as values: every fallible operation returns Result<T, E>.
//
//   Result<int, std::string> parse(std::string_view);
//   auto r = parse(text);
//   if (!r) return support::err(r.error());
//   use(*r);
//
// KELO_TRY(var, expr) unwraps a Result into `var` or returns its error from the enclosing
// function (whose own Result must be constructible from Err<E>). KELO_CO_TRY and
// KELO_CO_TRY_VOID do the same in a coroutine, with co_return:
//
//   runtime::Task<Result<Reply, std::string>> fetch(Request request) {
//       KELO_CO_TRY(body, co_await read_body(std::move(request)));
//       KELO_CO_TRY_VOID(co_await send_ack());
//       co_return parse(body);
//   }
//
// value() on an error and error() on a value are faults of the program, not errors to handle:
// in every build they print what was called where and abort, as an assertion would.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelo::support {

// Where a call was written: given as a default argument, the caller's file, line and function.
// (std::source_location in the standard library of g++ 12 needs a builtin that the fuzz build's
// clang 14 lacks; these builtins both compilers have.)
struct CallSite {
    const char* file;
    unsigned line;
    const char* function;

    static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                      const char* function = __builtin_FUNCTION()) noexcept {
        return CallSite{file, line, function};
    }
};

namespace detail {

// Out of line and marked cold, so that the check costs the happy path one compare and branch.
[[noreturn, gnu::cold, gnu::noinline]] inline void result_misused(const char* what, CallSite where) noexcept {
    std::fprintf(stderr, "%s:%u: in %s: Result::%s\n", where.file, where.line, where.function, what);
    std::fflush(stderr);
    std::abort();
}

inline constexpr const char* kValueOfError = "value() called on an error";
inline constexpr const char* kErrorOfValue = "error() called on a value";

}  // namespace detail

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The caller's place is named when the check fails. The operators cannot take it: they
    // name themselves.
    T& value(CallSite where = CallSite::current()) & {
        if (!ok()) [[unlikely]] detail::result_misused(detail::kValueOfError, where);
        return *std::get_if<0>(&v_);
    }
    const T& value(CallSite where = CallSite::current()) const& {
        if (!ok()) [[unlikely]] detail::result_misused(detail::kValueOfError, where);
        return *std::get_if<0>(&v_);
    }
    T&& value(CallSite where = CallSite::current()) && {
        if (!ok()) [[unlikely]] detail::result_misused(detail::kValueOfError, where);
        return std::move(*std::get_if<0>(&v_));
    }

    E& error(CallSite where = CallSite::current()) & {
        if (ok()) [[unlikely]] detail::result_misused(detail::kErrorOfValue, where);
        return *std::get_if<1>(&v_);
    }
    const E& error(CallSite where = CallSite::current()) const& {
        if (ok()) [[unlikely]] detail::result_misused(detail::kErrorOfValue, where);
        return *std::get_if<1>(&v_);
    }
    E&& error(CallSite where = CallSite::current()) && {
        if (ok()) [[unlikely]] detail::result_misused(detail::kErrorOfValue, where);
        return std::move(*std::get_if<1>(&v_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

    // Applies f to the error, keeping the value.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (ok()) return std::get<0>(std::move(v_));
        return err(std::forward<F>(f)(std::get<1>(std::move(v_))));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Err<U> e) : error_(std::in_place, std::move(e.error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    E& error(CallSite where = CallSite::current()) & {
        if (ok()) [[unlikely]] detail::result_misused(detail::kErrorOfValue, where);
        return *error_;
    }
    const E& error(CallSite where = CallSite::current()) const& {
        if (ok()) [[unlikely]] detail::result_misused(detail::kErrorOfValue, where);
        return *error_;
    }
    E&& error(CallSite where = CallSite::current()) && {
        if (ok()) [[unlikely]] detail::result_misused(detail::kErrorOfValue, where);
        return std::move(*error_);
    }

    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (ok()) return {};
        return err(std::forward<F>(f)(std::move(*error_)));
    }

private:
    std::optional<E> error_;
};

}  // namespace kelo::support

#define KELO_CONCAT_INNER(a, b) a##b
#define KELO_CONCAT(a, b) KELO_CONCAT_INNER(a, b)

// Unwraps `expr` into a new variable `var`, or returns its error.
#define KELO_TRY(var, expr)                                                   \
    auto KELO_CONCAT(kelo_try_, __LINE__) = (expr);                           \
    if (!KELO_CONCAT(kelo_try_, __LINE__))                                    \
        return ::kelo::support::err(std::move(KELO_CONCAT(kelo_try_, __LINE__)).error()); \
    auto var = std::move(KELO_CONCAT(kelo_try_, __LINE__)).value()

// Returns the error of a Result<void, E> (or any Result whose value is not needed).
#define KELO_TRY_VOID(expr)                                                   \
    do {                                                                      \
        auto kelo_try_void_ = (expr);                                         \
        if (!kelo_try_void_)                                                  \
            return ::kelo::support::err(std::move(kelo_try_void_).error());   \
    } while (false)

// The coroutine forms: the same with co_return. `expr` may contain co_await and is evaluated
// once, into a named local, so the macro adds no temporary to the awaiting full-expression
// (g++ 12 destroys twice an aggregate temporary created there). What `expr` passes follows the
// same rule: name aggregates and capturing lambdas before the macro.
#define KELO_CO_TRY(var, expr)                                                \
    auto KELO_CONCAT(kelo_co_try_, __LINE__) = (expr);                        \
    if (!KELO_CONCAT(kelo_co_try_, __LINE__))                                 \
        co_return ::kelo::support::err(std::move(KELO_CONCAT(kelo_co_try_, __LINE__)).error()); \
    auto var = std::move(KELO_CONCAT(kelo_co_try_, __LINE__)).value()

#define KELO_CO_TRY_VOID(expr)                                                \
    do {                                                                      \
        auto kelo_co_try_void_ = (expr);                                      \
        if (!kelo_co_try_void_)                                               \
            co_return ::kelo::support::err(std::move(kelo_co_try_void_).error()); \
    } while (false)
