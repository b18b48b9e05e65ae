#include "transcription/start.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "audio/capture.hpp"
#include "audio/settings.hpp"
#include "call/call_end.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "copilot/copilot.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "live/entrada.hpp"
#include "live/room_socket.hpp"
#include "overlay/floating_windows.hpp"
#include "sessions/stt_session.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/hints.hpp"
#include "transcription/mix/mixer.hpp"
#include "transcription/rota_da_sala.hpp"
#include "transcription/run_loop.hpp"

namespace zub::transcription {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

using StartResult = std::expected<nlohmann::ordered_json, TranscriptionError>;

TranscriptionError locked() {
    return TranscriptionError{TranscriptionError::Locked{}};
}
TranscriptionError room() {
    return TranscriptionError{TranscriptionError::Room{}};
}

// What the blocking reads of the start gather: the hints, the device choice and the last
// stored segment's time.
struct StoredInputs {
    Pistas pistas;
    audio::AudioSettings devices;
    std::int64_t last_at_ms = 0;
};

StoredInputs read_stored_inputs(App& app, const std::string& meeting_id, const std::optional<std::string>& language) {
    StoredInputs inputs;
    auto store = app.state<Store>();
    if (!store) {
        inputs.pistas.language = language;
        return inputs;
    }
    inputs.pistas = pistas_da_reuniao(*store, meeting_id, language);
    inputs.devices = audio::read_audio_settings(*store).value_or(audio::AudioSettings{});
    inputs.last_at_ms = last_segment_at_ms(*store, meeting_id).value_or(0);
    return inputs;
}

// Takes the running transcription out of `Live` and ends it (its room membership leaves under
// the lock, `Live` before `Salas`); answers the ended meeting. A poisoned `Live` is an error.
std::expected<std::optional<std::string>, TranscriptionError> end_previous(App& app) {
    auto live = app.state<Live>();
    if (!live) return std::unexpected(locked());
    auto guard = live->current.lock();
    if (guard.poisoned()) return std::unexpected(locked());
    if (!guard->has_value()) return std::optional<std::string>{};
    LiveSession previous = std::move(**guard);
    guard->reset();
    previous.end();
    log::info(kTarget, "transcrição anterior encerrada para dar lugar à nova",
              {{"reuniao", previous.snapshot.meeting_id}});
    return std::optional<std::string>(previous.snapshot.meeting_id);
}

// Stores `session` in `Live`; one found there (an overlapping start stored it) is ended
// quietly and its meeting answered. A poisoned `Live` ends `session` and is an error.
std::expected<std::optional<std::string>, TranscriptionError> store_session(App& app, LiveSession session) {
    auto live = app.state<Live>();
    if (!live) {
        session.end();
        return std::unexpected(locked());
    }
    auto guard = live->current.lock();
    if (guard.poisoned()) {
        session.end();
        return std::unexpected(locked());
    }
    std::optional<std::string> replaced;
    if (guard->has_value()) {
        replaced = (*guard)->snapshot.meeting_id;
        (*guard)->end();
    }
    *guard = std::move(session);
    return replaced;
}

sessions::SessionStop open_session(App& app, const std::string& meeting_id) {
    return sessions::abrir_sessao_stt(app, meeting_id);
}

// Opens the room socket in at most `kRoomConnectAttempts` attempts, pausing between two; each
// failed attempt is logged with its number and code.
asio::awaitable<std::optional<live::ConexaoDaSala>> connect_with_retries(App& app, const live::Audio& ticket) {
    for (int attempt = 1; attempt <= kRoomConnectAttempts; ++attempt) {
        // Moved-in arguments only: a copy made inside the awaited call would be a temporary
        // that this compiler may destroy twice.
        std::string url = ticket.url;
        std::string token = ticket.token;
        // The recording's room runs on the audio thread, beside the mixer.
        std::optional<asio::any_io_executor> on = audio_executor(app);
        auto opened = co_await live::connect_room_socket(app, std::move(url), std::move(token), true, std::move(on));
        if (opened) co_return std::optional<live::ConexaoDaSala>(std::move(*opened));
        log::warn(kTarget, "a sala de transcrição não abriu",
                  {{"tentativa", std::to_string(attempt)}, {"codigo", std::string(opened.error().code())}});
        if (attempt < kRoomConnectAttempts)
            co_await async::sleep_for(app.clock(), app.settings().live_connect_retry_pause);
    }
    co_return std::nullopt;
}

void spawn_run_loop(App& app, LoopContext loop) {
    async::spawn_detached(app.runtime(), run_live_transcription(std::move(loop)));
}

// The steps after the stored reads; `replaced` tells whether a running transcription was ended.
asio::awaitable<StartResult> run_start(App& app, std::string meeting_id, std::optional<std::string> language,
                                       bool& replaced) {
    auto previous = end_previous(app);
    if (!previous) co_return std::unexpected(previous.error());
    if (*previous) {
        replaced = true;
        live::esquecer_audio_da_reuniao(app, **previous);
    }

    auto inputs = co_await async::on_pool(
        app.blocking(), [&app, &meeting_id, &language] { return read_stored_inputs(app, meeting_id, language); });
    const std::int64_t now = std::max<std::int64_t>(app.clock().system_now_ms(), 0);
    const std::int64_t clock_origin_ms = now - inputs.last_at_ms;

    std::string join_meeting = meeting_id;
    auto sala = co_await live::entrar_na_sala_ao_vivo(app, std::move(join_meeting), true);
    parar_de_acompanhar_nota(app);
    if (!sala) {
        live::esquecer_audio_da_reuniao(app, meeting_id);
        co_return std::unexpected(room());
    }

    auto connection = co_await connect_with_retries(app, sala->audio);
    if (!connection) {
        live::esquecer_audio_da_reuniao(app, meeting_id);
        co_return std::unexpected(room());
    }
    const std::uint32_t rate = connection->sampleRate;

    auto membership = std::make_shared<live::InteresseNaSala>(
        live::entrar_no_socket_da_sala(app, *sala, live::Papel::Gravacao, meeting_id));

    // The hints go first on the connection, queued before the route carries any audio to it (on
    // the route's own text path they could reach the socket after the first audio blocks).
    std::string hints_text = hints_message(inputs.pistas);
    std::string hints_message = hints_text;
    auto queued = co_await connection->text.send(std::move(hints_message));
    if (!queued) log::warn(kTarget, "a sala fechou antes de receber as pistas do modelo");

    auto route = std::make_shared<RotaDaSala>();
    ligar_rota(*route, std::move(connection->audio),
               std::optional<async::Sender<std::string>>(std::move(connection->text)));
    async::Sender<std::string> text_front = abrir_texto_da_rota(app, route);

    // The recording's audio thread: both captures' blocks, the mix and the hand-off to the room.
    auto inputs_of_mixer = mix_into_route(app, rate, route);

    if (auto monitor = app.state<AudioMonitor>(); monitor && audio::stop_audio_meters(*monitor)) {
        log::info(kTarget, "medidor soltou o microfone para a gravação");
    }

    std::optional<audio::CaptureSink> mic_sink(std::in_place);
    mic_sink->queue = std::move(inputs_of_mixer.first);
    mic_sink->rate = rate;
    mic_sink->gain = kMicrophoneGain;
    audio::AudioSettings mic_devices = inputs.devices;
    auto mic = co_await audio::open_audio_capture_async(app, std::move(mic_devices), false, std::move(mic_sink));
    if (!mic) {
        // Nothing of the route is kept: the connection goes with it, the membership leaves.
        desligar_rota(*route);
        membership.reset();
        live::esquecer_audio_da_reuniao(app, meeting_id);
        co_return std::unexpected(TranscriptionError{mic.error()});
    }
    std::vector<CaptureHandle> captures;
    captures.push_back(std::move(*mic));

    std::optional<audio::CaptureSink> system_sink(std::in_place);
    system_sink->queue = std::move(inputs_of_mixer.second);
    system_sink->rate = rate;
    system_sink->gain = kSystemOutputGain;
    audio::AudioSettings system_devices = inputs.devices;
    auto system =
        co_await audio::open_audio_capture_async(app, std::move(system_devices), true, std::move(system_sink));
    const bool system_audio = system.has_value();
    if (system) {
        captures.push_back(std::move(*system));
    } else {
        log::warn(kTarget, "áudio do sistema fora da transcrição", {{"error", std::string(system.error().log_text())}});
    }

    auto live_state = app.state<Live>();
    const std::uint64_t number = live_state ? live_state->next_number.fetch_add(1) : 0;

    LoopContext loop;
    loop.app = &app;
    loop.events = std::move(connection->events);
    loop.meeting_id = meeting_id;
    loop.clock_origin_ms = clock_origin_ms;
    loop.side = "them";
    loop.hints_text = std::move(hints_text);
    loop.route = route;
    loop.number = number;
    loop.rate = rate;
    spawn_run_loop(app, std::move(loop));

    auto session_stop = co_await async::on_pool(app.blocking(), [&app, &meeting_id] {
        return std::make_shared<sessions::SessionStop>(open_session(app, meeting_id));
    });
    std::vector<sessions::SessionStop> session_stops;
    session_stops.push_back(std::move(*session_stop));
    session_stop.reset();

    LiveSession session;
    session.snapshot.meeting_id = meeting_id;
    session.snapshot.room_id = sala->liveMeetingId;
    session.snapshot.clock_origin_ms = clock_origin_ms;
    session.snapshot.recording = true;
    session.snapshot.system_audio = system_audio;
    session.room_sender = [sender = std::move(text_front)](std::string text) mutable {
        return sender.try_send(std::move(text)).has_value();
    };
    session.number = number;
    session.holds = LiveHolds(std::move(captures), std::move(session_stops), std::move(membership));
    LiveSnapshot snapshot = session.snapshot;

    auto stored = store_session(app, std::move(session));
    if (!stored) {
        live::esquecer_audio_da_reuniao(app, meeting_id);
        co_return std::unexpected(stored.error());
    }
    if (*stored && **stored != meeting_id) live::esquecer_audio_da_reuniao(app, **stored);

    log::info(kTarget, "transcrição ao vivo iniciada", {{"system_audio", system_audio ? "true" : "false"}});
    auto state = transcription_state_json(snapshot);
    emit_event(app, kTranscriptionState, nlohmann::json(state));
    // Its first refresh waits for the window thread: on the blocking pool, off the runtime.
    co_await async::on_pool(app.blocking(), [&app] { overlay::start_overlay_watcher(app, true); });
    copilot::copilot_vincular_reuniao(app, meeting_id);
    call::armar_fim_da_call(app, meeting_id);
    co_return state;
}

}  // namespace

std::string_view TranscriptionError::code() const {
    if (std::holds_alternative<Locked>(kind)) return "live_locked";
    if (std::holds_alternative<Room>(kind)) return "live_room";
    return std::get<Capture>(kind).code();
}

std::string_view TranscriptionError::log_text() const {
    if (std::holds_alternative<Locked>(kind)) return "não deu para acessar o estado da transcrição";
    if (std::holds_alternative<Room>(kind)) return "a sala de transcrição não conectou";
    return std::get<Capture>(kind).log_text();
}

asio::awaitable<StartResult> start_live_transcription(App& app, std::string meeting_id,
                                                      std::optional<std::string> language) {
    bool replaced = false;
    auto started = co_await run_start(app, std::move(meeting_id), std::move(language), replaced);
    if (started) co_return started;
    log::warn(kTarget, "transcrição ao vivo não iniciou", {{"error", std::string(started.error().log_text())}});
    // A transcription ended for this start stays ended: the interface must not go on showing it.
    if (replaced && !recording_now(app)) announce_transcription_ended(app);
    co_return started;
}

}  // namespace zub::transcription
