#pragma once
// The storage failure of a command: answered as its code, quietly or logged once.
#include <expected>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "storage/storage_error.hpp"

namespace zub {

/// Writes WARN "operação de banco falhou" (op, error) under zub_desktop_lib::commands::meetings,
/// then answers the error's code. `op` is the failed command's name as the interface invokes it.
std::string db_error_code(std::string_view op, StorageError error);

class Args;

/// The storage failure as the command's answer, without a log line: the interface shows the
/// code, and a failed change changed nothing.
std::unexpected<Error> storage_failure(StorageError error);

/// The storage failure as the command's answer, logged under the command's own name
/// (`db_error_code`).
std::unexpected<Error> logged_storage_failure(const Args& args, StorageError error);

}  // namespace zub
