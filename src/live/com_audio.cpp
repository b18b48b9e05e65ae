/*
 * Reads and writes the meeting-to-room map in `ComAudio`, under its lock; when the state is absent
 * or the lock poisoned, the write does nothing.
 */
#include "live/com_audio.hpp"

#include "context/app.hpp"
#include "context/states.hpp"

namespace zub::live {

std::optional<std::string> sala_com_audio_da_reuniao(App& app, std::string_view meeting_id) {
    auto com_audio = app.state<ComAudio>();
    if (!com_audio) return std::nullopt;
    auto guard = com_audio->rooms.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = guard->find(std::string(meeting_id));
    if (it == guard->end()) return std::nullopt;
    // Copied out before the guard goes, so the caller holds nothing inside the map.
    return it->second;
}

void mark_room_with_audio(App& app, std::string meeting_id, std::string room_id) {
    auto com_audio = app.state<ComAudio>();
    if (!com_audio) return;
    auto guard = com_audio->rooms.lock();
    if (guard.poisoned()) return;
    (*guard)[std::move(meeting_id)] = std::move(room_id);
}

}  // namespace zub::live
