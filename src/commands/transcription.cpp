/*
 * Starts, stops and reports the live transcription by forwarding to the transcription functions
 * and answering a state record. All three are coroutines, though only the start awaits something.
 */
#include "commands/transcription.hpp"

#include <optional>
#include <string>

#include "context/open_room.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/start.hpp"

namespace zub::commands {

boost::asio::awaitable<Result<nlohmann::ordered_json>> start_transcription(Args args) {
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto language = ZUB_CO_TRY(args.optional<std::string>("language"));
    auto started =
        co_await transcription::start_live_transcription(args.app(), std::move(meeting_id), std::move(language));
    if (!started) co_return fail(started.error());
    co_return std::move(*started);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> stop_transcription(Args args) {
    // The idle record below is built from an empty snapshot, not read back, so the answer does not
    // depend on the state after the end.
    transcription::end_live_transcription(args.app());
    co_return transcription_state_json(std::nullopt);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> transcription_state(Args args) {
    co_return transcription_state_json(live_snapshot(args.app()));
}

}  // namespace zub::commands
