#pragma once
// The open room connections of this machine and `send_to_open_room`, through which every
// meeting change that participants must see reaches the meeting's live room. A connection's
// sender is kept with the state it belongs to (`Live` for the live transcription, `NotaAoVivo`
// for the followed shared note), so a message can only reach the room of the meeting that state
// holds: meeting and sender are read under the same lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/room_sender.hpp"
#include "context/states.hpp"
#include "lib/json/instances.hpp"

namespace zub {

class App;

/// Which room connection: the live transcription's, or the followed shared note's.
enum class RoomConnection { live, note };

/// Gives the live transcription or the followed note of `meeting_id` the sender of its open room
/// connection (replacing an earlier one). False, and nothing kept, when that state holds no
/// transcription or note of that meeting (or its lock is poisoned). Any thread; never waits.
bool attach_room_sender(App& app, RoomConnection connection, std::string_view meeting_id, RoomSender sender);
/// Forgets the sender of a connection (its room closed); the transcription or note stays. Any
/// thread.
void detach_room_sender(App& app, RoomConnection connection);

/// Sends `message` as one compact JSON text on the room connection of `meeting_id`: the live
/// transcription's when the current live transcription is of that meeting (and only that one,
/// even when its room is not open), else the followed shared note's when that note is of that
/// meeting. True once queued; false when that connection has no open room or refuses the
/// message, and when no room of that meeting is open (logging WARN "recusado: a sala aberta é de
/// outra reunião" when a transcription or note of another meeting exists). Never waits; any
/// thread.
bool send_to_open_room(App& app, std::string_view meeting_id, const nlohmann::json& message);

/// A copy of the current live transcription; none when none runs, the state was never
/// registered or its lock is poisoned. Changes nothing.
std::optional<LiveSnapshot> live_snapshot(App& app);

/// A new handle on the room sender of the current live transcription (it keeps the route's text
/// channel open while it exists); none when none runs, it has no room sender, or `Live` is
/// poisoned. Any thread; never waits.
std::optional<RoomSender> live_room_sender(App& app);

/// The "transcription:state" record of `snapshot`: {"recording", "meetingId", "clockOriginMs",
/// "systemAudio"} in that order; none gives the idle state (false, null, null, false).
nlohmann::ordered_json transcription_state_json(const std::optional<LiveSnapshot>& snapshot);

/// Whether `Live` holds the transcription numbered `number`: false when it holds another, none,
/// or its lock is poisoned. Any thread; never waits.
bool live_is_current(App& app, std::uint64_t number);

/// Gives the live transcription numbered `number` a new hold on its live room (after a
/// reconnection into another room); the earlier hold is released after the `Live` lock. False,
/// and `room` released, when `Live` holds another transcription, none, or its lock is poisoned.
/// Any thread; never waits.
bool replace_live_room_membership(App& app, std::uint64_t number, std::shared_ptr<void> room);

/// Whether a live transcription runs on this machine (of any meeting); false when `Live` was
/// never registered or its lock is poisoned. Any thread; never waits.
bool recording_now(App& app);

/// Stops following the shared note, whichever meeting it is of (an unwatch, a new follow, a
/// recording's start): counts the stop (a follow under way then stores nothing), takes the
/// record out and drops it after the lock (its socket closes, its room membership goes); INFO
/// "deixou de acompanhar a nota da sala" when there was one. Any thread; never fails.
void parar_de_acompanhar_nota(App& app);

/// The meeting was deleted: remembers it (a follow of it under way, or asked later, stores no
/// record, and the note's reader stores nothing more for it), then stops following the shared
/// note when it is of `meeting_id`, as above; INFO "deixou de acompanhar a nota: a reunião foi
/// apagada" {reuniao}. Any thread.
void esquecer_nota_da_reuniao_apagada(App& app, std::string_view meeting_id);

/// The shared-note screen shows `meeting_id` (replacing any other). Never waits.
void abrir_tela_da_nota(App& app, std::string_view meeting_id);
/// The screen closes, only when it shows exactly `meeting_id`. Never waits.
void fechar_tela_da_nota(App& app, std::string_view meeting_id);
/// Whether the screen shows exactly `meeting_id` (the room check-in's "noteOpen"). Never waits.
bool tela_da_nota_aberta(App& app, std::string_view meeting_id);

}  // namespace zub
