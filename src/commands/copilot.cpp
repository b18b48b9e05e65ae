/*
 * Connects the interface to the copilot: stored tips are read from the store, answers go both to
 * the store and to the running copilot, and the on/off switch goes to the copilot alone. State is
 * reported through a snapshot, by the query and after a switch alike.
 */
#include "commands/copilot.hpp"

#include <string>

#include "copilot/copilot.hpp"
#include "copilot/records.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"

namespace zub::commands {

Result<nlohmann::ordered_json> list_tips(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto tips = tips_of_meeting(*store, meeting_id);
    if (!tips) return fail(storage_error_code(tips.error()));
    auto out = nlohmann::ordered_json::array();
    for (const auto& tip : *tips) out.push_back(copilot::write_tip(tip));
    return out;
}

Result<nlohmann::json> answer_tip(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::int64_t>("id"));
    auto answer = ZUB_TRY(args.required<std::string>("answer"));
    // Storage goes first and a failure returns below, so an answer that was not stored never
    // reaches the copilot.
    auto stored = set_tip_answer(*store, id, answer);
    if (!stored) return fail(storage_error_code(stored.error()));
    copilot::copilot_guardar_resposta(args.app(), answer);
    return nlohmann::json(nullptr);
}

Result<nlohmann::ordered_json> set_copilot(const Args& args) {
    auto on = ZUB_TRY(args.required<bool>("on"));
    copilot::copilot_ligar(args.app(), on);
    // The snapshot is taken after the switch and reports the copilot's actual state, which is not
    // assumed to equal `on`.
    return copilot::copilot_state_to_json(copilot::copilot_snapshot(args.app()));
}

Result<nlohmann::ordered_json> copilot_state(const Args& args) {
    return copilot::copilot_state_to_json(copilot::copilot_snapshot(args.app()));
}

}  // namespace zub::commands
