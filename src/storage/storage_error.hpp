#pragma once
// StorageError: the one-byte error of every storage operation.
#include <cstdint>
#include <expected>
#include <string_view>

namespace zub {

enum class StorageError : std::uint8_t {
    open = 0,       ///< the database did not open
    query = 1,      ///< a read or write failed (also a poisoned database lock)
    not_found = 2,  ///< the row was not found
    invalid = 3,    ///< the operation is not allowed
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

/// "storage_open", "storage_query", "not_found", "invalid".
std::string_view storage_error_code(StorageError e);
/// The Portuguese log text of the error.
std::string_view storage_error_text(StorageError e);

}  // namespace zub
