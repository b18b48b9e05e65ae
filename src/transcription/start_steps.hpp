#pragma once
// The steps of start_live_transcription (start.cpp), each compiled in a file of its own: the
// stored reads and the `Live` state (start_state.cpp), the room socket's attempts
// (start_connect.cpp), the two captures (start_captures.cpp) and the session that keeps what the
// start built (start_session.cpp).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_error.hpp"
#include "audio/settings.hpp"
#include "context/capture_handle.hpp"
#include "context/states.hpp"
#include "lib/async/cancel.hpp"
#include "live/room_socket.hpp"
#include "transcription/hints.hpp"
#include "transcription/rota_da_sala.hpp"
#include "transcription/start.hpp"

namespace zub::live {
struct Audio;
}

namespace zub::transcription {

using StartResult = std::expected<nlohmann::ordered_json, TranscriptionError>;

// What the blocking reads of the start gather: the hints, the device choice and the last
// stored segment's time.
struct StoredInputs {
    Pistas pistas;
    audio::AudioSettings devices;
    std::int64_t last_at_ms = 0;
};

StoredInputs read_stored_inputs(App& app, const std::string& meeting_id, const std::optional<std::string>& language);

// Takes the running transcription out of `Live` and ends it (its room membership leaves under
// the lock, `Live` before `Salas`); answers the ended meeting. A poisoned `Live` is an error.
std::expected<std::optional<std::string>, TranscriptionError> end_previous(App& app);

// Stores `session` in `Live`; one found there (an overlapping start stored it) is ended
// quietly and its meeting answered. A poisoned `Live` ends `session` and is an error; so does a
// start cancelled by the exit (`cancel`, read under the lock the exit's end takes), which is
// `Room`: either the exit's end finds the session in `Live`, or it is never stored.
std::expected<std::optional<std::string>, TranscriptionError> store_session(App& app, LiveSession session,
                                                                            const async::Cancel& cancel);

// Opens the room socket in at most `kRoomConnectAttempts` attempts, pausing between two; each
// failed attempt is logged with its number and code. None at once once `cancel` fires (an
// attempt waiting for "ready" closes its socket in order).
boost::asio::awaitable<std::optional<live::ConexaoDaSala>> connect_with_retries(App& app, const live::Audio& ticket,
                                                                                const async::Cancel& cancel);

// The recording's captures: the microphone first (its failure is the answer), then the system
// output (its failure is logged and leaves it out). The level meters let go of the microphone
// first.
struct OpenedCaptures {
    std::vector<CaptureHandle> captures;
    bool system_audio = false;
};
boost::asio::awaitable<std::expected<OpenedCaptures, audio::AudioError>> open_captures(
    App& app, audio::AudioSettings devices, std::uint32_t rate,
    std::pair<async::Sender<Block>, async::Sender<Block>> queues);

// What the start built before the session: the room connection's events, the route and its
// text front, the captures and the room membership.
struct StartedRoom {
    std::string meeting_id;
    std::string room_id;
    std::int64_t clock_origin_ms = 0;
    std::string hints_text;
    std::uint32_t rate = 0;
    async::Receiver<live::EventoDaSala> events;
    std::shared_ptr<RotaDaSala> route;
    async::Sender<std::string> text_front;
    OpenedCaptures captures;
    std::shared_ptr<void> membership;
    async::Cancel cancel;  ///< the start's: cancelled when the app exits
};

// Hands the events to the run loop, opens the transcription session, stores the running
// transcription in `Live` and announces it; answers its "transcription:state" record.
boost::asio::awaitable<StartResult> keep_started(App& app, StartedRoom started);

}  // namespace zub::transcription
