#include "transcription/start.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "context/app.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "live/entrada.hpp"
#include "live/room_socket.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/hints.hpp"
#include "transcription/rota_da_sala.hpp"
#include "transcription/start_steps.hpp"

namespace zub::transcription {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

// The meetings whose recording is starting. Synchronisation leaves them alone, as it leaves the
// one being recorded: a start reads and then writes under the meeting's id over several awaits.
struct StartsUnderWay {
    std::mutex mutex;
    std::multiset<std::string, std::less<>> meetings;
};

// Marks a start of `meeting_id` under way for its own lifetime.
class StartMark {
public:
    StartMark(App& app, std::string meeting_id) : slot_(app.ensure<StartsUnderWay>()) {
        std::lock_guard lock(slot_.mutex);
        entry_ = slot_.meetings.insert(std::move(meeting_id));
    }
    ~StartMark() {
        std::lock_guard lock(slot_.mutex);
        slot_.meetings.erase(entry_);
    }
    StartMark(const StartMark&) = delete;
    StartMark& operator=(const StartMark&) = delete;

private:
    StartsUnderWay& slot_;
    std::multiset<std::string, std::less<>>::iterator entry_;
};

TranscriptionError room() {
    return TranscriptionError{TranscriptionError::Room{}};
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

    audio::AudioSettings devices = inputs.devices;
    auto captures = co_await open_captures(app, std::move(devices), rate, std::move(inputs_of_mixer));
    if (!captures) {
        // Nothing of the route is kept: the connection goes with it, the membership leaves.
        desligar_rota(*route);
        membership.reset();
        live::esquecer_audio_da_reuniao(app, meeting_id);
        co_return std::unexpected(TranscriptionError{captures.error()});
    }

    StartedRoom started;
    started.meeting_id = meeting_id;
    started.room_id = sala->liveMeetingId;
    started.clock_origin_ms = clock_origin_ms;
    started.hints_text = std::move(hints_text);
    started.rate = rate;
    started.events = std::move(connection->events);
    started.route = std::move(route);
    started.text_front = std::move(text_front);
    started.captures = std::move(*captures);
    started.membership = std::move(membership);
    co_return co_await keep_started(app, std::move(started));
}

}  // namespace

asio::awaitable<StartResult> start_live_transcription(App& app, std::string meeting_id,
                                                      std::optional<std::string> language) {
    bool replaced = false;
    StartMark mark(app, meeting_id);
    auto started = co_await run_start(app, std::move(meeting_id), std::move(language), replaced);
    if (started) co_return started;
    log::warn(kTarget, "transcrição ao vivo não iniciou", {{"error", std::string(started.error().log_text())}});
    // A transcription ended for this start stays ended: the interface must not go on showing it.
    if (replaced && !recording_now(app)) announce_transcription_ended(app);
    co_return started;
}

bool start_under_way(App& app, std::string_view meeting_id) {
    auto& slot = app.ensure<StartsUnderWay>();
    std::lock_guard lock(slot.mutex);
    return slot.meetings.contains(meeting_id);
}

}  // namespace zub::transcription
