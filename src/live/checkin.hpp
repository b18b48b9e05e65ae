#pragma once
// The check-in of a live room: one task per room this machine takes part in tells the backend,
// every heartbeat and at once when a local user comes or goes, whether this machine sends audio,
// has the meeting's shared note on screen and runs the copilot for it. The backend answers which
// machine it elected as the room's audio source; a change is announced as "live:source".
//
// A refused check-in (4xx) ends a note-only room's task; a recording re-joins the meeting's room
// up to three times, and a fourth refusal without a successful check-in between, or a re-join that
// lands in another room, ends the recording ("transcription:failed" with "sala_perdida"). Every
// request has a total time-out (`live_checkin_timeout`, `live_leave_timeout`).
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "context/exit_holds.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/notify.hpp"
#include "lib/json/instances.hpp"
#include "live/entrada.hpp"

namespace zub {
class App;
}

namespace zub::live {

inline constexpr std::string_view kLiveSource = "live:source";
/// Refusals a recording re-joins after; the next one ends it.
inline constexpr unsigned kRecusasToleradas = 3;

/// A check-in's body: {"canCaptureSystem": true, "left": false, "sendsAudio", "noteOpen",
/// "copilot"}.
nlohmann::ordered_json checkin_request(bool sends_audio, bool note_open, bool copilot);
/// The leave message: exactly {"canCaptureSystem":false,"left":true}.
nlohmann::ordered_json leave_request();

/// A check-in's answer: "elected" (false when missing), "electedEmail" (text or null).
struct PontoResponse {
    bool elected = false;
    std::optional<std::string> electedEmail;
};
std::optional<PontoResponse> read_checkin_response(std::string_view body);

/// {"liveMeetingId", "email", "me"}: the payload of "live:source".
nlohmann::ordered_json audio_source(std::string_view live_meeting_id, const std::optional<std::string>& email, bool me);

/// The room's check-in task (started by the room's first registration). Ends when `stop` is
/// cancelled (the room was let go), when a note-only room is refused, or when a recording lost
/// its room; then sends the leave message and logs INFO "saiu da reunião compartilhada".
/// `exit_hold`, taken when the task is made (not when it first runs), keeps an exit that comes
/// right after the start waiting (bounded) for the leave message.
boost::asio::awaitable<void> bater_ponto(App& app, SalaAoVivo sala, std::string meeting_id, async::Cancel stop,
                                         std::shared_ptr<async::Notify> aviso, ExitHold exit_hold);

/// Ends the live transcription when it is the meeting's and emits "transcription:failed"
/// {"source": "them", "reason": "sala_perdida"}; otherwise nothing.
void parar_por_sala_perdida(App& app, std::string_view meeting_id);

}  // namespace zub::live
