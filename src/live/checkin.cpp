/*
 * Keeps this machine's presence in one room alive on the backend. `bater_ponto` loops: it waits
 * for a heartbeat or a notify, reads the local flags afresh, posts them and acts on the answer. A
 * success may announce a new audio source, a refusal leads to a re-join or to the end of the task,
 * and other failures wait for the next round. The room's entry in `Salas` is shared with the code
 * that registers users, which starts this task and can cancel it; the task lets go of the entry
 * itself only when it gives up.
 */
#include "live/checkin.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/exit_holds.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub::live {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "zub_desktop_lib::live";

// The small-route options with `total` as the hard limit. The connect limit is lowered to fit: 10
// s to connect under a total of 5 s becomes 5 s, while 2 s stays.
http::ClientOptions bounded(App& app, std::chrono::milliseconds total) {
    auto options = backend::route_options(app, backend::RouteKind::small);
    options.total_timeout = total;
    options.connect_timeout = std::min(options.connect_timeout, total);
    return options;
}

struct Flags {
    bool sends_audio = false;
    bool note_open = false;
    bool copilot = false;
};

// Takes the flags at one moment, before each check-in. The room lock and the copilot lock sit in
// separate scopes, so they are never held together; a missing state leaves its flag false.
Flags read_flags(App& app, const std::string& room, const std::string& meeting_id) {
    Flags f;
    if (auto salas = app.state<Salas>()) {
        auto guard = salas->rooms.lock();
        auto it = guard->find(room);
        f.sends_audio = it != guard->end() && it->second.usuarios[static_cast<std::size_t>(Papel::Gravacao)] > 0;
    }
    f.note_open = tela_da_nota_aberta(app, meeting_id);
    if (auto copilot = app.state<Copilot>()) {
        auto guard = copilot->fields.lock();
        // The copilot counts only when it is on and bound to this very meeting; a poisoned lock
        // reads as off.
        f.copilot = !guard.poisoned() && guard->on && guard->binding && guard->binding->meetingId == meeting_id;
    }
    return f;
}

// Gives up the task's claim on the room: the entry stops being active, so the next user to
// register starts a new task.
void release_self(App& app, const std::string& room) {
    auto salas = app.state<Salas>();
    if (!salas) return;
    auto guard = salas->rooms.lock();
    release_room_interest(*guard, room);
}

// Log lines, outside the coroutine (their field lists are braced lists).
void log_refused_note(long status, const std::string& room) {
    log::warn(kTarget, "a sala recusou o bate-ponto — parando de acompanhá-la",
              {{"status", std::to_string(status)}, {"sala", room}});
}
void log_still_refusing(const std::string& room, unsigned attempt) {
    log::warn(kTarget, "a sala segue recusando — a gravação para",
              {{"sala", room}, {"tentativa", std::to_string(attempt)}});
}
void log_no_way_back(const std::string& room) {
    log::warn(kTarget, "não deu para voltar para a sala", {{"sala", room}});
}
void log_other_room(const std::string& from, const std::string& to) {
    log::warn(kTarget, "a reunião ganhou outra sala — a gravação para", {{"de", from}, {"para", to}});
}
void log_back(const std::string& room) {
    log::info(kTarget, "a sala tinha recusado o ponto — a gravação voltou para ela", {{"sala", room}});
}
void log_left(const std::string& room) {
    log::info(kTarget, "saiu da reunião compartilhada", {{"sala", room}});
}

void emit_source(App& app, const std::string& room, const std::optional<std::string>& email, bool me) {
    emit_event(app, kLiveSource, nlohmann::json(audio_source(room, email, me)));
}

// 404 is a refusal; 500 is not, and the loop simply tries again at the next beat.
bool is_refusal(long status) {
    return status >= 400 && status <= 499;
}

}  // namespace

ordered_json checkin_request(bool sends_audio, bool note_open, bool copilot) {
    ordered_json out = ordered_json::object();
    out["canCaptureSystem"] = true;
    out["left"] = false;
    out["sendsAudio"] = sends_audio;
    out["noteOpen"] = note_open;
    out["copilot"] = copilot;
    return out;
}

ordered_json leave_request() {
    ordered_json out = ordered_json::object();
    out["canCaptureSystem"] = false;
    out["left"] = true;
    return out;
}

// Answers none for text that is not strict JSON or for a field of the wrong type; the loop then
// keeps the last elected source it knew.
std::optional<PontoResponse> read_checkin_response(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) return std::nullopt;
    auto r = zub::json::RecordReader::object(*parsed, "PontoResponse");
    PontoResponse out;
    out.elected = r.flag("elected", false);
    out.electedEmail = r.optional<std::string>("electedEmail");
    auto done = r.finish(std::move(out));
    if (!done) return std::nullopt;
    return std::move(*done);
}

ordered_json audio_source(std::string_view live_meeting_id, const std::optional<std::string>& email, bool me) {
    ordered_json out = ordered_json::object();
    out["liveMeetingId"] = std::string(live_meeting_id);
    out["email"] = email ? ordered_json(*email) : ordered_json(nullptr);
    out["me"] = me;
    return out;
}

// `app` is held by reference and must outlive the task. The other parameters are its own copies,
// so `aviso` stays valid after the room's entry is erased.
asio::awaitable<void> bater_ponto(App& app, SalaAoVivo sala, std::string meeting_id, async::Cancel stop,
                                  std::shared_ptr<async::Notify> aviso, [[maybe_unused]] ExitHold exit_hold) {
    // An exit waits (bounded) for the leave message below, while `exit_hold` lives.
    const std::string room = sala.liveMeetingId;
    auto path = backend::route_with_id("/live/meetings/", room);
    if (!path) {
        // A room id that cannot be one path segment cannot be checked into.
        release_self(app, room);
        co_return;
    }
    const std::string endpoint = backend::route_url(app, *path);
    std::optional<std::string> last_elected;
    unsigned refusals = 0;
    bool release = false;

    for (;;) {
        // The wait comes first, so the first check-in goes out one heartbeat after the start, or
        // sooner on a notify.
        auto limits = async::WaitLimits::after(app.clock(), sala.heartbeat, &stop);
        auto wake = co_await aviso->wait(limits);
        // `stop` is asked again because the heartbeat or a notify may have ended the wait just as
        // it was cancelled.
        if (wake == async::Wake::cancelled || stop.cancelled()) break;

        const Flags flags = read_flags(app, room, meeting_id);
        backend::Body body(checkin_request(flags.sends_audio, flags.note_open, flags.copilot));
        auto options = bounded(app, app.settings().live_checkin_timeout);
        auto answer = co_await backend::call(app, http::Method::post, endpoint, std::move(body), std::move(options));
        if (answer) {
            refusals = 0;
            auto response = read_checkin_response(answer->body);
            if (!response) continue;
            // Only the e-mail is compared, and it starts as none: answers of null, A, A, null give
            // two events, for A and for the last null.
            if (response->electedEmail != last_elected) {
                last_elected = response->electedEmail;
                emit_source(app, room, last_elected, response->elected);
            }
            continue;
        }
        const long status = answer.error().status;
        const auto failure = answer.error().failure;
        // These failures say nothing about the room, so they neither raise `refusals` nor reset
        // it.
        if (failure == backend::Failure::no_token || failure == backend::Failure::network ||
            failure == backend::Failure::unreadable || !is_refusal(status)) {
            continue;
        }
        // Decided by the flags sent with the refused request, not by the state after it.
        if (!flags.sends_audio) {
            log_refused_note(status, room);
            release = true;
            break;
        }
        refusals += 1;
        if (refusals > kRecusasToleradas) {
            log_still_refusing(room, refusals);
            parar_por_sala_perdida(app, meeting_id);
            release = true;
            break;
        }
        // A failed re-join is not counted by itself; the next beat asks again, and a further
        // refusal raises the count.
        auto again = co_await entrar_na_sala_ao_vivo(app, meeting_id, true);
        if (!again) {
            log_no_way_back(room);
            continue;
        }
        // `endpoint` was built for the old room, so this task cannot carry on in another one.
        if (again->liveMeetingId != room) {
            log_other_room(room, again->liveMeetingId);
            parar_por_sala_perdida(app, meeting_id);
            release = true;
            break;
        }
        log_back(room);
        // The new heartbeat counts from the next wait. `refusals` stays as it is: only an accepted
        // check-in clears it, so re-joins that work between refusals do not keep the recording
        // going forever.
        sala.heartbeat = again->heartbeat;
    }

    // Skipped after a cancellation: the entry was then already let go or belongs to a newer task,
    // whose stop handle this call would drop.
    if (release) release_self(app, room);
    // The leave request does not take `stop`, which may be cancelled by now; its time-out alone
    // bounds it. The answer is dropped, as the task ends either way.
    backend::Body leave(leave_request());
    auto options = bounded(app, app.settings().live_leave_timeout);
    (void)co_await backend::call(app, http::Method::post, endpoint, std::move(leave), std::move(options));
    log_left(room);
}

// The snapshot check keeps a late refusal from ending the transcription of another meeting. The
// event goes out after the hook, and also when no hook is attached.
void parar_por_sala_perdida(App& app, std::string_view meeting_id) {
    auto snapshot = live_snapshot(app);
    if (!snapshot || snapshot->meeting_id != meeting_id) return;
    auto end = room_hooks(app).encerrar_gravacao;
    if (end) end(app);
    nlohmann::json payload = nlohmann::json::object();
    payload["source"] = "them";
    payload["reason"] = "sala_perdida";
    emit_event(app, "transcription:failed", payload);
}

}  // namespace zub::live
