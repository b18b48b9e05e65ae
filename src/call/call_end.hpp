#pragma once
// The end-of-meeting question: while this machine records, signs that the meeting is over (the
// room asks for a confirmation, the room fell asleep in silence, the meeting application let go
// of the microphone) open one question at a time; it is answered, withdrawn, or ends the
// recording when its deadline passes unanswered. State: `FimDaCall`; every operation holds its
// lock only to read or change fields, never while it emits, logs, calls out or waits.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "context/states.hpp"

namespace zub {
class App;
}

namespace zub::call {

inline constexpr std::string_view kRecordingQuestion = "recording:question";
inline constexpr std::string_view kMotivoHora = "hora";
inline constexpr std::string_view kMotivoSilencio = "silencio";
inline constexpr std::string_view kMotivoCall = "call";

/// What a sign hands to `abrir_pergunta`.
struct PedidoDePergunta {
    std::optional<std::uint64_t> horas;
    std::string chave;
    std::optional<std::string> app;
    std::chrono::nanoseconds prazo{0};  ///< the answer window
    std::string_view motivo;
};

/// The memory of one microphone watcher.
struct UsoDoMicrofone {
    std::map<std::string, std::chrono::steady_clock::time_point> desde;
    struct Candidato {
        std::string chave;
        std::chrono::steady_clock::time_point solto_em;
    };
    std::optional<Candidato> candidato;
};

// ---- called by the live transcription (any thread; never wait) ----

/// Arms the question for a recording of `meeting_id` (drops a pending one, null event) and starts
/// its microphone watcher.
void armar_fim_da_call(App& app, std::string_view meeting_id);
/// Forgets everything (null event when a question was pending); the watcher ends at its next cycle.
void limpar_pergunta(App& app);
/// The room asked whether the meeting goes on: a "hora" question, its window `deadline_s`
/// clamped to 15..300 s.
void perguntar_por_pedido_da_sala(App& app, std::uint64_t horas, std::uint64_t deadline_s);
/// Another participant confirmed: withdraws a pending "hora" question.
void retirar_pergunta_confirmada(App& app);
/// The room fell asleep (`asleep`) or woke up: opens or withdraws a "silencio" question.
void perguntar_por_silencio(App& app, bool asleep);

// ---- inside ----

/// True when `geracao` is the current arming and a live transcription runs here.
bool ainda_gravando(App& app, std::uint64_t geracao);
/// Opens a question unless the arming changed or one is pending (then dropped without a trace).
void abrir_pergunta(App& app, std::uint64_t geracao, std::string_view meeting_id, const PedidoDePergunta& pedido);
/// Takes the pending question out when its id is `id` (null event); false otherwise.
bool retirar_pergunta(App& app, std::uint64_t id);
/// A meeting application let go of the microphone: a "call" question.
void perguntar_por_microfone_solto(App& app, std::uint64_t geracao, std::string_view meeting_id,
                                   std::string_view chave);
/// The released application took the microphone again: withdraws its "call" question.
void devolver_pergunta_do_microfone(App& app, const std::set<std::string>& em_uso);
/// One cycle of the microphone memory: the released application now due for a question, or
/// none. `segundo` is the length of a second on the monotonic clock.
std::optional<std::string> aplicar_uso_do_microfone(UsoDoMicrofone& uso, std::chrono::steady_clock::time_point now,
                                                    const std::set<std::string>& em_uso,
                                                    std::chrono::nanoseconds segundo = std::chrono::seconds(1));
/// Released applications' order: meeting applications first, then by key.
bool ordenar_apps_do_microfone(const std::string& a, const std::string& b);

/// The pending question, or none (also when the lock is poisoned).
std::optional<PerguntaDaGravacao> pending_question(App& app);
/// The answer to question `id`: go on (the room is told) or stop (the recording ends). Does
/// nothing unless `id` is pending.
void answer_question(App& app, std::uint64_t id, bool keep);

/// The microphone watcher of one arming (every 2 s while the arming holds and a recording runs).
boost::asio::awaitable<void> vigiar_microfone(App& app, std::string meeting_id, std::uint64_t geracao);
/// The deadline of question `id`: after `prazo`, withdraws it and ends the recording.
boost::asio::awaitable<void> ninguem_respondeu(App& app, std::chrono::nanoseconds prazo, std::string motivo,
                                               std::uint64_t id);

}  // namespace zub::call
