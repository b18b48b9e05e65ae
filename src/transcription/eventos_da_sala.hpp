#pragma once
// The live transcription loop's handling of the room's messages, compiled apart from the loop's
// coroutines. Inside the transcription only.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "live/room_socket.hpp"
#include "transcription/run_loop.hpp"

namespace zub::transcription {

inline constexpr std::string_view kLoopTarget = "zub_desktop_lib::transcription";

// What the loop keeps besides its context.
struct LoopState {
    LoopContext& context;
    App& app;
    /// Segment number (decimal) → transcript time of its first sighting.
    std::map<std::string, std::int64_t> first_sightings;
    bool reconnect_wanted = false;
    /// When the current connection opened, and the back-off step that opened it (0: the start).
    std::chrono::steady_clock::time_point connected_at;
    std::size_t connected_step = 0;
};

/// The meeting's id as the payload of `event`.
void emit_meeting_id(App& app, std::string_view event, const std::string& meeting_id);
/// "transcription:failed" for `side` with `reason`.
void emit_failure(App& app, const std::string& side, std::string reason);

/// Events taken together, in order: a run of segments is stored as one burst; every storage call
/// and emit of an event completes before the next event is handled. Blocking.
void handle_events(LoopState& s, const std::vector<live::EventoDaSala>& taken);

}  // namespace zub::transcription
