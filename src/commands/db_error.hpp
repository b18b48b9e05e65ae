#pragma once
// The storage failure of a command: logged once, answered as its code.
#include <string>
#include <string_view>

#include "storage/storage_error.hpp"

namespace zub {

/// Writes WARN "operação de banco falhou" (op, error) under zub_desktop_lib::commands::meetings,
/// then answers the error's code. `op` is the failed command's name as the interface invokes it.
std::string db_error_code(std::string_view op, StorageError error);

}  // namespace zub
