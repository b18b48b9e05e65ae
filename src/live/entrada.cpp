/*
 * Joins a meeting's shared live room and counts who on this machine uses it. The join reads the
 * meeting on the blocking pool, posts it, stores the room id it got and answers a `SalaAoVivo`.
 * `entrar_no_socket_da_sala` then registers a user in `Salas`, and the first one starts the
 * check-in task. Releasing the returned handle lowers the count; when nobody is left, a delayed
 * close removes the entry and so ends the task. `geracao` changes with each registration and
 * release, so a close planned earlier cannot take a room that is in use again.
 */
#include "live/entrada.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/exit_holds.hpp"
#include "falantes/promover_convidados.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "live/checkin.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub::live {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "zub_desktop_lib::live";

// The hooks' slot in the app, behind its own mutex, made on first use by whichever of
// `attach_room_hooks` and `room_hooks` comes first.
struct Ganchos {
    std::mutex mutex;
    RoomHooks ganchos;
};

// Falls back to lowering byte by byte when the Unicode folding gives no answer. The `unsigned
// char` parameter matters there: `std::tolower` is undefined for negative values.
std::string lower(std::string_view text) {
    if (auto folded = to_lower_unicode(text)) return *folded;
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// What the join reads of the local database, built on the blocking pool.
struct Leitura {
    // False when the meeting is missing or could not be read; the join then stops before any
    // request.
    bool found = false;
    EntrarRequest request;
};

// Builds the join request from the store; it blocks, so it runs on the pool through `read_job`. A
// room id, key or list of people that cannot be read is left out, and the join still goes ahead.
Leitura read_join(Store& store, const std::string& meeting_id, bool com_audio) {
    Leitura out;
    auto meeting = meeting_by_id(store, meeting_id);
    if (!meeting || !*meeting) return out;
    const Meeting& m = **meeting;
    out.found = true;
    auto& r = out.request;
    if (auto room = live_meeting_id_of(store, meeting_id); room) r.liveMeetingId = *room;
    std::set<std::string> seen;
    // The meeting's own attendees go in first, so for an address found in both lists their name is
    // the one kept.
    for (const auto& a : m.attendees) somar_presente(seen, r.attendees, a.email, a.name);
    if (auto people = falantes::promover_convidados(store, meeting_id)) {
        for (const auto& entry : *people) {
            if (entry.present) somar_presente(seen, r.attendees, entry.person.email, entry.person.name);
        }
    }
    if (auto key = meeting_key_of(store, meeting_id); key) r.meetingKey = *key;
    r.calendarEventId = m.calendarEventId;
    r.title = m.title;
    r.projectId = m.projectId;
    r.meetingTypeId = m.meetingTypeId;
    r.groupId = m.groupId;
    r.com_audio = com_audio;
    return out;
}

// The job carries its own copies and a share of the store, because it runs on another thread.
std::function<Leitura()> read_job(std::shared_ptr<Store> store, std::string meeting_id, bool com_audio) {
    return [store = std::move(store), meeting_id = std::move(meeting_id), com_audio] {
        return read_join(*store, meeting_id, com_audio);
    };
}

// A failed write is ignored: the join has already succeeded and goes on.
std::function<void()> store_room_job(std::shared_ptr<Store> store, std::string meeting_id, std::string room) {
    return [store = std::move(store), meeting_id = std::move(meeting_id), room = std::move(room)] {
        (void)set_live_meeting_id(*store, meeting_id, room);
    };
}

// The connect limit is cut down to the join's total, so connecting alone cannot outlast it.
http::ClientOptions join_options(App& app) {
    auto options = backend::route_options(app, backend::RouteKind::small);
    options.total_timeout = app.settings().live_join_timeout;
    options.connect_timeout = std::min(options.connect_timeout, app.settings().live_join_timeout);
    return options;
}

void log_unavailable(bool com_audio, long status) {
    std::string message = "sala indisponível — ";
    message += com_audio ? "gravando sozinho" : "a nota fica só nesta máquina";
    log::info(kTarget, message, {{"status", std::to_string(status)}});
}

void log_joined(const std::string& room, bool com_audio) {
    log::info(kTarget, "entrou na reunião compartilhada",
              {{"sala", room}, {"modo", com_audio ? "gravando" : "só a nota"}});
}

void log_link_later(const std::string& error) {
    log::debug(kTarget, "o elo com a sala sobe na próxima rodada", {{"error", error}});
}

void log_one_more(const std::string& room, Papel papel) {
    log::debug(kTarget, "mais um interessado nesta sala", {{"sala", room}, {"papel", std::string(papel_name(papel))}});
}

void mark_com_audio(App& app, const std::string& meeting_id, const std::string& room) {
    auto com_audio = app.state<ComAudio>();
    if (!com_audio) return;
    auto guard = com_audio->rooms.lock();
    if (guard.poisoned()) return;
    (*guard)[meeting_id] = room;
}

// `hook` is a copy kept in this coroutine's frame, since the callable must live until its own
// coroutine ends. An outcome is an error text, and it is only logged.
asio::awaitable<void> religar_sala(App& app, std::string meeting_id) {
    auto hook = room_hooks(app).religar;
    if (!hook) co_return;
    auto outcome = co_await hook(app, std::move(meeting_id));
    if (outcome) log_link_later(*outcome);
}

}  // namespace

std::string_view papel_name(Papel papel) {
    return papel == Papel::Gravacao ? "Gravacao" : "Nota";
}

// Both texts are required. The reader gathers problems along the way and `finish` turns them into
// the error, so the fields mean nothing until it succeeds.
std::expected<Audio, std::string> Audio::from_json(const json& value) {
    auto r = zub::json::RecordReader::object(value, "Audio");
    Audio out;
    out.url = r.required<std::string>("url");
    out.token = r.required<std::string>("token");
    return r.finish(std::move(out));
}

// Adds a person once per address, compared trimmed and in lower case: " ANA " and then "ana" give
// one entry, "ana", with the first name given. People without an address, or with a blank one, are
// skipped.
void somar_presente(std::set<std::string>& seen, std::vector<Presente>& list, const std::optional<std::string>& email,
                    const std::optional<std::string>& name) {
    if (!email) return;
    auto address = lower(trim_white_space(*email));
    if (address.empty()) return;
    if (!seen.insert(address).second) return;
    list.push_back(Presente{std::move(address), name});
}

// Fields without a value are left out, not sent as null; `title` and `attendees` are sent even
// when empty. Here `canCaptureSystem` follows the recording, unlike in a check-in, where it is
// true throughout.
ordered_json to_json(const EntrarRequest& request) {
    ordered_json out = ordered_json::object();
    if (request.liveMeetingId) out["liveMeetingId"] = *request.liveMeetingId;
    if (request.calendarEventId) out["calendarEventId"] = *request.calendarEventId;
    if (request.meetingKey) out["meetingKey"] = *request.meetingKey;
    out["title"] = request.title;
    if (request.projectId) out["projectId"] = *request.projectId;
    if (request.meetingTypeId) out["meetingTypeId"] = *request.meetingTypeId;
    if (request.groupId) out["groupId"] = *request.groupId;
    auto attendees = ordered_json::array();
    for (const auto& p : request.attendees) attendees.push_back(zub::to_json(p));
    out["attendees"] = std::move(attendees);
    out["canCaptureSystem"] = request.com_audio;
    out["sendsAudio"] = request.com_audio;
    return out;
}

// Only the room id is required here. A missing `audio` still reads well, and it is the join that
// turns such an answer down.
std::optional<EntrarResponse> read_join_response(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) return std::nullopt;
    auto r = zub::json::RecordReader::object(*parsed, "EntrarResponse");
    EntrarResponse out;
    out.liveMeetingId = r.required<std::string>("liveMeetingId");
    out.heartbeatMs = r.optional<std::uint64_t>("heartbeatMs");
    out.audio = r.optional<Audio>("audio");
    auto done = r.finish(std::move(out));
    if (!done) return std::nullopt;
    return std::move(*done);
}

// No value gives `kPontoPadrao`. Otherwise the value is raised to the floor first and capped
// after: 0 becomes `kPontoMinimo`, and 100'000'000 becomes 86'400'000 ms. The cap also makes the
// cast to a signed count lossless.
std::chrono::nanoseconds heartbeat_of(std::optional<std::uint64_t> heartbeat_ms) {
    if (!heartbeat_ms) return kPontoPadrao;
    auto floor = static_cast<std::uint64_t>(kPontoMinimo.count());
    // Capped at a day: a huge value must not overflow the duration.
    auto ms = std::min<std::uint64_t>(std::max(*heartbeat_ms, floor), 86'400'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Answers none for every way the join can fail, so callers learn that there is no room but not
// why; the log tells more. Nothing is stored or marked before the answer has been read and found
// to carry `audio`.
asio::awaitable<std::optional<SalaAoVivo>> entrar_na_sala_ao_vivo(App& app, std::string meeting_id, bool com_audio) {
    auto entrando = app.state<Entrando>();
    auto store = app.state<Store>();
    if (!entrando || !store) co_return std::nullopt;
    // Held until the coroutine returns, so joins run one at a time: a second join for the same
    // meeting reads the room id the first one stored and sends it along.
    auto held = co_await entrando->mutex.lock();

    // The database is read on the blocking pool, so the coroutine's own thread is not held up.
    auto leitura = co_await async::on_pool(app.blocking(), read_job(store, meeting_id, com_audio));
    if (!leitura.found) co_return std::nullopt;

    auto body = to_json(leitura.request);
    auto url = backend::route_url(app, "/live/meetings");
    auto answer =
        co_await backend::call(app, http::Method::post, std::move(url), backend::Body(body), join_options(app));
    if (!answer) {
        // Logged only when the backend answered with a status worth showing; being offline or
        // without a token passes quietly.
        const auto failure = answer.error().failure;
        if (failure != backend::Failure::network && failure != backend::Failure::no_token &&
            failure != backend::Failure::unreadable) {
            log_unavailable(com_audio, answer.error().status);
        }
        co_return std::nullopt;
    }
    auto response = read_join_response(answer->body);
    if (!response || !response->audio) co_return std::nullopt;

    // Awaited while the join lock is still held; storing it later would let the next join read the
    // old id.
    co_await async::on_pool(app.blocking(), store_room_job(store, meeting_id, response->liveMeetingId));
    // Detached, so a slow hook does not delay the room's answer.
    async::spawn_detached(app.runtime(), religar_sala(app, meeting_id));
    if (com_audio) mark_com_audio(app, meeting_id, response->liveMeetingId);
    log_joined(response->liveMeetingId, com_audio);

    SalaAoVivo sala;
    // Moved only now, because the steps above still read the id from `response`.
    sala.liveMeetingId = std::move(response->liveMeetingId);
    sala.audio = std::move(*response->audio);
    sala.heartbeat = heartbeat_of(response->heartbeatMs);
    co_return sala;
}

// ---- room users ----

InteresseNaSala::InteresseNaSala(App& app, std::string live_meeting_id, Papel papel)
    : app_(&app), live_meeting_id_(std::move(live_meeting_id)), papel_(papel) {}

// The source loses its `app_`, so just one of the two handles gives the interest back.
InteresseNaSala::InteresseNaSala(InteresseNaSala&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)),
      live_meeting_id_(std::move(other.live_meeting_id_)),
      papel_(other.papel_) {}

// The interest held so far is released before the new one is taken over. Without the self check,
// moving a handle onto itself would release its room and lose it.
InteresseNaSala& InteresseNaSala::operator=(InteresseNaSala&& other) noexcept {
    if (this != &other) {
        release();
        app_ = std::exchange(other.app_, nullptr);
        live_meeting_id_ = std::move(other.live_meeting_id_);
        papel_ = other.papel_;
    }
    return *this;
}

InteresseNaSala::~InteresseNaSala() {
    release();
}

// `app_` is cleared before the call, so a second release, or the destructor after one, does
// nothing.
void InteresseNaSala::release() {
    if (app_ == nullptr) return;
    App* app = std::exchange(app_, nullptr);
    sair_do_socket_da_sala(*app, live_meeting_id_, papel_);
}

// Registers one user of the room and answers the handle that stands for it; dropping the handle at
// once undoes the registration. Without `Salas` nothing is counted, and the handle's release finds
// nothing to undo.
InteresseNaSala entrar_no_socket_da_sala(App& app, SalaAoVivo sala, Papel papel, std::string meeting_id) {
    auto salas = app.state<Salas>();
    InteresseNaSala handle(app, sala.liveMeetingId, papel);
    if (!salas) return handle;
    bool was_active = false;
    std::shared_ptr<async::Notify> aviso;
    {
        auto guard = salas->rooms.lock();
        auto& entry = (*guard)[sala.liveMeetingId];
        entry.usuarios[static_cast<std::size_t>(papel)] += 1;
        entry.geracao += 1;
        // Read and set under one lock, so of two users arriving together just one sees false and
        // starts the task.
        was_active = entry.ativa;
        entry.ativa = true;
        aviso = entry.aviso;
    }
    if (was_active) {
        log_one_more(sala.liveMeetingId, papel);
        // Wakes the running task so its next check-in carries the new flags. It keeps the room
        // data and meeting it was started with.
        aviso->notify_one();
        return handle;
    }
    async::Cancel stop;
    {
        auto guard = salas->rooms.lock();
        auto& entry = (*guard)[sala.liveMeetingId];
        // Releasing an older handle ends a check-in task that still held it.
        entry.parar.emplace(stop);
    }
    // The task gets a copy of the same `stop` that the entry's handle holds, which is how dropping
    // that handle reaches it.
    async::spawn_detached(
        app.runtime(), bater_ponto(app, std::move(sala), std::move(meeting_id), stop, std::move(aviso), ExitHold(app)));
    return handle;
}

// Lowers the count for one role, then chooses. With a recording left nothing more happens; with
// only notes left the room stays open; with nobody left a close is planned.
void sair_do_socket_da_sala(App& app, const std::string& live_meeting_id, Papel papel) {
    auto salas = app.state<Salas>();
    if (!salas) return;
    std::optional<std::uint64_t> close_at;
    {
        auto guard = salas->rooms.lock();
        auto it = guard->find(live_meeting_id);
        if (it == guard->end()) return;
        auto& entry = it->second;
        auto& count = entry.usuarios[static_cast<std::size_t>(papel)];
        // Taken before the count drops. With one recording and one note, the recording's leave
        // gives 0 and 1 and wakes the task, so the backend soon hears `sendsAudio` false; with two
        // recordings it stays silent.
        const bool recording_gone = papel == Papel::Gravacao && count == 1;
        // Keeps an extra leave from taking the count below zero.
        if (count > 0) count -= 1;
        entry.geracao += 1;
        const auto gravacao = entry.usuarios[static_cast<std::size_t>(Papel::Gravacao)];
        const auto nota = entry.usuarios[static_cast<std::size_t>(Papel::Nota)];
        if (gravacao > 0) return;
        if (nota > 0) {
            if (recording_gone) entry.aviso->notify_one();
            return;
        }
        // The close is tied to this number. If the leave made it 6 and a new user makes it 7, the
        // close for 6 finds 7 and leaves the room alone.
        close_at = entry.geracao;
    }
    async::spawn_detached(app.runtime(), fechar_socket_ocioso(app, live_meeting_id, *close_at));
}

// Both ends of the sleep, time up or the app's exit, lead to the same check, so its result is
// ignored.
asio::awaitable<void> fechar_socket_ocioso(App& app, std::string live_meeting_id, std::uint64_t geracao) {
    // Kept for a while (a note may take the room back), unless the app is exiting.
    (void)co_await async::sleep_for(app.clock(), kOciosoAteFechar, exit_begun(app));
    auto salas = app.state<Salas>();
    if (!salas) co_return;
    std::optional<CheckinStop> stop;
    {
        auto guard = salas->rooms.lock();
        stop = room_entry_if_owned(*guard, live_meeting_id, geracao);
    }
    stop.reset();  // outside the lock: the check-in task leaves the room
}

// Call with the rooms' lock held. It takes the entry out only if nobody registered or left since
// the close was planned and both roles are at zero; otherwise the map stays untouched.
std::optional<CheckinStop> room_entry_if_owned(std::map<std::string, Sala>& rooms, const std::string& live_meeting_id,
                                               std::uint64_t geracao) {
    auto it = rooms.find(live_meeting_id);
    if (it == rooms.end()) return std::nullopt;
    const auto& entry = it->second;
    if (entry.geracao != geracao || entry.usuarios[0] != 0 || entry.usuarios[1] != 0) return std::nullopt;
    // Taken out before the erase, which would otherwise destroy the handle while the caller holds
    // the lock.
    std::optional<CheckinStop> stop = std::move(it->second.parar);
    rooms.erase(it);
    return stop;
}

// Call with the rooms' lock held. An entry that still has users stays, inactive, so their handles
// can count down later and a new user can start a fresh task; one without users goes at once.
void release_room_interest(std::map<std::string, Sala>& rooms, const std::string& live_meeting_id) {
    auto it = rooms.find(live_meeting_id);
    if (it == rooms.end()) return;
    it->second.ativa = false;
    it->second.parar.reset();
    if (it->second.usuarios[0] == 0 && it->second.usuarios[1] == 0) rooms.erase(it);
}

// Removes the meeting's audio entry; a meeting that has none is left as it is.
void esquecer_audio_da_reuniao(App& app, std::string_view meeting_id) {
    auto com_audio = app.state<ComAudio>();
    if (!com_audio) return;
    auto guard = com_audio->rooms.lock();
    if (guard.poisoned()) return;
    guard->erase(std::string(meeting_id));
}

// Replaces the whole set: a hook left empty in the new one is gone, not kept from before.
void attach_room_hooks(App& app, RoomHooks ganchos) {
    auto& slot = app.ensure<Ganchos>();
    std::lock_guard lock(slot.mutex);
    slot.ganchos = std::move(ganchos);
}

// Answers a copy, so a hook runs without the mutex and may itself come back here without a
// deadlock.
RoomHooks room_hooks(App& app) {
    auto& slot = app.ensure<Ganchos>();
    std::lock_guard lock(slot.mutex);
    return slot.ganchos;
}

}  // namespace zub::live
