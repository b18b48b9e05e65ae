#pragma once
// The desktop-notification commands (all synchronous, main thread). Apart from argument errors
// none of them fails.

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `notifications_show {aviso}`: shows the notice as a toast; answers null.
Result<nlohmann::json> notifications_show(const Args& args);
/// `notifications_categories {categorias}`: registers the button sets; answers null.
Result<nlohmann::json> notifications_categories(const Args& args);
/// `notifications_remove {ids}`: takes those notices' toasts away; answers null.
Result<nlohmann::json> notifications_remove(const Args& args);
/// `notifications_native`: whether native toasts are available (true or false).
Result<nlohmann::json> notifications_native(const Args& args);
/// `notification_responses {so?, exceto?}`: hands out the queued answers that pass the filters.
Result<nlohmann::ordered_json> notification_responses(const Args& args);

}  // namespace zub::commands
