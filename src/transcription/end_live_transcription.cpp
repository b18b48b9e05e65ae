/*
 * Moves the running session out of the shared slot and ends it, then tells the rest of the app
 * once the guard's scope has closed, so the announcements run without that lock held by this call.
 * A second call finds the slot empty and only announces again.
 */
#include "transcription/end_live_transcription.hpp"

#include <optional>
#include <string>

#include "call/call_end.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "copilot/copilot.hpp"
#include "lib/json/instances.hpp"
#include "lib/log.hpp"
#include "live/entrada.hpp"
#include "overlay/floating_windows.hpp"

namespace zub::transcription {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

}  // namespace

void end_live_transcription(App& app) {
    if (auto live = app.state<Live>()) {
        // `Live` before `ComAudio` and `Salas` (the room membership leaves under this lock).
        auto guard = live->current.lock();
        if (!guard.poisoned() && guard->has_value()) {
            LiveSession ended = std::move(**guard);
            // Moving the session out leaves the optional engaged with an emptied value; the reset
            // makes `has_value` false for the next holder of the lock.
            guard->reset();
            live::esquecer_audio_da_reuniao(app, ended.snapshot.meeting_id);
            log::info(kTarget, "transcrição ao vivo encerrada", {{"reuniao", ended.snapshot.meeting_id}});
            ended.end();
        }
    }
    announce_transcription_ended(app);
}

void announce_transcription_ended(App& app) {
    emit_event(app, kTranscriptionState, nlohmann::json(transcription_state_json(std::nullopt)));
    overlay::refresh_floating_windows(app);
    copilot::copilot_unbind(app);
    call::limpar_pergunta(app);
}

}  // namespace zub::transcription
