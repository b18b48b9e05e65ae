#pragma once
// The shared note's latest state on the backend, by live room id: stored after edits and read
// back when the note opens. The state is the interface's own text; it is never looked inside.
// Neither request fails: every failure ends in an answer. Log lines go to zub_desktop_lib::nota.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::nota {

inline constexpr std::string_view kTarget = "zub_desktop_lib::nota";
/// The route of both requests, below "/api/v1".
inline constexpr std::string_view kSharedNoteRoute = "/meetings/shared-note";

/// The backend's answer to both requests: "update" (text or null; absent reads as null).
struct NotaGuardada {
    std::optional<std::string> update;
    bool operator==(const NotaGuardada&) const = default;
    /// Strict: "update" given twice or of another type fails; other keys are skipped.
    static std::expected<NotaGuardada, std::string> from_json(const nlohmann::json& value);
};
/// Reads an answer body (strict JSON: a key given twice fails).
std::expected<NotaGuardada, std::string> read_nota_guardada(std::string_view body);

/// What the load answers: whether the backend answered readably, and the state it holds.
struct RespostaDaNota {
    bool respondeu = false;
    std::optional<std::string> update;
    bool operator==(const RespostaDaNota&) const = default;
};
/// {"respondeu", "update"} in that order.
nlohmann::ordered_json shared_note_answer_to_json(const RespostaDaNota& answer);

/// POSTs {"liveMeetingId", "update"} and answers the stored "update" the backend gives back;
/// none when signed out, unanswered, refused (WARN "a nota não foi guardada no servidor"
/// {status}) or unreadable. Runs in the caller's coroutine; 30 s at most.
boost::asio::awaitable<std::optional<std::string>> save_shared_note(App& app, std::string live_meeting_id,
                                                                    std::string update);
/// GETs the room's stored state (query "liveMeetingId"). Not answered, refused or unreadable:
/// {respondeu false, update none} (DEBUG lines for the first two). Runs in the caller's
/// coroutine; 30 s at most.
boost::asio::awaitable<RespostaDaNota> load_shared_note(App& app, std::string live_meeting_id);

}  // namespace zub::nota
