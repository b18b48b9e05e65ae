#pragma once
// Call start detection: a watcher polls the microphone users every 2 s for the life of the
// program and announces, in `CallsSoltas` and the event "call:ongoing", a meeting application
// that has held the microphone for 15 s while nothing records; the call is cleared as soon as a
// recording runs or its application lets go. Thresholds read the monotonic clock, the event's
// times the wall clock; both come from the App's clock.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "call/titulo.hpp"
#include "context/states.hpp"

namespace zub {
class App;
}

namespace zub::call {

inline constexpr std::string_view kCallOngoing = "call:ongoing";

/// The watcher's memory of the applications it saw on the microphone.
struct CallsVistas {
    /// First cycle that saw each application in use: monotonic instant and wall-clock ms.
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::int64_t>> desde;
    /// Not to be announced again while they keep the microphone.
    std::set<std::string> avisadas;
};

/// The watcher's whole memory, owned by its task alone.
struct WatcherMemory {
    CallsVistas vistas;
    std::map<std::string, TituloAchado> titulos;  ///< only results with a title
    bool aviso_dado = false;                      ///< the read failure was logged
};

/// A candidate for announcement: application key and its first-sighting wall-clock ms.
using CallCandidate = std::pair<std::string, std::int64_t>;

/// The candidates' order: key byte by byte (a prefix first), then milliseconds.
bool ordenar_calls_soltas(const CallCandidate& a, const CallCandidate& b);

/// One cycle's bookkeeping: forgets applications no longer in use, records the new ones, and
/// answers the meeting application to announce (held at least 15 whole seconds, where a second
/// lasts `segundo` on the monotonic clock, and not yet announced), or none; while `gravando`
/// every application in use is marked as not to be announced.
std::optional<CallCandidate> atualizar_calls_soltas(CallsVistas& vistas, std::chrono::steady_clock::time_point now,
                                                    std::int64_t now_ms, const std::set<std::string>& em_uso,
                                                    bool gravando,
                                                    std::chrono::nanoseconds segundo = std::chrono::seconds(1));

/// Makes `value` the current call and emits "call:ongoing" when it differs from the stored one;
/// a poisoned lock stores and emits nothing. Any thread.
void avisar_call_solta(App& app, std::optional<CallSolta> value);

/// A copy of the current call; none when there is none or the lock is poisoned.
std::optional<CallSolta> current_call(App& app);

/// One cycle of the watcher after its wait (reads the microphone users, titles, announces).
/// Runtime thread; the blocking reads go to the blocking pool.
boost::asio::awaitable<void> call_cycle(App& app, WatcherMemory& memoria);

/// The watcher: a cycle every 2 s (from the end of the previous one), forever.
boost::asio::awaitable<void> vigiar_calls(App& app);

/// Spawns `vigiar_calls` on the App's runtime (detached; it ends with the runtime).
void start_vigiar_calls(App& app);

}  // namespace zub::call
