#pragma once
// Following a meeting's shared note on a machine that does not record it: a note-only join of
// the meeting's room, a connection of its own, the reader that relays the room's note, presence
// and related messages as events and stores the segments and voices the room announces. When
// this machine records the meeting, the recording's connection carries the note and nothing is
// opened. One note at a time; follow requests run one at a time (`NotaAoVivo::trava`). Log
// lines go to zub_desktop_lib::nota.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/async/chan.hpp"
#include "live/room_socket.hpp"

namespace zub {
class App;
}

namespace zub::nota {

/// "live:noteRoomClosed" (the meeting id): the followed note's room ended.
inline constexpr std::string_view kNoteRoomClosed = "live:noteRoomClosed";

/// The address of the note's own connection: `address` + ("&" when it holds "?", else "?") +
/// "audio=0" (the token is added after it by the room socket).
std::string note_socket_address(std::string_view address);

/// Follows the note of `meeting_id` and answers the live room id through which it travels: the
/// recording's room when this machine records the meeting, the followed room otherwise; none
/// when the note stays on this machine (another meeting live here, no room, no connection, or a
/// stop or a recording that came while the follow was under way). Never fails. Runs in the
/// caller's coroutine.
boost::asio::awaitable<std::optional<std::string>> watch_shared_note(App& app, std::string meeting_id);

/// A copy of the followed note's meeting id; none when none is followed. Never waits.
std::optional<std::string> reuniao_da_nota_acompanhada(App& app);
/// A copy of the followed note's room id; none when none is followed. Never waits.
std::optional<std::string> sala_da_nota_acompanhada(App& app);

/// Starts the reader of the follow numbered `numero` on the runtime.
void abrir_sala_da_nota(App& app, std::string meeting_id, async::Receiver<live::EventoDaSala> events,
                        std::uint64_t numero);

/// The reader: relays and stores the room's messages in arrival order until the stream ends,
/// then removes the followed record only when it is still its own follow (INFO "a sala da nota
/// fechou" {reuniao} either way; "live:noteRoomClosed" only when it removed it). A failure while
/// relaying ends it the same way, after WARN "a leitura da sala da nota falhou" {reuniao, error}.
/// Stores nothing once the meeting is deleted; storage work runs on the blocking pool.
boost::asio::awaitable<void> ler_sala_da_nota(App& app, std::string meeting_id,
                                              async::Receiver<live::EventoDaSala> events, std::uint64_t numero);

}  // namespace zub::nota
