/*
 * Exposes the call detector's current call and its pending question to the interface, and passes
 * the user's answer back.
 */
#include "commands/call.hpp"

#include "call/call_end.hpp"
#include "call/call_start.hpp"
#include "call/records.hpp"

namespace zub::commands {

Result<nlohmann::ordered_json> ongoing_call(const Args& args) {
    // The state itself is not used: this line only returns its error early when the lookup fails,
    // before the detector is queried.
    ZUB_TRY(args.state<CallsSoltas>());
    auto call = call::current_call(args.app());
    return call ? call::loose_call_to_json(*call) : nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> recording_question(const Args& args) {
    ZUB_TRY(args.state<FimDaCall>());
    auto pergunta = call::pending_question(args.app());
    return pergunta ? call::question_to_json(*pergunta) : nlohmann::ordered_json(nullptr);
}

Result<nlohmann::json> recording_question_answer(const Args& args) {
    ZUB_TRY(args.state<FimDaCall>());
    auto id = ZUB_TRY(args.required<std::uint64_t>("id"));
    auto keep = ZUB_TRY(args.required<bool>("keep"));
    // Nothing is reported back from this call, so the command answers null whether or not `id` was
    // still pending.
    call::answer_question(args.app(), id, keep);
    return nlohmann::json(nullptr);
}

}  // namespace zub::commands
