#pragma once
// Work the process waits for before it exits or restarts: the end of a live transcription sends
// its last session point, leaves the room and closes the room's socket on the runtime, after
// the shared state was emptied. Each such task holds an ExitHold while it runs; the exit path
// waits, within a bound, until none is held.
#include <chrono>
#include <memory>

#include "lib/async/cancel.hpp"

namespace zub {

class App;
struct ExitHolds;

/// One unit of work the exit waits for; released when it goes (moved-from holds nothing).
class ExitHold {
public:
    ExitHold() = default;
    explicit ExitHold(App& app);
    ExitHold(ExitHold&& other) noexcept;
    ExitHold& operator=(ExitHold&& other) noexcept;
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;
    ~ExitHold();

private:
    void release();
    // The count, not the App: a hold in a coroutine frame may go after the App's services did.
    std::shared_ptr<ExitHolds> holds_;
};

/// Waits until no ExitHold of `app` is held, at most `limit` (as the App's clock runs it). True
/// when none is left. Blocks; any thread but the runtime's.
bool wait_for_exit_holds(App& app, std::chrono::nanoseconds limit);

/// Cancelled once the exit begins to wait (wait_for_exit_holds): work that lingers on purpose (an
/// idle room kept for a few seconds) ends at once, so that what it sends still fits in the exit's
/// wait. Any thread.
async::Cancel exit_begun(App& app);

/// How many holds are held now (tests, logs).
int exit_holds_held(App& app);

}  // namespace zub
