#include "context/open_room.hpp"

#include "context/app.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";

enum class Outcome { sent, refused, other_meeting, absent };

// Each look-up holds its state's lock while it compares the meeting and hands the message to the
// sender: the sender never waits, and a transcription or note that ends meanwhile cannot take a
// message meant for its successor.
Outcome try_live(App& app, std::string_view meeting_id, const std::string& text) {
    auto live = app.state<Live>();
    if (!live) return Outcome::absent;
    auto guard = live->current.lock();
    if (guard.poisoned() || !guard->has_value()) return Outcome::absent;
    auto& session = **guard;
    if (session.snapshot.meeting_id != meeting_id) return Outcome::other_meeting;
    if (!session.room_sender) return Outcome::refused;
    return session.room_sender(text) ? Outcome::sent : Outcome::refused;
}

Outcome try_note(App& app, std::string_view meeting_id, const std::string& text) {
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return Outcome::absent;
    auto guard = nota->current.lock();
    if (guard.poisoned() || !guard->has_value()) return Outcome::absent;
    auto& followed = **guard;
    if (followed.meeting_id != meeting_id) return Outcome::other_meeting;
    if (!followed.room_sender) return Outcome::refused;
    return followed.room_sender(text) ? Outcome::sent : Outcome::refused;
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
    if (guard.poisoned() || !guard->has_value() || (*guard)->meeting_id != meeting_id) return false;
    (*guard)->room_sender = std::move(sender);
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
    if (!guard.poisoned() && guard->has_value()) (*guard)->room_sender = nullptr;
}

bool send_to_open_room(App& app, std::string_view meeting_id, const nlohmann::json& message) {
    const std::string text = json::compact(message);
    const Outcome live = try_live(app, meeting_id, text);
    if (live == Outcome::sent) return true;
    // The live transcription of this meeting owns its room: without an open room there, the
    // note's connection is not tried.
    if (live == Outcome::refused) return false;
    const Outcome note = try_note(app, meeting_id, text);
    if (note == Outcome::sent) return true;
    if (note == Outcome::refused) return false;
    if (live == Outcome::other_meeting || note == Outcome::other_meeting) {
        log::warn(kTarget, "recusado: a sala aberta é de outra reunião", {{"reuniao", std::string(meeting_id)}});
    }
    return false;
}

std::optional<LiveSnapshot> live_snapshot(App& app) {
    auto live = app.state<Live>();
    if (!live) return std::nullopt;
    auto guard = live->current.lock();
    if (guard.poisoned() || !guard->has_value()) return std::nullopt;
    return (*guard)->snapshot;
}

void esquecer_nota_da_reuniao_apagada(App& app, std::string_view meeting_id) {
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return;
    auto guard = nota->current.lock();
    if (guard.poisoned() || !guard->has_value() || (*guard)->meeting_id != meeting_id) return;
    guard->reset();
}

}  // namespace zub
