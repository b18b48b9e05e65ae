/*
 * Turns a storage error into a command's failure by one of two paths: it is handed on silently, or
 * it is first logged as a warning with the operation's name and then reduced to its code.
 */
#include "commands/db_error.hpp"

#include "commands/args.hpp"
#include "lib/log.hpp"

namespace zub {
namespace {
constexpr std::string_view kMeetingsTarget = "zub_desktop_lib::commands::meetings";
}  // namespace

std::string db_error_code(std::string_view op, StorageError error) {
    log::warn(kMeetingsTarget, "operação de banco falhou",
              {{"op", std::string(op)}, {"error", std::string(error.log_text())}});
    return std::string(storage_error_code(error));
}

std::unexpected<Error> storage_failure(StorageError error) {
    return fail(error);
}

std::unexpected<Error> logged_storage_failure(const Args& args, StorageError error) {
    return fail(db_error_code(args.command(), error));
}

}  // namespace zub
