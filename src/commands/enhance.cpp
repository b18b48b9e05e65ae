/*
 * Builds the AI input from the store, streams the answer, pushes the finished text to the
 * meeting's live room if it has one, stores it and then emits the done event. Store reads and
 * writes run as jobs on the blocking pool, and each step is awaited before the next begins. A
 * failure before the push ends the run with nothing stored, while a failed push only changes the
 * version the notes are stored with.
 */
#include "commands/enhance.hpp"

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context/events.hpp"
#include "enhance/contexto.hpp"
#include "enhance/melhoria.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/enhanced_notes.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::enhance";

template <class T>
using AiOutcome = std::expected<T, AiError>;

// Jobs made outside the coroutine (GCC 12 mishandles lambdas that capture a coroutine's locals).
std::function<AiOutcome<enhance::EnhanceInput>()> input_job(std::shared_ptr<Store> store, std::string id) {
    // The job holds its own store pointer and id, so the pool thread reads nothing from the
    // coroutine's frame.
    return [store = std::move(store), id = std::move(id)] { return enhance::entrada_da_melhoria(*store, id); };
}

// Log lines are written outside the coroutines: their field lists are braced lists.
void log_not_in_room(const std::string& error, const std::string& room) {
    // The notes also travel with the meeting's next upload.
    log::warn(enhance::kEnhanceTarget, "a melhorada nova não chegou à sala; sobe com a cópia",
              {{"err", error}, {"sala", room}});
}
void log_failed(const AiError& error) {
    log::warn(kTarget, "melhoria das notas falhou", {{"error", error.log_text()}});
}

asio::awaitable<AiOutcome<void>> enhance(App& app, std::shared_ptr<Store> store, std::string meeting_id) {
    auto input = co_await async::on_pool(app.blocking(), input_job(store, meeting_id));
    if (!input) co_return std::unexpected(std::move(input.error()));
    // Tested before the request, so empty input costs no AI call.
    if (enhance::nothing_to_enhance(*input)) co_return std::unexpected(AiError::refused("enhance_empty"));

    auto stream = co_await agents::stream_meeting_ai(app, std::string(enhance::kEnhanceRoute), meeting_id,
                                                     enhance::enhance_request_body(*input));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto text = co_await enhance::ler_melhoria(app, meeting_id, *stream);
    if (!text) co_return std::unexpected(std::move(text.error()));

    // This machine's time is the fallback version. A negative clock reading, such as -5, becomes
    // 0; a successful push replaces the value with the one the room returned.
    std::int64_t version = std::max<std::int64_t>(0, app.clock().system_now_ms());
    if (auto room = co_await async::on_pool(app.blocking(), sync::live_room_job(store, meeting_id))) {
        auto pushed = co_await sync::enviar_melhorada_a_sala(app, *room, *text, std::nullopt, sync::BaseKey::left_out);
        if (pushed) {
            version = *pushed;
        } else {
            log_not_in_room(pushed.error().log_text(), *room);
        }
    }
    // A failure here comes after the push, so the room may already have text that this machine did
    // not keep.
    auto stored =
        co_await async::on_pool(app.blocking(), sync::store_enhanced_notes_job(store, meeting_id, *text, version));
    if (!stored) co_return std::unexpected(AiError::storage(stored.error()));
    // Emitted after the write, so a listener that rereads the meeting finds the new notes.
    emit_event(app, enhance::kEnhanceDone, json(enhance::enhance_done_payload(meeting_id, *text)));
    co_return AiOutcome<void>();
}

}  // namespace

asio::awaitable<Result<json>> enhance_notes(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto done = co_await enhance(args.app(), store, meeting_id);
    if (!done) {
        log_failed(done.error());
        co_return fail(codigo_do_erro_de_ia(done.error()));
    }
    co_return nullptr;
}

}  // namespace zub::commands
