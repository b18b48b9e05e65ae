#include "context/open_room.hpp"

#include <mutex>
#include <optional>

#include "context/app.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "context/states.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";

struct RoomSenders {
    std::mutex mutex;
    RoomSender live;
    RoomSender note;

    RoomSender& of(RoomConnection connection) { return connection == RoomConnection::live ? live : note; }
};

// The meeting of the current live transcription, or none (also for a poisoned lock).
std::optional<std::string> live_meeting(App& app) {
    auto live = app.state<Live>();
    if (!live) return std::nullopt;
    auto guard = live->current.lock();
    if (guard.poisoned() || !guard->has_value()) return std::nullopt;
    return (*guard)->meeting_id;
}

// The meeting of the followed shared note, or none.
std::optional<std::string> note_meeting(App& app) {
    auto nota = app.state<NotaAoVivo>();
    if (!nota) return std::nullopt;
    auto guard = nota->meeting_id.lock();
    if (guard.poisoned()) return std::nullopt;
    return *guard;
}

}  // namespace

void attach_room_sender(App& app, RoomConnection connection, RoomSender sender) {
    auto& senders = app.ensure<RoomSenders>();
    std::lock_guard lock(senders.mutex);
    senders.of(connection) = std::move(sender);
}

void detach_room_sender(App& app, RoomConnection connection) {
    auto& senders = app.ensure<RoomSenders>();
    std::lock_guard lock(senders.mutex);
    senders.of(connection) = nullptr;
}

bool send_to_open_room(App& app, std::string_view meeting_id, const nlohmann::json& message) {
    auto live = live_meeting(app);
    auto note = note_meeting(app);
    std::optional<RoomConnection> chosen;
    if (live && *live == meeting_id) {
        chosen = RoomConnection::live;
    } else if (note && *note == meeting_id) {
        chosen = RoomConnection::note;
    }
    if (!chosen) {
        if (live || note) {
            log::warn(kTarget, "recusado: a sala aberta é de outra reunião", {{"reuniao", std::string(meeting_id)}});
        }
        return false;
    }
    RoomSender sender;
    {
        auto& senders = app.ensure<RoomSenders>();
        std::lock_guard lock(senders.mutex);
        sender = senders.of(*chosen);
    }
    if (!sender) return false;
    return sender(json::compact(message));
}

}  // namespace zub
