/*
 * Drives one chat turn as a coroutine: preparation on the blocking pool, then the streamed
 * request, then storing the answer back on the pool. Each stage starts only after the one before
 * it succeeded. What preparation returns feeds both later stages: its body goes to the request and
 * its sources are stored beside the answer.
 */
#include "chat/turno.hpp"

#include <optional>
#include <utility>

#include "agents/ai_client.hpp"
#include "agents/answer_relay.hpp"
#include "chat/preparo.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/unicode.hpp"
#include "storage/store.hpp"

namespace zub::chat {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::chat";

std::unexpected<AiError> refused(std::string code) {
    return std::unexpected(AiError::refused(std::move(code)));
}
std::unexpected<AiError> storage(StorageError e) {
    return std::unexpected(AiError::storage(e));
}

std::expected<ChatMessage, AiError> store_answer(App& app, const std::string& chat_id, const std::string& answer,
                                                 const std::vector<ChatSource>& sources) {
    auto store = app.state<Store>();
    // With no store registered this reports a query error, so the caller handles it like any other
    // storage failure.
    if (!store) return storage(StorageError::query);
    auto stored = append_chat_message(*store, chat_id, "assistant", answer, {}, {}, sources);
    if (!stored) return storage(stored.error());
    return *stored;
}

}  // namespace

asio::awaitable<std::expected<ChatMessage, AiError>> turno_do_chat(App& app, std::string chat_id, std::string text,
                                                                   std::vector<ImagemNova> images,
                                                                   std::vector<DocumentoNovo> documents,
                                                                   std::vector<std::string> scopes) {
    auto& pool = app.blocking();
    // The lambda may capture by reference because the parameters live in the coroutine's frame,
    // which stays suspended here until the pool's work has finished.
    auto prepared = co_await async::on_pool(pool, [&app, &chat_id, &text, &images, &documents, &scopes] {
        return preparar_turno(app, chat_id, text, images, documents, scopes);
    });
    if (!prepared) co_return std::unexpected(prepared.error());
    // Sent before the request goes out, so the interface hears of the prepared turn even when the
    // stream fails later.
    avisar_chats_mudaram(app);

    auto stream = co_await agents::stream_ai_route_parts(app, std::string(kChatRoute), std::move(prepared->body));
    if (!stream) co_return std::unexpected(stream.error());
    // Named before the co_await: a braced temporary in the operand is destroyed twice (on_pool).
    const agents::AnswerRelay relay{
        .on_phase = [&](const std::string& phase) { emit_event(app, kChatPhase, chat_phase_payload(chat_id, phase)); },
        .on_delta = [&](const std::string& text) { emit_event(app, kChatDelta, chat_delta_payload(chat_id, text)); },
        .on_error =
            [](const std::string& code) {
                log::warn(kTarget, "o agente do Chat reportou erro ao responder", {{"code", code}});
            }};
    // The callbacks refer to `app` and `chat_id` in this frame, so `relay` and both of these must
    // outlive the await.
    auto relayed = co_await agents::relay_answer(*stream, relay);
    if (!relayed) co_return std::unexpected(relayed.error());
    const std::string& answer = relayed->text;
    const std::optional<std::string>& error_code = relayed->error_code;
    // An error code wins over any text: an answer that had already streamed some deltas is still
    // refused and not stored.
    if (error_code) co_return refused(*error_code);
    if (is_blank(answer)) {
        log::warn(kTarget, "o agente do Chat terminou sem responder nada",
                  {{"bytes", std::to_string(stream->bytes)},
                   {"deltas", std::to_string(stream->deltas())},
                   {"done", std::to_string(stream->done())}});
        // Tells an unreadable stream from an empty one: 512 bytes with 0 recognised gives
        // "ai_bad_stream", while 0 bytes, or recognised items without text, gives
        // "ai_empty_answer".
        const bool nothing_decoded = stream->bytes > 0 && stream->reconhecidos() == 0;
        co_return refused(nothing_decoded ? "ai_bad_stream" : "ai_empty_answer");
    }
    const auto& sources = prepared->sources;
    auto stored = co_await async::on_pool(
        pool, [&app, &chat_id, &answer, &sources] { return store_answer(app, chat_id, answer, sources); });
    if (!stored) co_return std::unexpected(stored.error());
    // Sent only after the storing succeeded, so the payload is the stored record and not the raw
    // streamed text.
    emit_event(app, kChatDone, to_json(*stored));
    avisar_chats_mudaram(app);
    co_return *stored;
}

}  // namespace zub::chat
