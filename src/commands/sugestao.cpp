/*
 * Answers a meeting's classification suggestions, logs the user's reply to them and tells whether
 * they are hidden. The two reading commands take the store from the arguments and turn a storage
 * failure into a code, while the reply touches no storage and leaves its trace in the log alone.
 */
#include "commands/sugestao.hpp"

#include <optional>
#include <string>

#include "commands/db_error.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sugestao/sugerir_classificacao.hpp"

namespace zub::commands {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::sugestao";

// An absent id is logged as the word "null", so a record has the same five fields whichever ids
// were given.
std::string id_or_null(const std::optional<std::string>& id) {
    return id ? *id : std::string("null");
}

}  // namespace

Result<nlohmann::ordered_json> meeting_suggestion(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto hoje = ZUB_TRY(args.required<std::string>("hoje"));
    auto eu = ZUB_TRY(args.optional<std::string>("eu"));
    auto suggestions = sugestao::sugerir_classificacao(*store, meeting_id, hoje, eu);
    if (!suggestions) return fail(storage_error_code(suggestions.error()));
    // The array exists before the loop, so no suggestions gives [] and not null; the order of the
    // calculation is kept.
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : *suggestions) out.push_back(to_json(s));
    return out;
}

Result<nlohmann::json> meeting_suggestion_feedback(const Args& args) {
    // The answer is required, so a call without it fails before anything is logged.
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto aceita = ZUB_TRY(args.required<bool>("aceita"));
    auto project = ZUB_TRY(args.optional<std::string>("projectId"));
    auto group = ZUB_TRY(args.optional<std::string>("groupId"));
    auto type = ZUB_TRY(args.optional<std::string>("meetingTypeId"));
    log::info(kTarget, "sugestão de classificação",
              {{"reuniao", meeting_id},
               {"aceita", aceita ? "true" : "false"},
               {"projeto", id_or_null(project)},
               {"grupo", id_or_null(group)},
               {"tipo", id_or_null(type)}});
    return nullptr;
}

Result<nlohmann::json> meeting_classification_hidden(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto hidden = classification_hidden(*store, meeting_id);
    if (!hidden) return fail(db_error_code(args.command(), hidden.error()));
    return *hidden;
}

}  // namespace zub::commands
