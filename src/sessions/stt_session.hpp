#pragma once
// Transcription sessions: a row of stt_sessions per live transcription, opened at its start and
// closed at its end, with a point sent to the backend at the start, every 30 s and at the end. A
// row still open at the next start shows a process that ended without closing it; the start-up
// sweep closes it and reports it as ended. Log target zub_desktop_lib::sessions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/oneshot.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::sessions {

inline constexpr std::string_view kSessionsTarget = "zub_desktop_lib::sessions";
inline constexpr std::chrono::seconds kPointInterval{30};
inline constexpr std::string_view kSessionsRoute = "/sessions";

/// The stop handle of a running session: sending on it, or dropping it, ends the session.
using SessionStop = async::OneShot<bool>::Sender;

/// The body of one session point; keys in this order.
struct PontoDaSessao {
    std::string id;
    std::string meetingId;
    std::optional<std::string> meetingTitle;
    std::optional<std::string> machine;
    bool ended = false;
};
nlohmann::ordered_json to_json(const PontoDaSessao& point);

/// What this App's sessions did, for the start-up report and for tests (kept per App, so two
/// Apps in one process keep their own counts).
struct SessionCounters {
    std::atomic<std::uint64_t> abertas{0};           ///< sessions opened
    std::atomic<std::uint64_t> pontos_iniciados{0};  ///< point uploads started
    std::atomic<std::uint64_t> pontos_entregues{0};  ///< points the backend answered with 2xx
    std::atomic<std::uint64_t> pontos_perdidos{0};   ///< points that did not arrive
};
SessionCounters& session_counters(App& app);

/// The machine name: COMPUTERNAME when set (blank: none, HOSTNAME not looked at), else HOSTNAME
/// (missing or blank: none). The value is given untrimmed. Reads the environment; never fails.
std::optional<std::string> nome_da_maquina();
/// The same over a given environment reader (tests). When neither variable is set, the kernel's
/// host name is asked through `kernel_host_name` (none or blank: none).
std::optional<std::string> nome_da_maquina(const std::function<std::optional<std::string>(const char*)>& env,
                                           const std::function<std::optional<std::string>()>& kernel_host_name);

/// Opens a session for a transcription that starts now: a new row (a failure logs WARN "sessão de
/// transcrição sem registro local" and the session runs without one), a first point and the
/// session task on the runtime. Blocking (one Store call); never fails.
SessionStop abrir_sessao_stt(App& app, std::string_view meeting_id);
/// Closes the session's row with the clock's now; a failure logs WARN "sessão de transcrição não
/// foi fechada no registro". Blocking; never fails.
void fechar_sessao_stt(App& app, std::string_view session_id);
/// The start-up sweep: every row still open is reported (WARN "sessão de transcrição ficou aberta
/// no fechamento anterior" {sessao, reuniao, horas}), closed with now and sent as an ended point;
/// then WARN "sessões órfãs fechadas na abertura" {quantas}. Answers how many rows were found.
/// Blocking apart from the point uploads it starts; never fails.
std::size_t fechar_sessoes_orfas(App& app);
/// Reads the meeting's title and the machine name now, then posts the point in a task of its own.
/// A point that does not arrive logs DEBUG "ponto não chegou ao servidor" {error, ended} and is
/// lost. Blocking (one Store call); never fails.
void enviar_ponto_da_sessao(App& app, std::string_view session_id, std::string_view meeting_id, bool ended);

/// Hours between two times written with two decimals ("1.50"); a negative span counts as 0.
std::string hours_between(std::int64_t from_ms, std::int64_t to_ms);

}  // namespace zub::sessions
