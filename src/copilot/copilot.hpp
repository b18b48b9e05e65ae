#pragma once
// The live copilot: bound to the meeting being recorded, it queues the final turns it hears and,
// when a turn meets the trigger, runs one round (one request to the AI route "/meetings/copilot")
// at a time; the round's tips are stored and shown as "copilot:tip". Every operation takes the
// Copilot lock for its own reads and writes only, never across a storage call, a request or an
// emit; "copilot:state" is emitted after the lock is released. Log lines go to
// zub_desktop_lib::copilot. A poisoned lock leaves the state unchanged and reads as unbound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "context/states.hpp"
#include "copilot/records.hpp"
#include "copilot/texts.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
class Store;
}  // namespace zub

namespace zub::copilot {

inline constexpr std::string_view kCopilotTarget = "zub_desktop_lib::copilot";
inline constexpr std::string_view kCopilotState = "copilot:state";
inline constexpr std::string_view kCopilotTip = "copilot:tip";
inline constexpr std::string_view kCopilotRoute = "/meetings/copilot";
inline constexpr std::string_view kCopilotCap = "copilot_teto";
inline constexpr std::size_t kRecentTurns = 14;
inline constexpr std::size_t kGivenTipsPerRound = 12;
inline constexpr std::size_t kMemoryAnswers = 30;
inline constexpr std::size_t kWordsForRound = 10;

/// Which round a heard turn started: the meeting and the binding it belongs to.
struct RoundStart {
    std::string meetingId;
    std::uint64_t generation = 0;
    std::size_t words = 0;
    bool trigger = false;
    std::size_t turns = 0;
};

/// What a round takes from the state at its start.
struct RoundMaterial {
    std::vector<Fala> turns;
    std::vector<Fala> recent;
    std::vector<std::string> given;  ///< the last 12 tips, each through `cortar_dica`
    std::vector<std::string> memory;
};

// ---- the state rules, on the fields (the caller holds the lock) ----

/// Binds to the meeting: a new generation, empty lists, every flag false.
void vincular(CopilotFields& fields, std::string_view meeting_id);
/// Queues the turn when bound to this meeting, on and not capped; answers the round to start
/// (and marks it running) when none runs and the turn is a trigger or 10 words are queued.
std::optional<RoundStart> ouvir(CopilotFields& fields, std::string_view meeting_id, Fala fala);
/// Takes the round's material when the binding of `generation` is still there and has queued
/// turns: the queue moves to `recent` (the last 14 kept).
std::optional<RoundMaterial> take_round_material(CopilotFields& fields, std::uint64_t generation);
/// A round of `generation` ended: clears `running` only when that binding is still the current one.
void end_round(CopilotFields& fields, std::uint64_t generation);
CopilotSnapshot snapshot_of(const CopilotFields& fields);

// ---- the operations on an App's Copilot state (any thread, never blocking long) ----

/// Binds the copilot to the meeting (start of a live transcription); emits the state.
void copilot_vincular_reuniao(App& app, std::string_view meeting_id);
/// Drops the binding (end of a live transcription); the flags keep their values; emits the state.
void copilot_unbind(App& app);
/// One final turn heard; may start a round on the App's runtime. Answers whether it did.
bool copilot_ouvir_fala(App& app, std::string_view meeting_id, Fala fala);
/// Turns the copilot on or off (off also empties the queue) when bound; emits the state.
void copilot_ligar(App& app, bool on);
/// The bound meeting with its flags; unbound (or a poisoned lock): null, false, false.
CopilotSnapshot copilot_snapshot(App& app);
/// The server's spending cap: capped, off, queue emptied when bound; logs, emits the state.
void copilot_teto_atingido(App& app);
/// Keeps the user's answer (not blank) for later rounds when bound; at most the last 30.
void copilot_guardar_resposta(App& app, std::string_view answer);

/// The copilot prompt of the meeting's own type, trimmed; empty without a type. Blocking.
std::string o_que_vigiar(Store& store, std::string_view meeting_id);

/// Reads a round's answer into tips: the JSON between its first "{" and last "}", the "tips"
/// array, then each "events" entry's "tips"; each tip with a text is stored (id 0 when that
/// fails), added to the binding's given tips and emitted. Answers how many. Blocking (storage).
std::size_t gravar_dicas(App& app, std::string_view meeting_id, std::string_view answer_text);

/// The request body of a round: {"turns", "recent", "context", "watchFor", "given", "memory",
/// "feature": "meeting"}. Pure.
nlohmann::json round_body(const RoundMaterial& material, const SpeakerNames& names, std::string_view context,
                          std::string_view watch_for);

/// One round of the binding `generation` for the meeting: takes the material, posts it, stores
/// the answer's tips; a "copilot_teto" refusal switches the copilot off. Clears `running` at
/// its end when the same binding is still there. Never fails (failures are logged).
boost::asio::awaitable<void> rodada_do_copiloto(App& app, std::string meeting_id, std::uint64_t generation);

}  // namespace zub::copilot
