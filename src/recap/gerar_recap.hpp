#pragma once
// Making a meeting's recap: the stored one while it still fits, else one written by the AI route
// from the previous comparable meeting, stored and handed to the meeting's open live room. Runs
// in the caller's coroutine; storage calls go to the App's blocking pool, each under the Store
// lock for its own length. Log lines go to zub_desktop_lib::recap.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/ai_error.hpp"
#include "lib/json/instances.hpp"
#include "recap/recap.hpp"

namespace zub {
class App;
}

namespace zub::recap {

inline constexpr std::string_view kRecapTarget = "zub_desktop_lib::recap";
inline constexpr std::string_view kRecapRoute = "/meetings/recap";
/// A new recap is made only for a meeting that started at most this long ago: seven days.
inline constexpr std::int64_t kNewRecapWindowMs = 604'800'000;
/// During a live meeting, how long a recap coming through the room is waited for.
inline constexpr std::chrono::seconds kRoomRecapWait{2};

/// {"title", "when", "notes", "transcript", "context"} of the earlier meeting (no "feature").
nlohmann::json recap_request_body(const FonteDoRecap& source, std::string context);

/// The {"type": "recap", "data": the recap's JSON text} room message.
nlohmann::json recap_room_message(const Recap& recap);

/// The recap of `meeting_id`: none for an unknown meeting, a meeting that started more than seven
/// days ago without a fitting stored recap, or no earlier meeting to recap. A stored recap that
/// fits is answered at any age; while this machine records a live meeting, a recap that the room
/// brings within 2 s is answered. A new one is stored and sent to the meeting's open room.
/// Failures: the storage error, the AI client's codes, a stream error's code, "ai_bad_stream".
boost::asio::awaitable<std::expected<std::optional<Recap>, AiError>> gerar_recap(App& app, std::string meeting_id);

}  // namespace zub::recap
