#include "commands/args.hpp"

#include <fmt/format.h>

#include "lib/text.hpp"

namespace zub {

namespace {
constexpr std::size_t kArgsReasonBytes = 1024;
}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    // Readers quote a piece of the value only; this bounds whatever else a reason may carry.
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, excerpt(reason, kArgsReasonBytes));
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
        command);
}

}  // namespace zub
