#pragma once
// The task that carries a live transcription once it has started: it turns each message of the
// room into its local effect (stored segments, recaps, speakers, mirrored meeting changes, the
// end-of-meeting question) and into events for the interface, and keeps the room connection
// alive: a room that drops the socket unasked is joined again and reconnected with a fixed
// back-off; a room that does not come back ends the transcription. Log target
// zub_desktop_lib::transcription.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/async/chan.hpp"
#include "live/room_socket.hpp"
#include "transcription/rota_da_sala.hpp"

namespace zub {
class App;
}

namespace zub::transcription {

inline constexpr std::string_view kTranscriptionResumed = "transcription:resumed";
inline constexpr std::string_view kTranscriptionReconnected = "transcription:reconnected";
inline constexpr std::string_view kLiveNoteCompact = "live:noteCompact";
inline constexpr std::string_view kLiveRecap = "live:recap";
inline constexpr std::string_view kMeetingVoices = "meeting:voices";

/// The waits before each reconnection attempt.
using Backoff = std::array<std::chrono::milliseconds, 8>;
inline constexpr Backoff kReconnectBackoff{std::chrono::seconds(1),  std::chrono::seconds(2), std::chrono::seconds(3),
                                           std::chrono::seconds(5),  std::chrono::seconds(8), std::chrono::seconds(13),
                                           std::chrono::seconds(20), std::chrono::seconds(30)};

/// A connection that ends sooner than this after it opened did not really come back: the next
/// reconnection goes on with the back-off where the last one left it instead of starting over,
/// so a room that drops every connection at once ends the transcription like one that is away.
inline constexpr std::chrono::milliseconds kShortLivedConnection{10'000};

/// What the start of a transcription hands its run loop; the loop owns all of it.
struct LoopContext {
    App* app = nullptr;
    async::Receiver<live::EventoDaSala> events;  ///< the current room connection's events
    std::string meeting_id;
    std::string live_meeting_id;       ///< the room joined at the start (a reconnection may move it)
    std::int64_t clock_origin_ms = 0;  ///< wall-clock ms of transcript time 0
    std::string side = "them";
    std::string hints_text;  ///< the "hints" message as first queued
    std::shared_ptr<RotaDaSala> route;
    std::uint64_t number = 0;  ///< the `LiveSession` number, checked with `live_is_current`
    std::uint32_t rate = 0;    ///< the sample rate in use (Hz)
    Backoff backoff = kReconnectBackoff;
    std::chrono::milliseconds short_lived = kShortLivedConnection;
};

/// The run loop's body. Never cancelled; ends when its room connection ends without a drop, when
/// the room does not come back, or quietly once the transcription is no longer current.
boost::asio::awaitable<void> run_live_transcription(LoopContext context);

/// What the loop calls of the areas above it (set at start-up): the re-read of a meeting's room
/// after a "meeting" message that reclassified it.
struct LoopHooks {
    std::function<void(App&, std::string_view meeting_id)> reread_room;
};
void attach_loop_hooks(App& app, LoopHooks hooks);
LoopHooks loop_hooks(App& app);

}  // namespace zub::transcription
