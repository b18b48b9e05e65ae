#pragma once
// Joining a meeting's live room on the backend and the local users of each room.
//
// Every join of the process (a recording's start, its reconnection, the check-in's re-join, the
// shared note) waits for `Entrando`, so two local users of one meeting never create two rooms.
// The join's request has a total time-out (`live_join_timeout`): a stalled backend cannot hold
// the join lock, and with it every other start, for longer than that.
//
// `Salas` counts the local users of each room by role. The first registration starts the room's
// one check-in task; when the last user leaves the room is let go after 3 s unless someone
// registers or leaves meanwhile (the room's generation changes and the pending close does
// nothing).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "live/sala.hpp"

#include "context/states.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::live {

/// The room connection ticket of a join.
struct Audio {
    std::string url;
    std::string token;
    bool operator==(const Audio&) const = default;
    /// {"url", "token"}, both required texts.
    static std::expected<Audio, std::string> from_json(const nlohmann::json& value);
};

/// What a successful join answers: the room, its ticket and its check-in period.
struct SalaAoVivo {
    std::string liveMeetingId;
    Audio audio;
    std::chrono::nanoseconds heartbeat{std::chrono::seconds(5)};
    bool operator==(const SalaAoVivo&) const = default;
};

/// The role of a local user of a room.
enum class Papel : std::uint8_t { Gravacao = 0, Nota = 1 };
std::string_view papel_name(Papel papel);

/// How long an idle room (no local user left) is kept before it is let go.
inline constexpr std::chrono::seconds kOciosoAteFechar{3};
/// The check-in period without "heartbeatMs", and its floor.
inline constexpr std::chrono::seconds kPontoPadrao{5};
inline constexpr std::chrono::milliseconds kPontoMinimo{1000};

/// Adds one attendee: the e-mail trimmed (Unicode white space) and lower-cased; nothing for no
/// address, a blank one or one already in `seen` (the first keeps its name).
void somar_presente(std::set<std::string>& seen, std::vector<Presente>& list, const std::optional<std::string>& email,
                    const std::optional<std::string>& name);

/// The join's body: "liveMeetingId", "calendarEventId", "meetingKey", "title", "projectId",
/// "meetingTypeId", "groupId", "attendees", "canCaptureSystem", "sendsAudio" in that order,
/// the optional ones left out when absent.
struct EntrarRequest {
    std::optional<std::string> liveMeetingId;
    std::optional<std::string> calendarEventId;
    std::optional<std::string> meetingKey;
    std::string title;
    std::optional<std::string> projectId;
    std::optional<std::string> meetingTypeId;
    std::optional<std::string> groupId;
    std::vector<Presente> attendees;
    bool com_audio = false;
};
nlohmann::ordered_json to_json(const EntrarRequest& request);

/// The join's answer read strictly ("liveMeetingId" required, "heartbeatMs" an unsigned
/// integer, "audio" null or {"url", "token"}); none when unreadable. A room without "audio" is
/// answered with `audio` none.
struct EntrarResponse {
    std::string liveMeetingId;
    std::optional<std::uint64_t> heartbeatMs;
    std::optional<Audio> audio;
};
std::optional<EntrarResponse> read_join_response(std::string_view body);

/// The check-in period: "heartbeatMs" not under 1 s; 5 s without it.
std::chrono::nanoseconds heartbeat_of(std::optional<std::uint64_t> heartbeat_ms);

/// Joins (or creates) the meeting's room. Holds `Entrando` for its whole length. None on every
/// failure (unknown meeting, no token, no answer or time-out, a refusal logged INFO "sala
/// indisponível — ...", an unreadable answer or one without "audio"). On success stores the room
/// id with the meeting, starts the link upload, marks `ComAudio` when `com_audio`, logs INFO
/// "entrou na reunião compartilhada".
boost::asio::awaitable<std::optional<SalaAoVivo>> entrar_na_sala_ao_vivo(App& app, std::string meeting_id,
                                                                         bool com_audio);

/// One local user's hold on a room: while it lives the room is kept; dropping it releases the
/// hold once (`sair_do_socket_da_sala`). Move-only.
class InteresseNaSala {
public:
    InteresseNaSala(App& app, std::string live_meeting_id, Papel papel);
    InteresseNaSala(InteresseNaSala&& other) noexcept;
    InteresseNaSala& operator=(InteresseNaSala&& other) noexcept;
    InteresseNaSala(const InteresseNaSala&) = delete;
    InteresseNaSala& operator=(const InteresseNaSala&) = delete;
    ~InteresseNaSala();

    const std::string& live_meeting_id() const { return live_meeting_id_; }
    Papel papel() const { return papel_; }

private:
    void release();
    App* app_ = nullptr;
    std::string live_meeting_id_;
    Papel papel_ = Papel::Gravacao;
};

/// Registers a local user of the room of `sala`; the first one starts the room's check-in task,
/// a later one wakes it (DEBUG "mais um interessado nesta sala").
InteresseNaSala entrar_no_socket_da_sala(App& app, SalaAoVivo sala, Papel papel, std::string meeting_id);

/// Releases one hold (the handle's destructor calls it).
void sair_do_socket_da_sala(App& app, const std::string& live_meeting_id, Papel papel);

/// Waits 3 s, then lets the room go when its generation is still `geracao` and nobody uses it.
boost::asio::awaitable<void> fechar_socket_ocioso(App& app, std::string live_meeting_id, std::uint64_t geracao);

/// Under the caller's `Salas` lock: removes the room when its generation is `geracao` and both
/// counters are 0, answering its stop handle (which the caller then releases, outside the lock).
std::optional<CheckinStop> room_entry_if_owned(std::map<std::string, Sala>& rooms, const std::string& live_meeting_id,
                                               std::uint64_t geracao);
/// Under the caller's `Salas` lock: the room's check-in task ended on its own: not active, its
/// stop handle released, the entry removed when nobody uses it.
void release_room_interest(std::map<std::string, Sala>& rooms, const std::string& live_meeting_id);

/// Forgets the meeting's `ComAudio` entry.
void esquecer_audio_da_reuniao(App& app, std::string_view meeting_id);

/// What the room area calls of the areas above it (set at start-up): the upload that links the
/// meeting to its room (none when it went up, else the outcome's text), and the end of the live
/// transcription.
struct RoomHooks {
    std::function<boost::asio::awaitable<std::optional<std::string>>(App&, std::string)> religar;
    std::function<void(App&)> encerrar_gravacao;
};
void attach_room_hooks(App& app, RoomHooks ganchos);
RoomHooks room_hooks(App& app);

}  // namespace zub::live
