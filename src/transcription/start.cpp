#include "transcription/start.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "context/app.hpp"
#include "context/exit_holds.hpp"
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

// The starts under way, by meeting. Synchronisation leaves their meetings alone, as it leaves
// the one being recorded: a start reads and then writes under the meeting's id over several
// awaits. The exit cancels them all, and every start that comes after it.
struct StartsUnderWay {
    std::mutex mutex;
    std::multimap<std::string, async::Cancel, std::less<>> starts;
    bool exiting = false;
};

// Marks a start of `meeting_id` under way for its own lifetime, with the token the exit cancels;
// an exit waits (bounded) until the start has undone what it built.
class StartMark {
public:
    StartMark(App& app, std::string meeting_id) : slot_(app.ensure<StartsUnderWay>()), exit_hold_(app) {
        std::lock_guard lock(slot_.mutex);
        entry_ = slot_.starts.emplace(std::move(meeting_id), async::Cancel());
        if (slot_.exiting) entry_->second.cancel();
    }
    ~StartMark() {
        std::lock_guard lock(slot_.mutex);
        slot_.starts.erase(entry_);
    }
    StartMark(const StartMark&) = delete;
    StartMark& operator=(const StartMark&) = delete;
    /// Cancelled when the app exits. Read under no lock: the token is never replaced.
    const async::Cancel& cancel() const { return entry_->second; }

private:
    StartsUnderWay& slot_;
    std::multimap<std::string, async::Cancel, std::less<>>::iterator entry_;
    [[maybe_unused]] ExitHold exit_hold_;
};

TranscriptionError room() {
    return TranscriptionError{TranscriptionError::Room{}};
}

// Leaves a room the start joined on the backend and then gave up before using it: a
// registration let go at once, whose check-in task sends the leave message (at once when the
// app is exiting).
void leave_unused_room(App& app, const live::SalaAoVivo& sala, const std::string& meeting_id) {
    (void)live::entrar_no_socket_da_sala(app, sala, live::Papel::Gravacao, meeting_id);
}

// Waits until the room connection that the start let go has closed its socket in order (its
// reader ends after the close), at most the connect time-out.
asio::awaitable<void> room_closed(App& app, async::Receiver<live::EventoDaSala>& events) {
    const auto limits = async::WaitLimits::after(app.clock(), app.settings().room_connect_timeout);
    while (co_await events.recv(limits)) {
    }
}

// Lets go of a room connection the start no longer uses: its writer closes the socket in order.
asio::awaitable<void> let_room_go(App& app, live::ConexaoDaSala connection) {
    {
        auto audio = std::move(connection.audio);
        auto text = std::move(connection.text);
    }
    co_await room_closed(app, connection.events);
}

// The steps from the route on, with the room connection open and the membership taken.
asio::awaitable<StartResult> run_started_room(App& app, StartedRoom started, live::ConexaoDaSala connection,
                                              audio::AudioSettings devices) {
    const std::string meeting_id = started.meeting_id;
    // The hints go first on the connection, queued before the route carries any audio to it (on
    // the route's own text path they could reach the socket after the first audio blocks).
    std::string hints_message = started.hints_text;
    auto queued = co_await connection.text.send(std::move(hints_message));
    if (!queued) log::warn(kTarget, "a sala fechou antes de receber as pistas do modelo");

    auto route = std::make_shared<RotaDaSala>();
    ligar_rota(*route, std::move(connection.audio),
               std::optional<async::Sender<std::string>>(std::move(connection.text)));
    async::Sender<std::string> text_front = abrir_texto_da_rota(app, route);

    // The recording's audio thread: both captures' blocks, the mix and the hand-off to the room.
    auto inputs_of_mixer = mix_into_route(app, started.rate, route);

    auto captures = co_await open_captures(app, std::move(devices), started.rate, std::move(inputs_of_mixer));
    if (!captures || started.cancel.cancelled()) {
        // Nothing of the route is kept: the connection goes with it, the membership leaves.
        if (captures) {
            for (const auto& capture : captures->captures) capture.stop();
        }
        desligar_rota(*route);
        started.membership.reset();
        live::esquecer_audio_da_reuniao(app, meeting_id);
        if (!captures) co_return std::unexpected(TranscriptionError{captures.error()});
        co_await room_closed(app, connection.events);
        co_return std::unexpected(room());
    }
    started.events = std::move(connection.events);
    started.route = std::move(route);
    started.text_front = std::move(text_front);
    started.captures = std::move(*captures);
    co_return co_await keep_started(app, std::move(started));
}

// The steps after the stored reads; `replaced` tells whether a running transcription was ended.
// A start that the exit cancels stops at its next step and undoes what it built: the room it
// joined is left, a socket it opened is closed in order.
asio::awaitable<StartResult> run_start(App& app, std::string meeting_id, std::optional<std::string> language,
                                       const async::Cancel& cancel, bool& replaced) {
    auto previous = end_previous(app);
    if (!previous) co_return std::unexpected(previous.error());
    if (*previous) {
        replaced = true;
        live::esquecer_audio_da_reuniao(app, **previous);
    }

    auto inputs = co_await async::on_pool(
        app.blocking(), [&app, &meeting_id, &language] { return read_stored_inputs(app, meeting_id, language); });
    const std::int64_t now = std::max<std::int64_t>(app.clock().system_now_ms(), 0);

    std::string join_meeting = meeting_id;
    auto sala = co_await live::entrar_na_sala_ao_vivo(app, std::move(join_meeting), true);
    parar_de_acompanhar_nota(app);
    if (!sala) {
        live::esquecer_audio_da_reuniao(app, meeting_id);
        co_return std::unexpected(room());
    }

    auto connection = co_await connect_with_retries(app, sala->audio, cancel);
    if (!connection || cancel.cancelled()) {
        if (cancel.cancelled()) leave_unused_room(app, *sala, meeting_id);
        live::esquecer_audio_da_reuniao(app, meeting_id);
        if (connection) co_await let_room_go(app, std::move(*connection));
        co_return std::unexpected(room());
    }

    StartedRoom started;
    started.meeting_id = meeting_id;
    started.room_id = sala->liveMeetingId;
    started.clock_origin_ms = now - inputs.last_at_ms;
    started.hints_text = hints_message(inputs.pistas);
    started.rate = connection->sampleRate;
    started.cancel = cancel;
    started.membership = std::make_shared<live::InteresseNaSala>(
        live::entrar_no_socket_da_sala(app, *sala, live::Papel::Gravacao, meeting_id));
    co_return co_await run_started_room(app, std::move(started), std::move(*connection), std::move(inputs.devices));
}

}  // namespace

asio::awaitable<StartResult> start_live_transcription(App& app, std::string meeting_id,
                                                      std::optional<std::string> language) {
    bool replaced = false;
    StartMark mark(app, meeting_id);
    auto started = co_await run_start(app, std::move(meeting_id), std::move(language), mark.cancel(), replaced);
    if (started) co_return started;
    log::warn(kTarget, "transcrição ao vivo não iniciou", {{"error", std::string(started.error().log_text())}});
    // A transcription ended for this start stays ended: the interface must not go on showing it.
    if (replaced && !recording_now(app)) announce_transcription_ended(app);
    co_return started;
}

bool start_under_way(App& app, std::string_view meeting_id) {
    auto& slot = app.ensure<StartsUnderWay>();
    std::lock_guard lock(slot.mutex);
    return slot.starts.contains(meeting_id);
}

bool cancel_starts_under_way(App& app) {
    auto& slot = app.ensure<StartsUnderWay>();
    std::vector<async::Cancel> cancels;
    {
        std::lock_guard lock(slot.mutex);
        slot.exiting = true;
        for (const auto& [meeting, cancel] : slot.starts) cancels.push_back(cancel);
    }
    // Outside the lock: a start waiting for its room's "ready" closes that socket right here.
    for (auto& cancel : cancels) cancel.cancel();
    return !cancels.empty();
}

}  // namespace zub::transcription
