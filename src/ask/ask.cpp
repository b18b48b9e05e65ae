/*
 * Carries one question from its stored row to a stored answer in a single coroutine. The question
 * is written first because its id bounds the history put in the request body, and the answer is
 * written only once the relay has ended without an error and with text in it. Database work runs
 * in closures on the blocking pool, while phases and deltas are emitted as the stream is read. A
 * failing stage returns its AiError at once, so a failure after the first step leaves the question
 * stored without an answer.
 */
#include "ask/ask.hpp"

#include <variant>

#include "agents/ai_client.hpp"
#include "agents/answer_relay.hpp"
#include "chat/records.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/unicode.hpp"
#include "meetings/records.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub::ask {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::ask";

// Builds the returned record from the new id and the same `at` that was written, without reading
// the row back. A missing Store is reported as a query error.
std::expected<MeetingMessage, AiError> store_message(App& app, const std::string& meeting_id, MessageRole role,
                                                     const std::string& text) {
    auto store = app.state<Store>();
    if (!store) return std::unexpected(AiError::storage(StorageError::query));
    auto at = app.clock().system_now_ms();
    auto id = insert_meeting_message(*store, meeting_id, role, text, at);
    if (!id) return std::unexpected(AiError::storage(id.error()));
    return MeetingMessage{*id, meeting_id, role, text, at};
}

}  // namespace

asio::awaitable<std::expected<MeetingMessage, AiError>> perguntar(App& app, std::string meeting_id,
                                                                  std::string question,
                                                                  std::map<std::string, std::string> lousas) {
    auto& pool = app.blocking();
    // The closures may capture by reference because the parameters live in this coroutine's frame,
    // which stays suspended until the pool job is done.
    auto asked = co_await async::on_pool(
        pool, [&app, &meeting_id, &question] { return store_message(app, meeting_id, MessageRole::user, question); });
    if (!asked) co_return std::unexpected(asked.error());
    const std::int64_t question_id = asked->id;
    auto body = co_await async::on_pool(pool, [&app, &meeting_id, &question, &lousas, question_id] {
        auto store = app.state<Store>();
        // The result type is spelled out because both returns of the lambda must deduce the same
        // type.
        if (!store) return StorageResult<nlohmann::json>(std::unexpected(StorageError::query));
        return corpo_da_pergunta(*store, meeting_id, question, lousas, question_id);
    });
    if (!body) co_return std::unexpected(AiError::storage(body.error()));

    auto stream = co_await agents::stream_meeting_ai(app, std::string(kAskRoute), meeting_id, std::move(*body));
    if (!stream) co_return std::unexpected(stream.error());
    // Named before the co_await: a braced temporary in the operand is destroyed twice (on_pool).
    const agents::AnswerRelay relay{
        .on_phase = [&](const std::string& phase) { emit_event(app, kAskPhase, ask_phase_payload(meeting_id, phase)); },
        .on_delta = [&](const std::string& text) { emit_event(app, kAskDelta, ask_delta_payload(meeting_id, text)); },
        .on_error =
            [](const std::string& code) {
                // Only logs: the code comes back in `error_code` below, where the failure event is
                // emitted.
                log::warn(kTarget, "o agente reportou erro ao responder", {{"code", code}});
            }};
    auto relayed = co_await agents::relay_answer(*stream, relay);
    if (!relayed) co_return std::unexpected(relayed.error());
    const std::string& answer = relayed->text;
    const std::optional<std::string>& error_code = relayed->error_code;
    // Text relayed before the error has already gone out as deltas, but it is not stored.
    if (error_code) {
        emit_event(app, kAskFailed, ask_failed_payload(meeting_id, *error_code));
        co_return std::unexpected(AiError::refused(*error_code));
    }
    if (is_blank(answer)) {
        log::warn(kTarget, "o agente terminou sem responder nada",
                  {{"bytes", std::to_string(stream->bytes)},
                   {"blocos", std::to_string(stream->blocos())},
                   {"reconhecidos", std::to_string(stream->reconhecidos())},
                   {"deltas", std::to_string(stream->deltas())},
                   {"done", std::to_string(stream->done())},
                   {"amostra", stream->amostra}});
        // Tells an unreadable stream from a silent one: 500 bytes with 0 recognised give
        // "ai_bad_stream", while 500 bytes with 3 recognised, or 0 bytes, give "ai_empty_answer".
        const bool nothing_recognised = stream->bytes > 0 && stream->reconhecidos() == 0;
        co_return std::unexpected(AiError::refused(nothing_recognised ? "ai_bad_stream" : "ai_empty_answer"));
    }
    auto stored = co_await async::on_pool(
        pool, [&app, &meeting_id, &answer] { return store_message(app, meeting_id, MessageRole::assistant, answer); });
    if (!stored) co_return std::unexpected(stored.error());
    // Emitted after the insert, so the payload carries the stored row's id. If the insert fails,
    // the caller gets an error although the text was already streamed.
    emit_event(app, kAskDone, write_meeting_message(*stored));
    co_return *stored;
}

}  // namespace zub::ask
