#include "commands/db_error.hpp"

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

}  // namespace zub
