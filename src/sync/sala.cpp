/*
 * Reads live rooms, their transcripts, tips and the deleted sweep's answer from the backend, and
 * turns the JSON into typed records or an error text. After a room notice it also re-reads that
 * room: the scheduler marks the meeting in a map shared through the App, and a detached coroutine
 * looks up the room id in storage, fetches the state and hands it on to be followed. Storage and
 * follow-up work goes to the blocking pool, so the coroutine's own thread does not wait on it. The
 * map's mutex decides who runs: the one who inserts the entry spawns the coroutine, and the
 * coroutine erases it when it ends.
 */
#include "sync/sala.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "copilot/records.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/http/url.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/acompanhar_a_sala.hpp"
#include "sync/enhanced_notes.hpp"
#include "sync/server.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::sync";

// Reads the array under `key` with `read_one`, all or nothing: a single entry that cannot be read
// fails the whole list, so callers never act on a shortened one. For example, {"tips": {}} gives
// "invalid type for `tips`, expected a sequence", while an empty array gives an empty list.
template <class T, class F>
std::expected<std::vector<T>, std::string> list_of(const json& value, std::string_view key, F read_one) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!it->is_array()) return std::unexpected("invalid type for `" + std::string(key) + "`, expected a sequence");
    std::vector<T> out;
    out.reserve(it->size());
    for (const auto& item : *it) {
        auto one = read_one(item);
        if (!one) return std::unexpected("invalid entry in `" + std::string(key) + "`");
        out.push_back(std::move(*one));
    }
    return out;
}

// The id and the state fields sit side by side in the same object, so both readers get the same
// value, and the entry counts only when both succeed.
std::optional<SalaListada> read_listed(const json& value) {
    auto r = zub::json::RecordReader::object(value, "SalaListada");
    auto id = r.finish(r.required<std::string>("id"));
    auto estado = read_room_state(value);
    if (!id || !estado) return std::nullopt;
    return SalaListada{std::move(*id), std::move(*estado)};
}

std::optional<std::string> read_string(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// The job runs later on the pool, so it owns its id and state; the App is held by reference and
// must outlive it.
std::function<void()> follow_job(App& app, std::string meeting_id, EstadoDaSala estado) {
    return [&app, meeting_id = std::move(meeting_id), estado = std::move(estado)] {
        acompanhar_a_sala(app, meeting_id, estado);
    };
}

// The room re-reads of one App. A meeting present in `again` has a re-read running; its value
// says whether another notice came in since that re-read started.
struct RoomRereads {
    // Guards `again`, which is touched both by the threads that schedule re-reads and by the
    // coroutines that run them.
    std::mutex mutex;
    std::unordered_map<std::string, bool> again;
};

}  // namespace

std::string call_error_text(const backend::CallError& e) {
    switch (e.failure) {
        case backend::Failure::no_token:
            return e.token ? e.token->log_text() : std::string();
        case backend::Failure::network:
        case backend::Failure::unreadable:
            return e.detail;
        // The remaining failures are told by their HTTP status.
        default:
            return server_answered(e.status);
    }
}

std::expected<Apagadas, std::string> read_deleted(const json& value) {
    // Checked first so that a body that is no object gets the reader's own message; the key lookup
    // below would report it as a missing field.
    if (auto is_object = zub::json::RecordReader::object(value, "Apagadas").finish(true); !is_object)
        return std::unexpected(is_object.error());
    auto deleted = list_of<std::string>(value, "deleted", read_string);
    if (!deleted) return std::unexpected(deleted.error());
    Apagadas out;
    out.deleted = std::move(*deleted);
    // Only an absent "rooms" means none; a null or any other non-array value fails the whole
    // answer.
    if (auto it = value.find("rooms"); it != value.end()) {
        auto rooms = list_of<SalaListada>(value, "rooms", read_listed);
        if (!rooms) return std::unexpected(rooms.error());
        out.rooms = std::move(*rooms);
    }
    return out;
}

std::expected<std::vector<TrechoDaSala>, std::string> read_room_transcript(const json& value) {
    if (auto is_object = zub::json::RecordReader::object(value, "TranscricaoDaSala").finish(true); !is_object)
        return std::unexpected(is_object.error());
    return list_of<TrechoDaSala>(value, "segments", read_room_segment);
}

std::expected<std::vector<Tip>, std::string> read_tips(const json& value) {
    if (auto is_object = zub::json::RecordReader::object(value, "RespostaDasDicas").finish(true); !is_object)
        return std::unexpected(is_object.error());
    return list_of<Tip>(value, "tips", copilot::read_tip);
}

asio::awaitable<std::expected<json, std::string>> read_route(App& app, std::string path) {
    auto value = co_await backend::call_json(app, http::Method::get, backend::route_url(app, path));
    if (!value) co_return std::unexpected(call_error_text(value.error()));
    co_return std::move(*value);
}

asio::awaitable<std::expected<EstadoDaSala, std::string>> ler_sala(App& app, std::string room_id) {
    // An id that does not fit in one path segment ends here, before any request is made.
    auto path = backend::route_with_id("/live/meetings/", room_id);
    if (!path) co_return std::unexpected(std::string("id de sala inválido"));
    auto value = co_await read_route(app, std::move(*path));
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto estado = read_room_state(*value);
    if (!estado) co_return std::unexpected(std::string("a resposta da sala não é um EstadoDaSala"));
    co_return std::move(*estado);
}

asio::awaitable<void> reler_sala_depois_do_aviso(App& app, std::string meeting_id) {
    auto store = app.state<Store>();
    if (!store) co_return;
    // The storage read blocks, hence the pool. No room id means there is nothing to re-read, and
    // the task ends without a log line.
    auto room = co_await async::on_pool(app.blocking(), live_room_job(store, meeting_id));
    if (!room) co_return;
    auto estado = co_await ler_sala(app, std::move(*room));
    if (!estado) {
        log::info(kTarget, "não deu para reler a sala depois do aviso",
                  {{"error", estado.error()}, {"reuniao", meeting_id}});
        co_return;
    }
    co_await async::on_pool(app.blocking(), follow_job(app, meeting_id, std::move(*estado)));
}

namespace {

// Re-reads the room until no notice came in during the last read.
asio::awaitable<void> reread_while_asked(App& app, std::string meeting_id) {
    auto& rereads = app.ensure<RoomRereads>();
    for (;;) {
        try {
            co_await reler_sala_depois_do_aviso(app, meeting_id);
        } catch (...) {
            std::lock_guard lock(rereads.mutex);
            rereads.again.erase(meeting_id);  // later notices start afresh
            throw;
        }
        // The check and the erase share one lock, so a notice either sets the flag before the
        // check or finds no entry and spawns a new coroutine; none falls in between. The lock ends
        // with the iteration and is not held across the next co_await.
        std::lock_guard lock(rereads.mutex);
        auto it = rereads.again.find(meeting_id);
        if (it == rereads.again.end() || !it->second) {
            if (it != rereads.again.end()) rereads.again.erase(it);
            co_return;
        }
        // Clears the flag before reading again, so that it stands only for notices that come from
        // here on. Three notices during one read set it to true three times and cost one more
        // read, not three.
        it->second = false;
    }
}

}  // namespace

void agendar_releitura_da_sala(App& app, std::string_view meeting_id) {
    auto& rereads = app.ensure<RoomRereads>();
    {
        // The lock covers only the map and is released before the spawn. The entry is in place by
        // then, so a second caller arriving meanwhile sees it and does not spawn another
        // coroutine.
        std::lock_guard lock(rereads.mutex);
        auto [it, first] = rereads.again.try_emplace(std::string(meeting_id), false);
        if (!first) {
            it->second = true;  // joins the re-read that waits, or becomes it
            return;
        }
    }
    async::spawn_detached(app.runtime(), reread_while_asked(app, std::string(meeting_id)));
}

}  // namespace zub::sync
