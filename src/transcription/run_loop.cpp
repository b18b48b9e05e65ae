#include "transcription/run_loop.hpp"

#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "call/call_end.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/exit_holds.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "copilot/copilot.hpp"
#include "falantes/voices.hpp"
#include "lib/async/chan.hpp"
#include "lib/async/sleep.hpp"
#include "lib/json/instances.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/overloaded.hpp"
#include "live/entrada.hpp"
#include "recap/recap.hpp"
#include "storage/speakers.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/espelhar_mudanca_da_sala.hpp"
#include "transcription/gravar_trecho_da_sala.hpp"

namespace zub::transcription {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::transcription";
constexpr std::string_view kLoopFault = "a transcrição parou por uma falha inesperada";
constexpr std::string_view kLoopFaultReason = "falha_interna";

// The most segments stored in one transaction: a replay after a reconnection arrives as a burst,
// and one flush of the log for many segments keeps it from trailing far behind the room.
constexpr std::size_t kSegmentBurst = 256;

struct LoopHookSlot {
    std::mutex mutex;
    LoopHooks hooks;
};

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

void emit_meeting_id(App& app, std::string_view event, const std::string& meeting_id) {
    emit_event(app, event, nlohmann::json(meeting_id));
}

void emit_failure(App& app, const std::string& side, std::string reason) {
    emit_event(app, kTranscriptionFailed, to_json(TranscriptionFailure{side, std::move(reason)}));
}

// now − origin, saturated, never below 0; a clock before the epoch counts as 0.
std::int64_t transcript_time(std::int64_t now_ms, std::int64_t origin_ms) {
    if (now_ms < 0) now_ms = 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (origin_ms < 0 && now_ms > kMax + origin_ms) return kMax;
    const std::int64_t at = now_ms - origin_ms;
    return at < 0 ? 0 : at;
}

// The transcript time of a segment number: that of its first sighting.
std::int64_t segment_time(LoopState& s, std::int64_t seq) {
    auto [it, inserted] = s.first_sightings.try_emplace(std::to_string(seq), 0);
    if (inserted) it->second = transcript_time(s.app.clock().system_now_ms(), s.context.clock_origin_ms);
    return it->second;
}

// Segments that arrived together, in arrival order: voices handed over, times taken, all stored
// in one transaction and announced, then the new ones that are not replays heard by the copilot.
void handle_segments(LoopState& s, std::span<const live::evento::Segment* const> segments) {
    const auto& meeting_id = s.context.meeting_id;
    std::vector<RoomSegmentInput> inputs;
    inputs.reserve(segments.size());
    for (const auto* segment : segments) {
        if (segment->speaker && segment->speakerEmail) {
            falantes::gravar_vozes(s.app, meeting_id, *segment->speaker, *segment->speakerEmail, segment->speakerName);
        }
        inputs.push_back(RoomSegmentInput{segment->seq, segment_time(s, segment->seq), segment->text, segment->speaker,
                                          segment->speakerName, segment->replay});
    }
    const auto added = store_room_segments(s.app, meeting_id, inputs);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = *segments[i];
        if (!added[i] || segment.replay) continue;
        // The copilot keeps the voice label and the name apart; with neither the turn is the
        // other side's and reads as a participant.
        copilot::copilot_ouvir_fala(s.app, meeting_id,
                                    Fala{segment.speaker, segment.speakerName, segment.text, inputs[i].at_ms});
    }
}

// The recap data as a record, or the reading error.
std::expected<Recap, std::string> read_room_recap(const std::string& data) {
    auto parsed = json::parse_strict(data);
    if (!parsed) {
        const auto& e = parsed.error();
        return std::unexpected(e.message + " at line " + std::to_string(e.line) + " column " +
                               std::to_string(e.column));
    }
    auto recap = recap::read_recap(data);
    if (!recap) return std::unexpected(std::string("not a Recap record"));
    return std::move(*recap);
}

void handle_recap(LoopState& s, const live::evento::Recap& event) {
    auto recap = read_room_recap(event.data);
    if (!recap) {
        log::warn(kTarget, "recap da sala veio ilegível", {{"error", recap.error()}});
    } else {
        recap->meetingId = s.context.meeting_id;
        auto store = s.app.state<Store>();
        if (!store) {
            log::warn(kTarget, "recap da sala não foi gravado", {{"error", "storage_open"}});
        } else if (auto saved = save_recap(*store, *recap); !saved) {
            log::warn(kTarget, "recap da sala não foi gravado", {{"error", std::string((saved.error()).log_text())}});
        }
    }
    emit_meeting_id(s.app, kLiveRecap, s.context.meeting_id);
}

void handle_recap_check(LoopState& s, const live::evento::RecapCheck& event) {
    auto store = s.app.state<Store>();
    if (!store) {
        log::warn(kTarget, "marca do recap não foi gravada", {{"error", "storage_open"}});
    } else if (auto saved = set_recap_item_done(*store, s.context.meeting_id, event.text, event.done); !saved) {
        log::warn(kTarget, "marca do recap não foi gravada", {{"error", std::string((saved.error()).log_text())}});
    }
    emit_meeting_id(s.app, kLiveRecap, s.context.meeting_id);
}

void handle_speaker(LoopState& s, const live::evento::Speaker& event) {
    auto store = s.app.state<Store>();
    if (!store) {
        log::warn(kTarget, "não deu para gravar de quem é a voz", {{"error", "storage_open"}});
    } else if (auto saved = assign_speaker(*store, s.context.meeting_id, event.personId, event.name, event.label);
               !saved) {
        log::warn(kTarget, "não deu para gravar de quem é a voz", {{"error", std::string((saved.error()).log_text())}});
    }
    emit_meeting_id(s.app, kMeetingVoices, s.context.meeting_id);
}

void handle_paused(LoopState& s, const live::evento::Paused& event) {
    if (event.reason == live::kSalaCaiu) s.reconnect_wanted = true;
    if (event.reason == "sem_confirmacao") {
        log::warn(kTarget, "a sala encerrou: ninguém confirmou que a reunião continua");
        // The end runs by itself; the loop goes on until the ended session closes the room.
        App* app = &s.app;
        asio::post(app->runtime(), [app] { end_live_transcription(*app); });
    }
    emit_failure(s.app, s.context.side, event.reason);
}

// One event, handled to the end (every storage call and emit) before the next is taken.
void handle_event(LoopState& s, const live::EventoDaSala& event) {
    App& app = s.app;
    const auto& meeting_id = s.context.meeting_id;
    std::visit(
        Overloaded{
            [&](const live::evento::Segment& e) {
                const live::evento::Segment* one[] = {&e};
                handle_segments(s, one);
            },
            [&](const live::evento::Confirm& e) { call::perguntar_por_pedido_da_sala(app, e.hours, e.deadlineS); },
            [&](const live::evento::Confirmed&) { call::retirar_pergunta_confirmada(app); },
            [&](const live::evento::Idle& e) { call::perguntar_por_silencio(app, e.asleep); },
            [&](const live::evento::Resumed&) { emit_meeting_id(app, kTranscriptionResumed, meeting_id); },
            [&](const live::evento::Paused& e) { handle_paused(s, e); },
            [&](const live::evento::Note& e) {
                emit_event(app, kLiveNote, to_json(RoomUpdateEvent{meeting_id, e.update}));
            },
            [&](const live::evento::Presence& e) {
                emit_event(app, kLivePresence, to_json(RoomUpdateEvent{meeting_id, e.state}));
            },
            [&](const live::evento::NoteCompact&) { emit_meeting_id(app, kLiveNoteCompact, meeting_id); },
            [&](const live::evento::Recap& e) { handle_recap(s, e); },
            [&](const live::evento::RecapCheck& e) { handle_recap_check(s, e); },
            [&](const live::evento::Meeting& e) {
                espelhar_mudanca_da_sala(app, meeting_id, e.title, FieldChange::keep(), FieldChange::keep(),
                                         FieldChange::keep());
                if (e.reclassified) {
                    if (auto reread = loop_hooks(app).reread_room) reread(app, meeting_id);
                }
            },
            [&](const live::evento::Speaker& e) { handle_speaker(s, e); },
        },
        event);
}

// A burst: when the event taken is a segment, the segments already queued behind it are taken
// too (up to kSegmentBurst), and the first other event that turns up closes the burst.
void take_segment_burst(async::Receiver<live::EventoDaSala>& events, std::vector<live::EventoDaSala>& taken) {
    while (std::holds_alternative<live::evento::Segment>(taken.back()) && taken.size() < kSegmentBurst) {
        auto more = events.try_recv();
        if (!more) return;
        taken.push_back(std::move(*more));
    }
}

// Events taken together, in order: a run of segments is stored as one burst; every storage call
// and emit of an event completes before the next event is handled.
void handle_events(LoopState& s, const std::vector<live::EventoDaSala>& taken) {
    std::vector<const live::evento::Segment*> run;
    for (const auto& event : taken) {
        if (const auto* segment = std::get_if<live::evento::Segment>(&event)) {
            run.push_back(segment);
            continue;
        }
        if (!run.empty()) handle_segments(s, run);
        run.clear();
        handle_event(s, event);
    }
    if (!run.empty()) handle_segments(s, run);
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
