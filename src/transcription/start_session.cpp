// What the start does once the room and the captures are up (declared in start_steps.hpp).
#include <memory>
#include <utility>
#include <vector>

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
#include "overlay/floating_windows.hpp"
#include "sessions/stt_session.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/run_loop.hpp"
#include "transcription/start_steps.hpp"

namespace zub::transcription {
namespace asio = boost::asio;

namespace {

// Turns the pieces a start has built into a running transcription. The room's events go to a
// detached run loop, while the captures, the session stop and the room membership go into a
// `LiveSession` stored in `Live`; both carry the same number. Only after the store succeeds is the
// state announced and are the overlay, the copilot and the call-end watch set going, so a start
// that fails here announces nothing as running.
constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

sessions::SessionStop open_session(App& app, const std::string& meeting_id) {
    return sessions::abrir_sessao_stt(app, meeting_id);
}

void spawn_run_loop(App& app, LoopContext loop) {
    async::spawn_detached(app.runtime(), run_live_transcription(std::move(loop)));
}

}  // namespace

asio::awaitable<StartResult> keep_started(App& app, StartedRoom started) {
    const std::string& meeting_id = started.meeting_id;
    auto live_state = app.state<Live>();
    // `fetch_add` answers the value before the increment: with the counter at 7 this start gets 7
    // and the next one 8. Without `Live` the number is 0, and `store_session` then refuses the
    // session.
    const std::uint64_t number = live_state ? live_state->next_number.fetch_add(1) : 0;

    LoopContext loop;
    loop.app = &app;
    loop.events = std::move(started.events);
    loop.meeting_id = meeting_id;
    loop.clock_origin_ms = started.clock_origin_ms;
    loop.side = "them";
    loop.hints_text = std::move(started.hints_text);
    // Shared, not moved: the loop holds its own reference to the route, whereas the events have
    // the loop as their single owner.
    loop.route = started.route;
    loop.number = number;
    loop.rate = started.rate;
    spawn_run_loop(app, std::move(loop));

    // The references captured here stay valid because this coroutine is suspended, with `started`
    // in its frame, until the pool work is done.
    auto session_stop = co_await async::on_pool(app.blocking(), [&app, &meeting_id] {
        return std::make_shared<sessions::SessionStop>(open_session(app, meeting_id));
    });
    std::vector<sessions::SessionStop> session_stops;
    session_stops.push_back(std::move(*session_stop));
    session_stop.reset();

    LiveSession session;
    session.snapshot.meeting_id = meeting_id;
    session.snapshot.room_id = started.room_id;
    session.snapshot.clock_origin_ms = started.clock_origin_ms;
    session.snapshot.recording = true;
    session.snapshot.system_audio = started.captures.system_audio;
    // The sender moves into the closure, so the session owns the route's text front; the answer
    // tells whether `try_send` took the text.
    session.room_sender = [sender = std::move(started.text_front)](std::string text) mutable {
        return sender.try_send(std::move(text)).has_value();
    };
    session.number = number;
    session.holds =
        LiveHolds(std::move(started.captures.captures), std::move(session_stops), std::move(started.membership));
    // Copied before the session is moved into `store_session`, because the log line and the
    // announced state still need it.
    LiveSnapshot snapshot = session.snapshot;

    auto stored = store_session(app, std::move(session), started.cancel);
    // `store_session` has already ended the session on failure, so only the meeting's audio mark
    // is left to drop.
    if (!stored) {
        live::esquecer_audio_da_reuniao(app, meeting_id);
        co_return std::unexpected(stored.error());
    }
    // When the replaced session was of this same meeting, the mark stays, since the new recording
    // still uses it.
    if (*stored && **stored != meeting_id) live::esquecer_audio_da_reuniao(app, **stored);

    log::info(kTarget, "transcrição ao vivo iniciada", {{"system_audio", snapshot.system_audio ? "true" : "false"}});
    auto state = transcription_state_json(snapshot);
    emit_event(app, kTranscriptionState, nlohmann::json(state));
    // Its first refresh waits for the window thread: on the blocking pool, off the runtime.
    co_await async::on_pool(app.blocking(), [&app] { overlay::start_overlay_watcher(app, true); });
    copilot::copilot_vincular_reuniao(app, meeting_id);
    call::armar_fim_da_call(app, meeting_id);
    co_return state;
}

}  // namespace zub::transcription
