#pragma once
// Key/value settings of this machine. Blocking; takes the Store lock for the call.
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_error.hpp"

namespace zub {

class Store;

/// The value, or none when the key was never set.
StorageResult<std::optional<std::string>> get_setting(Store& store, std::string_view key);
/// Inserts the key or replaces its value.
StorageResult<void> set_setting(Store& store, std::string_view key, std::string_view value);

}  // namespace zub
