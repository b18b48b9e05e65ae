#include "transcription/run_loop.hpp"

#include <mutex>
#include <utility>

#include "context/app.hpp"
#include "lib/async/chan.hpp"

namespace zub::transcription {
namespace {

struct LoopHookSlot {
    std::mutex mutex;
    LoopHooks hooks;
};

}  // namespace

boost::asio::awaitable<void> run_live_transcription(LoopContext context) {
    // Takes the room's events until the connection ends.
    while (co_await context.events.recv()) {
    }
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
