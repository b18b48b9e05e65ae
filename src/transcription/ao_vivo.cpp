#include "transcription/ao_vivo.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "call/fim.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "context/states.hpp"
#include "copilot/copilot.hpp"
#include "lib/log.hpp"
#include "overlay/janelas_flutuantes.hpp"

namespace zub::transcription {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::transcription";

nlohmann::json idle_state() {
    return nlohmann::json{
        {"recording", false}, {"meetingId", nullptr}, {"clockOriginMs", nullptr}, {"systemAudio", false}};
}

// Takes the running transcription out of `Live`; none when none runs or the lock is poisoned
// (a poisoned state is left as it is).
std::optional<LiveSession> take_live(App& app) {
    auto live = app.state<Live>();
    if (!live) return std::nullopt;
    auto guard = live->current.lock();
    if (guard.poisoned() || !guard->has_value()) return std::nullopt;
    std::optional<LiveSession> taken = std::move(*guard);
    guard->reset();
    return taken;
}

void drop_audio_mark(App& app, const std::string& meeting_id) {
    auto com_audio = app.state<ComAudio>();
    if (!com_audio) return;
    auto guard = com_audio->rooms.lock();
    if (guard.poisoned()) return;
    guard->erase(meeting_id);
}

}  // namespace

void end_live_transcription(App& app) {
    // `Live` before `ComAudio`, each released before the next is taken.
    if (auto ended = take_live(app)) {
        drop_audio_mark(app, ended->snapshot.meeting_id);
        log::info(kTarget, "transcrição ao vivo encerrada", {{"reuniao", ended->snapshot.meeting_id}});
    }
    emit_event(app, kTranscriptionState, idle_state());
    copilot::copilot_unbind(app);
    call::limpar_pergunta(app);
    overlay::refresh_floating_windows(app);
}

}  // namespace zub::transcription
