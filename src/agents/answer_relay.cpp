/*
 * Folds a stream's events into one answer, handing phases, deltas and error codes to the caller's
 * callbacks as they come. A failed read or an overlong text ends the loop with an error, and the
 * partial answer is dropped.
 */
#include "agents/answer_relay.hpp"

#include <variant>

#include "agents/answer_text.hpp"

namespace zub::agents {

boost::asio::awaitable<AiResult<RelayedAnswer>> relay_answer(AiStream& stream, const AnswerRelay& relay) {
    RelayedAnswer answer;
    for (;;) {
        auto next = co_await read_ai_stream(stream);
        if (!next) co_return std::unexpected(next.error());
        if (!*next) co_return answer;
        const auto& event = **next;
        if (const auto* status = std::get_if<AiStatus>(&event)) {
            relay.on_phase(status->phase);
        } else if (const auto* delta = std::get_if<AiDelta>(&event)) {
            if (!add_to_answer(answer.text, delta->text))
                co_return std::unexpected(answer_too_long(answer.text.size()));
            relay.on_delta(delta->text);
        } else if (const auto* done = std::get_if<AiDone>(&event)) {
            if (!fits_answer(done->text)) co_return std::unexpected(answer_too_long(done->text.size()));
            // A done text replaces the joined deltas instead of following them: "ab", "c", then
            // done "abc" gives "abc". An empty one keeps the deltas. Reading still goes on until
            // the stream ends.
            if (!done->text.empty()) answer.text = done->text;
        } else if (const auto* error = std::get_if<AiErrorEvent>(&event)) {
            relay.on_error(error->code);
            answer.error_code = error->code;
        }
    }
}

}  // namespace zub::agents
