/*
 * Asks whether a recorded meeting is over and stops the transcription when the answer is no longer
 * to keep it, or when nobody answers in time. Arming a meeting bumps a generation and starts a
 * microphone watcher bound to it. The room's request, silence and a released microphone all lead
 * to abrir_pergunta, which holds at most one pending question and starts its timer. Answer,
 * timeout and withdrawal all go through retirar_pergunta, where only the caller that removes the
 * question by id goes on to act. The shared state stays behind FimDaCall's lock, and events are
 * emitted after the lock is released.
 */
#include "call/call_end.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "call/meeting_windows.hpp"
#include "call/recording_link.hpp"
#include "call/records.hpp"
#include "call/titulo.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"

namespace zub::call {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::call::fim";
constexpr std::chrono::seconds kPeriodo{2};
constexpr std::chrono::seconds kPrazoPadrao{30};
// Bounds, in seconds, for the deadline the room asks for.
constexpr std::uint64_t kPrazoMinimoS = 15;
constexpr std::uint64_t kPrazoMaximoS = 300;
// How long an app must have held the microphone for its release to count: less for a known meeting
// app than for another one.
constexpr std::int64_t kSegurouAppDeReuniaoS = 10;
constexpr std::int64_t kSegurouOutroAppS = 60;
// The wait between a release and the question, so that a short drop of the microphone asks
// nothing.
constexpr std::int64_t kEsperaDoSoltoS = 10;

using Instante = std::chrono::steady_clock::time_point;

// Counts whole units of `segundo`, rounding down: 2.5 s is 2 with a unit of 1 s, and 25 with a
// unit of 100 ms. A reversed interval or a unit of zero or less gives 0, which also avoids
// dividing by zero.
std::int64_t segundos_inteiros(Instante from, Instante to, std::chrono::nanoseconds segundo) {
    if (to <= from || segundo.count() <= 0) return 0;
    return (to - from) / segundo;
}

// A null payload tells the listeners that no question is pending any more.
void emitir_pergunta(App& app, const std::optional<PerguntaDaGravacao>& pergunta) {
    emit_event(app, kRecordingQuestion,
               pergunta ? nlohmann::json(question_to_json(*pergunta)) : nlohmann::json(nullptr));
}

// A copy taken under the lock, so it can be out of date by the time it is used; abrir_pergunta
// compares the generation again for that reason.
struct Armacao {
    std::optional<std::string> reuniao;
    std::uint64_t geracao = 0;
};

// The armed meeting and generation; none when the state is missing or poisoned.
std::optional<Armacao> armacao(App& app) {
    auto fim = app.state<FimDaCall>();
    if (!fim) return std::nullopt;
    auto guard = fim->fields.lock();
    if (guard.poisoned()) return std::nullopt;
    return Armacao{guard->reuniao, guard->geracao};
}

// The pending question's id when its motive is `motivo`.
std::optional<std::uint64_t> pendente_de_motivo(App& app, std::string_view motivo) {
    auto fim = app.state<FimDaCall>();
    if (!fim) return std::nullopt;
    auto guard = fim->fields.lock();
    if (guard.poisoned() || !guard->pendente || guard->pendente->pergunta.motivo != motivo) return std::nullopt;
    return guard->pendente->pergunta.id;
}

// Bumps the generation, sets the armed meeting and takes the pending question out; false when
// the state is missing or poisoned (nothing changed).
bool rearmar(App& app, std::optional<std::string> reuniao, std::uint64_t& geracao, bool& havia_pergunta) {
    auto fim = app.state<FimDaCall>();
    if (!fim) return false;
    auto guard = fim->fields.lock();
    if (guard.poisoned()) return false;
    // Makes everything started for the previous meeting stale: its watcher ends at its next check,
    // and a question it still tries to open is refused.
    ++guard->geracao;
    guard->reuniao = std::move(reuniao);
    havia_pergunta = guard->pendente.has_value();
    guard->pendente.reset();
    geracao = guard->geracao;
    return true;
}

}  // namespace

// The state is re-armed before the watcher starts, because the watcher needs the new generation to
// recognise itself as current. The id is copied into the coroutine, which outlives the caller's
// view.
void armar_fim_da_call(App& app, std::string_view meeting_id) {
    std::uint64_t geracao = 0;
    bool havia_pergunta = false;
    if (!rearmar(app, std::string(meeting_id), geracao, havia_pergunta)) return;
    if (havia_pergunta) emitir_pergunta(app, std::nullopt);
    async::spawn_detached(app.runtime(), vigiar_microfone(app, std::string(meeting_id), geracao));
}

// Leaves no meeting armed and starts no watcher for the new generation, so the room's triggers
// return early until the next arming.
void limpar_pergunta(App& app) {
    std::uint64_t geracao = 0;
    bool havia_pergunta = false;
    if (!rearmar(app, std::nullopt, geracao, havia_pergunta)) return;
    if (havia_pergunta) emitir_pergunta(app, std::nullopt);
}

bool ainda_gravando(App& app, std::uint64_t geracao) {
    auto atual = armacao(app);
    return atual && atual->geracao == geracao && recording_now(app);
}

// The first question wins: while one is pending, or when the generation has moved on, the request
// is dropped without an event or a timer.
void abrir_pergunta(App& app, std::uint64_t geracao, std::string_view meeting_id, const PedidoDePergunta& pedido) {
    auto fim = app.state<FimDaCall>();
    if (!fim) return;
    std::int64_t agora_ms = std::max<std::int64_t>(0, app.clock().system_now_ms());
    PerguntaDaGravacao pergunta;
    {
        auto guard = fim->fields.lock();
        if (guard.poisoned() || guard->geracao != geracao || guard->pendente) return;
        // The counter is not reset on re-arming, so a late timer of an earlier meeting cannot
        // match a newer question's id.
        pergunta.id = ++guard->contador;
        pergunta.meetingId = std::string(meeting_id);
        pergunta.motivo = std::string(pedido.motivo);
        pergunta.app = pedido.app;
        pergunta.horas = pedido.horas;
        // The deadline as a system clock instant: at 1,000,000 ms with a 30 s term it is
        // 1,030,000. The timer below sleeps for the term itself and does not read this value.
        pergunta.prazoMs = agora_ms + std::chrono::duration_cast<std::chrono::milliseconds>(pedido.prazo).count();
        guard->pendente = PerguntaPendente{pergunta, pedido.chave};
    }
    emitir_pergunta(app, pergunta);
    // Nothing here cancels the timer. If the question leaves earlier, the timer wakes, fails to
    // find its id and ends.
    async::spawn_detached(app.runtime(), ninguem_respondeu(app, pedido.prazo, pergunta.motivo, pergunta.id));
}

// The id is compared and the question removed under one lock, so when an answer and the timeout
// race, only one of them gets true and ends the transcription.
bool retirar_pergunta(App& app, std::uint64_t id) {
    auto fim = app.state<FimDaCall>();
    if (!fim) return false;
    {
        auto guard = fim->fields.lock();
        if (guard.poisoned() || !guard->pendente || guard->pendente->pergunta.id != id) return false;
        guard->pendente.reset();
    }
    emitir_pergunta(app, std::nullopt);
    return true;
}

void perguntar_por_pedido_da_sala(App& app, std::uint64_t horas, std::uint64_t deadline_s) {
    auto atual = armacao(app);
    if (!atual || !atual->reuniao || !ainda_gravando(app, atual->geracao)) return;
    log::info(kTarget, "a sala pediu confirmação de que a reunião continua", {{"horas", std::to_string(horas)}});
    PedidoDePergunta pedido;
    pedido.horas = horas;
    // The room's deadline is brought into range: 5 becomes 15 and 900 becomes 300.
    pedido.prazo = std::chrono::seconds(std::clamp(deadline_s, kPrazoMinimoS, kPrazoMaximoS));
    pedido.motivo = kMotivoHora;
    abrir_pergunta(app, atual->geracao, *atual->reuniao, pedido);
}

void retirar_pergunta_confirmada(App& app) {
    // Only the id is carried out of the lock; if another question takes the place meanwhile, the
    // id no longer matches and nothing is withdrawn.
    auto id = pendente_de_motivo(app, kMotivoHora);
    if (id && retirar_pergunta(app, *id))
        log::info(kTarget, "outra pessoa confirmou que a reunião continua: pergunta retirada");
}

void perguntar_por_silencio(App& app, bool asleep) {
    // Waking withdraws only a question asked for silence; one with another motive stays pending.
    if (!asleep) {
        auto id = pendente_de_motivo(app, kMotivoSilencio);
        if (id && retirar_pergunta(app, *id)) log::info(kTarget, "voltaram a falar: pergunta do silêncio retirada");
        return;
    }
    auto atual = armacao(app);
    if (!atual || !atual->reuniao || !ainda_gravando(app, atual->geracao)) return;
    log::info(kTarget, "a sala dormiu por silêncio: perguntando se a reunião acabou");
    PedidoDePergunta pedido;
    pedido.prazo = kPrazoPadrao;
    pedido.motivo = kMotivoSilencio;
    abrir_pergunta(app, atual->geracao, *atual->reuniao, pedido);
}

void perguntar_por_microfone_solto(App& app, std::uint64_t geracao, std::string_view meeting_id,
                                   std::string_view chave) {
    log::info(kTarget, "a call soltou o microfone: perguntando se a reunião acabou", {{"app", std::string(chave)}});
    PedidoDePergunta pedido;
    // Kept with the pending question so that devolver_pergunta_do_microfone can recognise the same
    // app when it takes the microphone again.
    pedido.chave = std::string(chave);
    if (auto nome = nome_do_app_de_reuniao(chave)) pedido.app = std::string(*nome);
    pedido.prazo = kPrazoPadrao;
    pedido.motivo = kMotivoCall;
    abrir_pergunta(app, geracao, meeting_id, pedido);
}

// Questions without an app key, such as those for the hour or for silence, are not touched. The id
// is taken out of the block first because retirar_pergunta takes the same lock.
void devolver_pergunta_do_microfone(App& app, const std::set<std::string>& em_uso) {
    std::optional<std::uint64_t> id;
    if (auto fim = app.state<FimDaCall>()) {
        auto guard = fim->fields.lock();
        if (!guard.poisoned() && guard->pendente && !guard->pendente->chave.empty() &&
            em_uso.contains(guard->pendente->chave))
            id = guard->pendente->pergunta.id;
    }
    if (id && retirar_pergunta(app, *id)) log::info(kTarget, "a call voltou a usar o microfone — pergunta retirada");
}

// Known meeting apps come first, then key order. This decides which app gets the single candidate
// place when several let go in the same cycle.
bool ordenar_apps_do_microfone(const std::string& a, const std::string& b) {
    bool reuniao_a = nome_do_app_de_reuniao(a).has_value();
    bool reuniao_b = nome_do_app_de_reuniao(b).has_value();
    if (reuniao_a != reuniao_b) return reuniao_a;
    return a < b;
}

// Takes one reading and returns an app's key once its release deserves a question. With a unit of
// 1 s, a meeting app first seen at 0 and gone at 12 has held for 12, at least the 10 required, and
// becomes the candidate; the first call at 22 or later returns it, unless a reading in between
// shows it back. Another kind of app gone after 40 is below 60 and is forgotten.
std::optional<std::string> aplicar_uso_do_microfone(UsoDoMicrofone& uso, Instante now,
                                                    const std::set<std::string>& em_uso,
                                                    std::chrono::nanoseconds segundo) {
    // try_emplace keeps the first time seen; overwriting it would restart the hold at each
    // reading.
    for (const auto& key : em_uso) uso.desde.try_emplace(key, now);
    if (uso.candidato && em_uso.contains(uso.candidato->chave)) uso.candidato.reset();

    // Collected apart because the loop below erases from the map, and so that releases are judged
    // in sorted order.
    std::vector<std::string> soltos;
    for (const auto& [key, since] : uso.desde)
        if (!em_uso.contains(key)) soltos.push_back(key);
    std::sort(soltos.begin(), soltos.end(), ordenar_apps_do_microfone);
    for (const auto& key : soltos) {
        auto since = uso.desde.at(key);
        uso.desde.erase(key);
        std::int64_t minimo = nome_do_app_de_reuniao(key) ? kSegurouAppDeReuniaoS : kSegurouOutroAppS;
        // A candidate already waiting is not replaced, and a release that finds the place taken is
        // dropped, since its entry is already erased.
        if (!uso.candidato && segundos_inteiros(since, now, segundo) >= minimo)
            uso.candidato = UsoDoMicrofone::Candidato{key, now};
    }
    if (uso.candidato && segundos_inteiros(uso.candidato->solto_em, now, segundo) >= kEsperaDoSoltoS) {
        std::string key = std::move(uso.candidato->chave);
        // Cleared so that one release is reported once; the key was moved out beforehand.
        uso.candidato.reset();
        return key;
    }
    return std::nullopt;
}

std::optional<PerguntaDaGravacao> pending_question(App& app) {
    auto fim = app.state<FimDaCall>();
    if (!fim) return std::nullopt;
    auto guard = fim->fields.lock();
    if (guard.poisoned() || !guard->pendente) return std::nullopt;
    return guard->pendente->pergunta;
}

void answer_question(App& app, std::uint64_t id, bool keep) {
    // Copied before the withdrawal, which destroys the pending question that holds it.
    std::optional<std::string> meeting_id;
    if (auto fim = app.state<FimDaCall>()) {
        auto guard = fim->fields.lock();
        if (!guard.poisoned() && guard->pendente && guard->pendente->pergunta.id == id)
            meeting_id = guard->pendente->pergunta.meetingId;
    }
    // An id that is no longer pending changes nothing: a late answer neither stops the
    // transcription nor confirms to the room.
    if (!retirar_pergunta(app, id)) return;
    if (!keep) {
        log::info(kTarget, "a reunião acabou — a transcrição parou");
        end_transcription(app);
        return;
    }
    log::info(kTarget, "a reunião continua — a gravação segue");
    if (!send_to_open_room(app, meeting_id.value_or(""), nlohmann::json{{"type", "confirm"}}))
        log::warn(kTarget, "a confirmação não chegou à sala: sem conexão com ela agora");
}

boost::asio::awaitable<void> vigiar_microfone(App& app, std::string meeting_id, std::uint64_t geracao) {
    UsoDoMicrofone uso;
    std::set<std::string> antes;
    // Not reset after a good reading, so each watcher warns at most once.
    bool aviso_dado = false;
    auto& mic = app.mic_users();
    for (;;) {
        co_await async::sleep_for(app.clock(), kPeriodo);
        // Checked after the sleep, so a replaced watcher ends within about one period. A re-arming
        // during the reading below is caught by the generation test in abrir_pergunta.
        if (!ainda_gravando(app, geracao)) co_return;
        // Empty when the pool job threw, an error when the reading failed, otherwise the apps in
        // use. Both failures skip the cycle with `antes` and `uso` untouched; treating them as an
        // empty set would look like every app letting go.
        std::optional<std::expected<std::set<std::string>, std::string>> leitura;
        try {
            leitura = co_await async::on_pool(app.blocking(), [&mic] { return quem_usa_o_microfone(mic); });
        } catch (const std::exception&) {
            // The job itself failed: this cycle is skipped.
        }
        if (!leitura) continue;
        if (!*leitura) {
            if (!aviso_dado)
                log::warn(kTarget, "não deu para saber quem usa o microfone", {{"error", leitura->error()}});
            aviso_dado = true;
            continue;
        }
        const std::set<std::string>& em_uso = **leitura;
        for (const auto& key : em_uso)
            if (!antes.contains(key)) log::info(kTarget, "microfone: pegou", {{"app", key}});
        for (const auto& key : antes)
            if (!em_uso.contains(key)) log::info(kTarget, "microfone: soltou", {{"app", key}});
        antes = em_uso;
        // Comes before the new release is judged, since a question still pending would make
        // abrir_pergunta drop the next one.
        devolver_pergunta_do_microfone(app, em_uso);
        Clock& clock = app.clock();
        if (auto solto =
                aplicar_uso_do_microfone(uso, clock.steady_now(), em_uso, clock.scaled(std::chrono::seconds(1))))
            perguntar_por_microfone_solto(app, geracao, meeting_id, *solto);
    }
}

// The timeout of one question. Its arguments are held by value because it outlives abrir_pergunta;
// the motive serves only the log.
boost::asio::awaitable<void> ninguem_respondeu(App& app, std::chrono::nanoseconds prazo, std::string motivo,
                                               std::uint64_t id) {
    co_await async::sleep_for(app.clock(), prazo);
    if (!retirar_pergunta(app, id)) co_return;
    log::info(kTarget, "ninguém respondeu: a transcrição parou", {{"motivo", motivo}});
    end_transcription(app);
}

}  // namespace zub::call
