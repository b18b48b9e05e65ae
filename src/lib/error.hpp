#pragma once
// The one error value of the product: a code (or a server's refusal text) that reaches the
// interface as a JSON string. Errors are values: functions answer Result<T>.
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

template <class T>
using Result = std::expected<T, Error>;

/// Answers a failed Result with `code`.
inline std::unexpected<Error> fail(std::string code) { return std::unexpected(Error{std::move(code)}); }

}  // namespace zub

/// Propagates the error of an expected-like expression; yields its value otherwise.
#define ZUB_TRY(expr)                                                         \
    ({                                                                        \
        auto&& zub_try_result_ = (expr);                                      \
        if (!zub_try_result_) return std::unexpected(std::move(zub_try_result_).error()); \
        std::move(zub_try_result_).value();                                   \
    })

/// Same as ZUB_TRY for an expected<void, E>.
#define ZUB_TRY_VOID(expr)                                                    \
    do {                                                                      \
        auto&& zub_try_result_ = (expr);                                      \
        if (!zub_try_result_) return std::unexpected(std::move(zub_try_result_).error()); \
    } while (0)

/// ZUB_TRY inside a coroutine (co_return instead of return).
#define ZUB_CO_TRY(expr)                                                      \
    ({                                                                        \
        auto&& zub_try_result_ = (expr);                                      \
        if (!zub_try_result_) co_return std::unexpected(std::move(zub_try_result_).error()); \
        std::move(zub_try_result_).value();                                   \
    })
