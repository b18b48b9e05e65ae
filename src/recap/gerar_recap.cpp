/*
 * Produces one meeting's recap through a chain of steps that stops at the first one that settles
 * the answer: a stored recap, the age limit, a recap arriving through the live room, or a new one
 * written by the AI route. Each storage step is a job run on the blocking pool while the coroutine
 * waits. A new recap is built from the streamed answer, saved, and then offered to the open room.
 * "Nothing to recap" is an empty optional, kept apart from a failure.
 */
#include "recap/gerar_recap.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "agents/ai_client.hpp"
#include "agents/answer_text.hpp"
#include "context/app.hpp"
#include "context/open_room.hpp"
#include "enhance/contexto.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"

namespace zub::recap {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

template <class T>
using AiOutcome = std::expected<T, AiError>;

// A clock set before 1970 gives 0, so a recap's creation time is not negative.
std::int64_t now_ms(App& app) {
    return std::max<std::int64_t>(0, app.clock().system_now_ms());
}

// Jobs made outside the coroutine (GCC 12 mishandles lambdas that capture a coroutine's locals).
std::function<StorageResult<std::optional<Meeting>>()> meeting_job(std::shared_ptr<Store> store, std::string id) {
    // The job owns what it uses: the shared pointer keeps the Store alive while it runs on the
    // pool, and the id is its own copy.
    return [store = std::move(store), id = std::move(id)] { return meeting_by_id(*store, id); };
}
std::function<StorageResult<std::optional<Recap>>()> stored_job(std::shared_ptr<Store> store, Meeting meeting) {
    return [store = std::move(store), meeting = std::move(meeting)] { return recap_guardado(*store, meeting); };
}
// The source and its context text, read together.
struct Material {
    FonteDoRecap source;
    std::string context;
};
std::function<StorageResult<std::optional<Material>>()> material_job(std::shared_ptr<Store> store, Meeting meeting) {
    // Three outcomes: a storage error, an empty optional when there is no earlier meeting worth
    // recapping, or the source with its context.
    return [store = std::move(store), meeting = std::move(meeting)]() -> StorageResult<std::optional<Material>> {
        auto source = fonte_do_recap(*store, meeting);
        if (!source) return std::unexpected(source.error());
        if (!*source) return std::optional<Material>{};
        // The context belongs to the earlier meeting, not to the one being recapped. It is read
        // before the next line moves the source, and the id with it, away.
        auto context = enhance::contexto_da_reuniao(*store, (*source)->meeting.id);
        return std::optional<Material>(Material{std::move(**source), std::move(context)});
    };
}
std::function<StorageResult<void>()> save_job(std::shared_ptr<Store> store, Recap recap) {
    return [store = std::move(store), recap = std::move(recap)] { return save_recap(*store, recap); };
}

// The answer's text: deltas appended until a done event (whose text, when any, replaces them);
// "ai_bad_stream" past the answer cap.
asio::awaitable<AiOutcome<std::string>> read_answer(agents::AiStream& stream) {
    // With deltas "ab" and "cd", a done event without text answers "abcd", while one carrying
    // "abX" answers "abX". Events of other kinds are skipped.
    std::string text;
    for (;;) {
        auto next = co_await agents::read_ai_stream(stream);
        if (!next) co_return std::unexpected(std::move(next.error()));
        // A stream that ends without a done event is not a failure here: the text gathered so far
        // is the answer.
        if (!*next) co_return text;
        if (const auto* delta = std::get_if<agents::AiDelta>(&**next)) {
            if (!agents::add_to_answer(text, delta->text))
                co_return std::unexpected(agents::answer_too_long(text.size()));
        }
        if (const auto* done = std::get_if<agents::AiDone>(&**next)) {
            // The final text did not pass through `add_to_answer`, so its size is checked on its
            // own before it replaces the deltas.
            if (!agents::fits_answer(done->text)) co_return std::unexpected(agents::answer_too_long(done->text.size()));
            if (!done->text.empty()) text = done->text;
            co_return text;
        }
        // An error event discards whatever text had already arrived and passes the server's code
        // on.
        if (const auto* error = std::get_if<agents::AiErrorEvent>(&**next)) {
            co_return std::unexpected(AiError::refused(error->code));
        }
    }
}

AiError storage_failure(StorageError e) {
    return AiError::storage(e);
}

// Written outside the coroutine: its field list is a braced list. The whole answer is meeting
// text and may be megabytes: only its beginning is logged.
void log_unreadable(const std::string& meeting_id, const std::string& answer) {
    log::warn(kRecapTarget, "recap veio num formato ilegível", {{"reuniao", meeting_id}, {"bruto", excerpt(answer)}});
}

}  // namespace

// Copies from `source` instead of moving, because the caller still needs the source meeting's id
// once the answer is in.
json recap_request_body(const FonteDoRecap& source, std::string context) {
    json body = json::object();
    body["title"] = source.meeting.title;
    body["when"] = dia_da_reuniao(source.meeting.startedAtMs);
    body["notes"] = source.notes;
    body["transcript"] = source.transcript;
    body["context"] = std::move(context);
    return body;
}

// "data" holds the recap as a JSON string, not as a nested object, so the receiver parses it a
// second time.
json recap_room_message(const Recap& recap) {
    return json{{"type", "recap"}, {"data", serialize_recap(recap)}};
}

asio::awaitable<AiOutcome<std::optional<Recap>>> gerar_recap(App& app, std::string meeting_id) {
    auto store = app.state<Store>();
    if (!store) co_return std::unexpected(storage_failure(StorageError::query));

    auto meeting = co_await async::on_pool(app.blocking(), meeting_job(store, meeting_id));
    if (!meeting) co_return std::unexpected(storage_failure(meeting.error()));
    // An unknown meeting is an empty answer, not an error.
    if (!*meeting) co_return std::optional<Recap>{};

    auto stored = co_await async::on_pool(app.blocking(), stored_job(store, **meeting));
    if (!stored) co_return std::unexpected(storage_failure(stored.error()));
    // Checked before the age limit, which is why a fitting stored recap is answered however old
    // the meeting is.
    if (*stored) co_return std::move(*stored);

    // Exactly seven days still goes on, and so does a meeting that starts in the future.
    if (now_ms(app) - (*meeting)->startedAtMs > kNewRecapWindowMs) co_return std::optional<Recap>{};

    // Another participant's recap reaches this machine through the room and is stored by the
    // live transcription: give it a moment before writing one of our own.
    if (live_room_sender(app)) {
        // Waits the full time and then reads storage once; a recap that arrives early does not
        // shorten the wait.
        co_await async::sleep_for(app.clock(), kRoomRecapWait);
        auto arrived = co_await async::on_pool(app.blocking(), stored_job(store, **meeting));
        if (!arrived) co_return std::unexpected(storage_failure(arrived.error()));
        if (*arrived) co_return std::move(*arrived);
    }

    // The meeting is copied into the job, since it is needed again to build the recap.
    auto material = co_await async::on_pool(app.blocking(), material_job(store, **meeting));
    if (!material) co_return std::unexpected(storage_failure(material.error()));
    if (!*material) co_return std::optional<Recap>{};

    auto stream = co_await agents::stream_meeting_ai(app, std::string(kRecapRoute), meeting_id,
                                                     recap_request_body((*material)->source, (*material)->context));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // The stream is read to its end before any parsing, as the JSON can only be judged whole.
    auto answer = co_await read_answer(*stream);
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    auto escrito = json_do_recap(*answer);
    if (!escrito) {
        // An answer that cannot be read stores nothing, so a later call can ask the AI route
        // again.
        log_unreadable(meeting_id, *answer);
        co_return std::unexpected(AiError::refused("ai_bad_stream"));
    }
    // Two different meetings meet here: the recap belongs to the one asked for, and its source id
    // names the earlier one it was written from.
    Recap recap = recap_from_text(*escrito, **meeting, (*material)->source.meeting.id, now_ms(app));
    // Saved before it is sent, so the room is not given a recap that failed to be stored. The job
    // takes a copy, leaving `recap` for the message and the return value.
    auto saved = co_await async::on_pool(app.blocking(), save_job(store, recap));
    if (!saved) co_return std::unexpected(storage_failure(saved.error()));
    (void)send_to_open_room(app, meeting_id, recap_room_message(recap));
    co_return std::optional<Recap>(std::move(recap));
}

}  // namespace zub::recap
