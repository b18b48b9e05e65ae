/*
 * Keeps one replaceable callback in app state and runs it to end the live transcription.
 */
#include "call/recording_link.hpp"

#include <mutex>

#include "call/call_end.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"

namespace zub::call {
namespace {

struct FimDaTranscricao {
    std::mutex mutex;
    std::function<void(App&)> fim;
};

}  // namespace

void end_transcription(App& app) {
    auto& slot = app.ensure<FimDaTranscricao>();
    std::function<void(App&)> fim;
    {
        std::lock_guard lock(slot.mutex);
        // Copied under the lock and called after its release, so the callback may itself attach
        // another end without deadlocking on this mutex.
        fim = slot.fim;
    }
    if (fim) {
        fim(app);
        return;
    }
    log::warn("zub_desktop_lib::call::fim", "sem transcrição ao vivo para encerrar");
    // No callback will clear the question here, so it is dropped directly.
    limpar_pergunta(app);
}

void attach_transcription_end(App& app, std::function<void(App&)> fim) {
    auto& slot = app.ensure<FimDaTranscricao>();
    std::lock_guard lock(slot.mutex);
    slot.fim = std::move(fim);
}

}  // namespace zub::call
