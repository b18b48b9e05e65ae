#pragma once
// The start of this machine's live transcription: join the meeting's room, open its socket,
// route the mixed microphone and system output to it, record a transcription session, store the
// running transcription in `Live` and hand the room's events to the run loop. Log target
// zub_desktop_lib::transcription.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_error.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::transcription {

/// Why a start failed: the interface receives the code, the log the text.
struct TranscriptionError {
    struct Locked {};
    struct Room {};
    using Capture = audio::AudioError;
    std::variant<Locked, Room, Capture> kind;
    /// "live_locked", "live_room" or the capture's own code.
    [[nodiscard]] std::string_view code() const;
    /// The Portuguese text of the failure, for the log.
    [[nodiscard]] std::string_view log_text() const;
};

/// How many times the start tries to open the room socket (the pause between two attempts is
/// the `live_connect_retry_pause` setting).
inline constexpr int kRoomConnectAttempts = 3;
/// The gains of the two captures of a recording.
inline constexpr float kMicrophoneGain = 2.2f;
inline constexpr float kSystemOutputGain = 1.0f;

/// Starts the live transcription of `meeting_id` (a running one is ended first) and answers its
/// "transcription:state" record, or the failure (logged WARN "transcrição ao vivo não iniciou";
/// what was built is released, and this machine's audio mark for the meeting is dropped). When
/// the start had ended another transcription and then fails, the end is announced as
/// `end_live_transcription` announces it, unless another start stored a transcription meanwhile.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, TranscriptionError>> start_live_transcription(
    App& app, std::string meeting_id, std::optional<std::string> language);

/// Whether a start of the live transcription of `meeting_id` is under way on this machine: from
/// the call of `start_live_transcription` until it answers (the meeting is then in `Live`, or the
/// start failed). Any thread; never waits.
bool start_under_way(App& app, std::string_view meeting_id);

/// The exit: cancels every start under way, and every start that comes later. Each stops at its
/// next step and undoes what it built (the room it joined is left, a room socket it opened or
/// is opening is closed with a close frame, a session it opened ends with its last point) and
/// answers `Room`; a start past the point where it stores its recording leaves it in `Live` for
/// the exit's `end_live_transcription`. Each start holds an ExitHold until it has answered. True
/// when a start was under way. Any thread; never waits.
bool cancel_starts_under_way(App& app);

}  // namespace zub::transcription
