#pragma once
// StorageError: the one-byte error of every storage operation.
#include <concepts>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string_view>

namespace zub {

/// A small class rather than a bare enum so that it can carry its texts: `StorageError::open`
/// still names a value, converts implicitly and compares; `switch (e.kind())` picks the kind.
class StorageError {
public:
    enum Kind : std::uint8_t {
        open = 0,       ///< the database did not open
        query = 1,      ///< a read or write failed (also a poisoned database lock)
        not_found = 2,  ///< the row was not found
        invalid = 3,    ///< the operation is not allowed
    };

    constexpr StorageError(Kind k) : kind_(k) {}
    constexpr Kind kind() const { return kind_; }
    /// The kind's stored number (0-3, in the order above).
    template <std::integral I>
    explicit constexpr operator I() const {
        return static_cast<I>(kind_);
    }

    /// "storage_open", "storage_query", "not_found", "invalid".
    std::string_view code() const;
    /// The Portuguese log text of the error.
    std::string_view log_text() const;

    friend constexpr bool operator==(StorageError, StorageError) = default;
    /// Test output shows the code.
    friend void PrintTo(StorageError e, std::ostream* out);

private:
    Kind kind_;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

/// The error's code (`e.code()`).
std::string_view storage_error_code(StorageError e);

}  // namespace zub
