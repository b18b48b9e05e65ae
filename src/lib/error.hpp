#pragma once
// The one error value of the product: a code (or a server's refusal text) that reaches the
// interface as a JSON string. Errors are values: functions answer Result<T>.
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zub {

/// The error every command answers: one text, as a rule a snake_case code.
struct Error {
    std::string code;

    Error() = default;
    explicit Error(std::string c) : code(std::move(c)) {}
    bool operator==(const Error&) const = default;
};

/// The answer of anything that can fail: a value, or the Error. Dropping one unread is a
/// compile error (`[[nodiscard]]`); a caller that means to ignore a failure says so with a cast
/// to void and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
    Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}

    friend bool operator==(const Result& a, const Result& b) {
        return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
    }
};

namespace detail {
/// Reports a failed ZUB_MUST and aborts.
[[noreturn]] void must_failed(const char* expression, const Error& error);
template <class E>
[[noreturn]] void must_failed(const char* expression, const E&) {
    must_failed(expression, Error{"(an error that is not a code)"});
}
}  // namespace detail

/// Answers a failed Result with `code`.
inline std::unexpected<Error> fail(std::string_view code) {
    return std::unexpected(Error{std::string(code)});
}

/// Answers a failed Result with the interface code of a module's error (any type with `code()`).
template <class E>
requires requires(const E& error) {
    { error.code() } -> std::convertible_to<std::string_view>;
}
std::unexpected<Error> fail(const E& error) {
    return fail(std::string_view(error.code()));
}

}  // namespace zub

/// Propagates the error of an expected-like expression; yields its value otherwise.
#define ZUB_TRY(expr)                                                                     \
    ({                                                                                    \
        auto&& zub_try_result_ = (expr);                                                  \
        if (!zub_try_result_) return std::unexpected(std::move(zub_try_result_).error()); \
        std::move(zub_try_result_).value();                                               \
    })

/// Same as ZUB_TRY for an expected<void, E>.
#define ZUB_TRY_VOID(expr)                                                                \
    do {                                                                                  \
        auto&& zub_try_result_ = (expr);                                                  \
        if (!zub_try_result_) return std::unexpected(std::move(zub_try_result_).error()); \
    } while (0)

/// Asserts that an expected-like expression holds a value and yields it (tests and benchmarks
/// only: a failure aborts with the error's text).
#define ZUB_MUST(expr)                                                                      \
    ({                                                                                      \
        auto&& zub_must_result_ = (expr);                                                   \
        if (!zub_must_result_) ::zub::detail::must_failed(#expr, zub_must_result_.error()); \
        std::move(zub_must_result_).value();                                                \
    })

/// ZUB_TRY inside a coroutine (co_return instead of return).
#define ZUB_CO_TRY(expr)                                                                     \
    ({                                                                                       \
        auto&& zub_try_result_ = (expr);                                                     \
        if (!zub_try_result_) co_return std::unexpected(std::move(zub_try_result_).error()); \
        std::move(zub_try_result_).value();                                                  \
    })
