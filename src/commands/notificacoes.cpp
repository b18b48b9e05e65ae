/*
 * Hands the page's notification commands to the notification module, with each command parsing its
 * arguments, making one call and wrapping the outcome as JSON.
 */
#include "commands/notificacoes.hpp"

#include "notificacoes/notificacoes.hpp"
#include "notificacoes/toasts.hpp"

namespace zub::commands {

Result<nlohmann::json> notifications_show(const Args& args) {
    auto aviso = ZUB_TRY(args.required<notificacoes::Aviso>("aviso"));
    // What becomes of the toast is not reported back: null says only that the argument was valid
    // and the call was made.
    notificacoes::show_notice(args.app(), aviso);
    return nullptr;
}

Result<nlohmann::json> notifications_categories(const Args& args) {
    auto categorias = ZUB_TRY(args.required<std::vector<notificacoes::Categoria>>("categorias"));
    notificacoes::register_categories(args.app(), categorias);
    return nullptr;
}

Result<nlohmann::json> notifications_remove(const Args& args) {
    auto ids = ZUB_TRY(args.required<std::vector<std::string>>("ids"));
    notificacoes::remove_toasts(args.app(), ids);
    return nullptr;
}

Result<nlohmann::json> notifications_native(const Args& args) {
    return nlohmann::json(notificacoes::notifications_native(args.app()));
}

Result<nlohmann::ordered_json> notification_responses(const Args& args) {
    auto so = ZUB_TRY(args.optional<std::string>("so"));
    auto exceto = ZUB_TRY(args.optional<std::string>("exceto"));
    auto answers = nlohmann::ordered_json::array();
    // Both filters are optional and are passed on as given, present or not. When no answer passes
    // them, the result is an empty array, not null.
    for (const auto& resposta : notificacoes::take_notification_responses(args.app(), so, exceto))
        answers.push_back(notificacoes::to_json(resposta));
    return answers;
}

}  // namespace zub::commands
