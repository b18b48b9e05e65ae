#include "context/open_room.hpp"

#include <utility>

#include "context/app.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";
constexpr std::string_view kNoteTarget = "zub_desktop_lib::nota";

enum class Found { sender, no_room, other_meeting, absent };

// What a look-up found: the connection's sender (a copy), or why there is none.
struct Lookup {
    Found found = Found::absent;
    RoomSender sender;
};

// Each look-up compares the meeting and copies the sender under its state's lock, so the sender
// always belongs to the meeting it was checked against; the message is written and queued after
// the lock is released.
Lookup live_sender(App& app, std::string_view meeting_id) {
    auto live = app.state<Live>();
    if (!live) return {};
    auto guard = live->current.lock();
    if (guard.poisoned() || !guard->has_value()) return {};
    const auto& session = **guard;
    if (session.snapshot.meeting_id != meeting_id) return {Found::other_meeting, nullptr};
    if (!session.room_sender) return {Found::no_room, nullptr};
    return {Found::sender, session.room_sender};
}

Lookup note_sender(App& app, std::string_view meeting_id) {
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return {};
    auto guard = nota->current.lock();
    if (guard.poisoned() || !guard->has_value()) return {};
    const auto& followed = **guard;
    if (followed.reuniao != meeting_id) return {Found::other_meeting, nullptr};
    if (!followed.saida) return {Found::no_room, nullptr};
    return {Found::sender, followed.saida};
}

}  // namespace

bool attach_room_sender(App& app, RoomConnection connection, std::string_view meeting_id, RoomSender sender) {
    if (connection == RoomConnection::live) {
        auto live = app.state<Live>();
        if (!live) return false;
        auto guard = live->current.lock();
        if (guard.poisoned() || !guard->has_value() || (*guard)->snapshot.meeting_id != meeting_id) return false;
        (*guard)->room_sender = std::move(sender);
        return true;
    }
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return false;
    auto guard = nota->current.lock();
    if (guard.poisoned() || !guard->has_value() || (*guard)->reuniao != meeting_id) return false;
    (*guard)->saida = std::move(sender);
    return true;
}

void detach_room_sender(App& app, RoomConnection connection) {
    if (connection == RoomConnection::live) {
        auto live = app.state<Live>();
        if (!live) return;
        auto guard = live->current.lock();
        if (!guard.poisoned() && guard->has_value()) (*guard)->room_sender = nullptr;
        return;
    }
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return;
    auto guard = nota->current.lock();
    if (!guard.poisoned() && guard->has_value()) (*guard)->saida = nullptr;
}

bool send_to_open_room(App& app, std::string_view meeting_id, const nlohmann::json& message) {
    Lookup chosen = live_sender(app, meeting_id);
    // The live transcription of this meeting owns its room: without an open room there, the
    // note's connection is not tried.
    if (chosen.found == Found::no_room) return false;
    if (chosen.found != Found::sender) {
        const bool other_live = chosen.found == Found::other_meeting;
        chosen = note_sender(app, meeting_id);
        if (chosen.found == Found::no_room) return false;
        if (chosen.found != Found::sender) {
            if (other_live || chosen.found == Found::other_meeting) {
                log::warn(kTarget, "recusado: a sala aberta é de outra reunião",
                          {{"reuniao", std::string(meeting_id)}});
            }
            return false;
        }
    }
    return chosen.sender(json::compact(message));
}

bool recording_now(App& app) {
    auto live = app.state<Live>();
    if (!live) return false;
    auto current = live->current.lock();
    return !current.poisoned() && current->has_value();
}

bool live_is_current(App& app, std::uint64_t number) {
    auto live = app.state<Live>();
    if (!live) return false;
    auto guard = live->current.lock();
    return !guard.poisoned() && guard->has_value() && (*guard)->number == number;
}

bool replace_live_room_membership(App& app, std::uint64_t number, std::shared_ptr<void> room) {
    std::shared_ptr<void> earlier;
    {
        auto live = app.state<Live>();
        if (!live) return false;
        auto guard = live->current.lock();
        if (guard.poisoned() || !guard->has_value() || (*guard)->number != number) return false;
        earlier = (*guard)->holds.replace_room(std::move(room));
    }
    // `earlier` goes here, outside the lock: releasing a room hold takes the rooms' own lock.
    return true;
}

std::optional<LiveSnapshot> live_snapshot(App& app) {
    auto live = app.state<Live>();
    if (!live) return std::nullopt;
    auto guard = live->current.lock();
    if (guard.poisoned() || !guard->has_value()) return std::nullopt;
    return (*guard)->snapshot;
}

std::optional<RoomSender> live_room_sender(App& app) {
    auto live = app.state<Live>();
    if (!live) return std::nullopt;
    auto guard = live->current.lock();
    if (guard.poisoned() || !guard->has_value() || !(*guard)->room_sender) return std::nullopt;
    return (*guard)->room_sender;
}

nlohmann::ordered_json transcription_state_json(const std::optional<LiveSnapshot>& snapshot) {
    nlohmann::ordered_json state = nlohmann::ordered_json::object();
    state["recording"] = snapshot.has_value();
    state["meetingId"] = snapshot ? nlohmann::ordered_json(snapshot->meeting_id) : nlohmann::ordered_json(nullptr);
    state["clockOriginMs"] =
        snapshot ? nlohmann::ordered_json(snapshot->clock_origin_ms) : nlohmann::ordered_json(nullptr);
    state["systemAudio"] = snapshot ? snapshot->system_audio : false;
    return state;
}

void parar_de_acompanhar_nota(App& app) {
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return;
    // Counted before the look-up, so a follow under way (which finds nothing to stop yet) sees
    // that a stop came and does not store itself afterwards.
    nota->paradas.fetch_add(1);
    std::optional<NotaAcompanhada> followed;
    {
        auto guard = nota->current.lock();
        if (guard.poisoned() || !guard->has_value()) return;
        followed = std::exchange(*guard, std::nullopt);
    }
    // Dropped outside the lock: releasing the room's membership takes the rooms' lock.
    followed.reset();
    log::info(kNoteTarget, "deixou de acompanhar a nota da sala");
}

void esquecer_nota_da_reuniao_apagada(App& app, std::string_view meeting_id) {
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return;
    // Remembered before the look-up: a follow of this meeting under way (which finds nothing to
    // stop yet) then stores no record, and its reader stores nothing more.
    if (auto deleted = nota->apagadas.lock(); !deleted.poisoned()) deleted->emplace(meeting_id);
    std::optional<NotaAcompanhada> followed;
    {
        auto guard = nota->current.lock();
        if (guard.poisoned() || !guard->has_value() || (*guard)->reuniao != meeting_id) return;
        followed = std::exchange(*guard, std::nullopt);
    }
    followed.reset();
    log::info(kNoteTarget, "deixou de acompanhar a nota: a reunião foi apagada",
              {{"reuniao", std::string(meeting_id)}});
}

void abrir_tela_da_nota(App& app, std::string_view meeting_id) {
    auto tela = app.state<TelaAberta>();
    if (!tela) return;
    auto guard = tela->meeting_id.lock();
    if (guard.poisoned()) return;
    *guard = std::string(meeting_id);
}

void fechar_tela_da_nota(App& app, std::string_view meeting_id) {
    auto tela = app.state<TelaAberta>();
    if (!tela) return;
    auto guard = tela->meeting_id.lock();
    if (guard.poisoned() || !guard->has_value() || **guard != meeting_id) return;
    guard->reset();
}

bool tela_da_nota_aberta(App& app, std::string_view meeting_id) {
    auto tela = app.state<TelaAberta>();
    if (!tela) return false;
    auto guard = tela->meeting_id.lock();
    return !guard.poisoned() && guard->has_value() && **guard == meeting_id;
}

}  // namespace zub
