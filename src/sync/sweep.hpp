#pragma once
// The room reconciliation and deleted sweep (`sincronizar_salas`): merges local copies that
// follow one room, asks the backend which rooms' meetings were deleted (POST /meetings/deleted,
// at most 1000 room ids a request, one token for all), follows the rooms' states, removes the
// deleted meetings here and brings in newer enhanced notes (at most 30 room reads a sweep).
// Run by the synchronisation worker every tenth pass and by `sync_rooms_now`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/async/mutex.hpp"

namespace zub {
class App;
}

namespace zub::sync {

/// Largest number of room ids in one request of the sweep.
inline constexpr std::size_t kRoomsPerRequest = 1000;
/// Largest number of full room reads for enhanced notes in one sweep.
inline constexpr std::size_t kEnhancedReadsPerSweep = 30;

/// One sweep. Fails with a text (storage, sign-in, transport, `server_answered`, or the
/// reader's) when the pairs cannot be read, there is no token, or any request of the sweep fails
/// or answers something that is not an `Apagadas`: then nothing of the answers is applied (the
/// merges already made stay). One sweep at a time per App: a call waits (suspended) for the sweep
/// under way to end. The copy being recorded is the one kept among a room's copies, and a room
/// deleted on the server leaves it until its recording ends. Runs in the caller's coroutine;
/// storage work on the blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> sincronizar_salas(App& app);

/// Takes the lock a sweep holds from its start to its end, when it is free; none while a sweep
/// runs. Whoever else merges, renames or removes local copies of a room's meeting (the worker
/// after a duplicate or deleted answer) holds it too, so the two never change the same copies at
/// once. Never waits.
std::optional<async::AsyncMutex::Guard> try_lock_sweeps(App& app);

/// The sweeps' mark in this App: it moves when a sweep starts and again when it ends. Any thread;
/// never waits.
std::uint64_t sweep_mark(App& app);

/// Whether a sweep was under way when `mark` was read, or one began since. An answer the server
/// gave before such a sweep may describe copies the sweep has merged, deleted or removed since.
/// Any thread; never waits.
bool swept_since(App& app, std::uint64_t mark);

}  // namespace zub::sync
