#include "transcription/run_loop.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "context/app.hpp"
#include "context/exit_holds.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/async/chan.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "live/entrada.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/eventos_da_sala.hpp"

namespace zub::transcription {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = kLoopTarget;
constexpr std::string_view kLoopFault = "a transcrição parou por uma falha inesperada";
constexpr std::string_view kLoopFaultReason = "falha_interna";

// The most segments stored in one transaction: a replay after a reconnection arrives as a burst,
// and one flush of the log for many segments keeps it from trailing far behind the room.
constexpr std::size_t kSegmentBurst = 256;

struct LoopHookSlot {
    std::mutex mutex;
    LoopHooks hooks;
};

// A burst: when the event taken is a segment, the segments already queued behind it are taken
// too (up to kSegmentBurst), and the first other event that turns up closes the burst.
void take_segment_burst(async::Receiver<live::EventoDaSala>& events, std::vector<live::EventoDaSala>& taken) {
    while (std::holds_alternative<live::evento::Segment>(taken.back()) && taken.size() < kSegmentBurst) {
        auto more = events.try_recv();
        if (!more) return;
        taken.push_back(std::move(*more));
    }
}

// After a rejoin of a transcription that is no longer current: the join marked the meeting as
// carrying this machine's audio again; the mark goes unless a transcription of that meeting
// runs now (a newer start keeps its own mark).
void forget_stale_audio_mark(App& app, const std::string& meeting_id) {
    auto now = live_snapshot(app);
    if (now && now->meeting_id == meeting_id) return;
    live::esquecer_audio_da_reuniao(app, meeting_id);
}

enum class Reconnected { listening, ended, give_up };

// Runs outside the coroutine frame's operands: the room hold of the new room, handed to the
// running session (dropped at once when the session is no longer this one).
void move_into_room(LoopState& s, const live::SalaAoVivo& sala) {
    auto hold = std::make_shared<live::InteresseNaSala>(
        live::entrar_no_socket_da_sala(s.app, sala, live::Papel::Gravacao, s.context.meeting_id));
    if (replace_live_room_membership(s.app, s.context.number, std::move(hold))) {
        s.context.live_meeting_id = sala.liveMeetingId;
    }
}

asio::awaitable<Reconnected> reconnect(LoopState& s) {
    LoopContext& c = s.context;
    App& app = s.app;
    desligar_rota(*c.route);
    // A connection that dropped soon after it opened continues the back-off after its step.
    bool short_lived = app.clock().steady_now() - s.connected_at < app.clock().scaled(c.short_lived);
    std::size_t first = short_lived ? s.connected_step + 1 : 1;
    if (first > 1) {
        log::warn(kTarget, "a sala caiu logo depois de voltar", {{"proxima_tentativa", std::to_string(first)}});
    }
    for (std::size_t k = first; k <= c.backoff.size(); ++k) {
        const std::string attempt = std::to_string(k);
        co_await async::sleep_for(app.clock(), c.backoff[k - 1]);
        if (!live_is_current(app, c.number)) co_return Reconnected::ended;

        std::string meeting_id = c.meeting_id;
        auto sala = co_await live::entrar_na_sala_ao_vivo(app, std::move(meeting_id), true);
        if (!sala) {
            log::warn(kTarget, "a sala ainda não voltou — sem entrada", {{"tentativa", attempt}});
            continue;
        }
        if (!live_is_current(app, c.number)) {
            forget_stale_audio_mark(app, c.meeting_id);
            co_return Reconnected::ended;
        }

        std::string url = sala->audio.url;
        std::string token = sala->audio.token;
        // The recording's room runs on the audio thread, beside the mixer.
        std::optional<asio::any_io_executor> on = audio_executor(app);
        auto conn = co_await live::connect_room_socket(app, std::move(url), std::move(token), true, std::move(on));
        if (!conn) {
            log::warn(kTarget, "a sala ainda não voltou",
                      {{"tentativa", attempt}, {"codigo", std::string((conn.error()).code())}});
            continue;
        }
        if (conn->sampleRate != c.rate) {
            log::warn(kTarget, "a sala voltou pedindo outra taxa de áudio",
                      {{"antes", std::to_string(c.rate)}, {"agora", std::to_string(conn->sampleRate)}});
            co_return Reconnected::give_up;
        }
        if (!live_is_current(app, c.number)) co_return Reconnected::give_up;

        // The hints go first on the new connection, before the route carries any audio to it.
        std::string hints = c.hints_text;
        (void)co_await conn->text.send(std::move(hints));

        if (!ligar_rota(*c.route, std::move(conn->audio), std::move(conn->text))) co_return Reconnected::give_up;
        if (sala->liveMeetingId != c.live_meeting_id) move_into_room(s, *sala);
        log::info(kTarget, "a conexão com a sala voltou", {{"tentativa", attempt}});

        c.events = std::move(conn->events);
        s.reconnect_wanted = false;
        s.connected_at = app.clock().steady_now();
        s.connected_step = k;
        emit_meeting_id(app, kTranscriptionResumed, c.meeting_id);
        emit_meeting_id(app, kTranscriptionReconnected, c.meeting_id);
        co_return Reconnected::listening;
    }
    co_return Reconnected::give_up;
}

void give_up(LoopState& s) {
    App& app = s.app;
    if (!live_is_current(app, s.context.number)) {
        forget_stale_audio_mark(app, s.context.meeting_id);
        return;
    }
    log::warn(kTarget, "a sala não voltou — a gravação parou");
    end_live_transcription(app);
    emit_failure(app, s.context.side, "sala_nao_voltou");
}

asio::awaitable<void> carry_live_transcription(LoopContext context) {
    LoopState s{context, *context.app, {}, false, context.app->clock().steady_now(), 0};
    for (;;) {
        auto event = co_await context.events.recv();
        if (event) {
            std::vector<live::EventoDaSala> taken;
            taken.push_back(std::move(*event));
            take_segment_burst(context.events, taken);
            co_await async::on_pool(s.app.blocking(), [&s, &taken] { handle_events(s, taken); });
            continue;
        }
        if (!s.reconnect_wanted) co_return;
        auto outcome = co_await reconnect(s);
        if (outcome == Reconnected::listening) continue;
        if (outcome == Reconnected::give_up) give_up(s);
        co_return;
    }
}

// A bug that throws inside the loop must not leave "recording" set with nothing stored and no
// one listening: the transcription ends as a failure the user sees.
void end_after_fault(App& app, std::uint64_t number, const std::string& side, const std::string& what) {
    log::error(kTarget, kLoopFault, {{"error", what}});
    if (!live_is_current(app, number)) return;
    end_live_transcription(app);
    emit_failure(app, side, std::string(kLoopFaultReason));
}

}  // namespace

asio::awaitable<void> run_live_transcription(LoopContext context) {
    App& app = *context.app;
    // An exit waits (bounded) for the loop to see its room connection end.
    ExitHold exit_hold(app);
    const std::uint64_t number = context.number;
    const std::string side = context.side;
    std::string fault;
    try {
        co_await carry_live_transcription(std::move(context));
        co_return;
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "exceção desconhecida";
    }
    end_after_fault(app, number, side, fault);
}

void attach_loop_hooks(App& app, LoopHooks hooks) {
    auto& slot = app.ensure<LoopHookSlot>();
    std::lock_guard lock(slot.mutex);
    slot.hooks = std::move(hooks);
}

LoopHooks loop_hooks(App& app) {
    auto& slot = app.ensure<LoopHookSlot>();
    std::lock_guard lock(slot.mutex);
    return slot.hooks;
}

}  // namespace zub::transcription
