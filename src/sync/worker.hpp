#pragma once
// The synchronisation worker (`laco_de_sincronizacao`): pauses between passes (30 s, as the
// App's clock runs it), runs the room sweep on passes 0, 10, 20, ... and then one upload pass
// (`rodada_de_envio`): at most five queued meetings, never-refused ones first, refused ones again
// after six hours, ending at the first failure of the network or the session; a failure the
// server's answer caused moves on to the next meeting, and when the server's answers failed every
// meeting of the five, the pass goes on to the next five queued (a few times at most). After a
// few such failures in a row, each in a pass in which the server took another meeting (or any,
// for a meeting back from a rest), the meeting rests as a refused one. A failed sweep or pass is
// logged and the worker carries on. It runs only when the App's background work is on,
// and stops when its stop signal fires (the product never fires it; tests and a clean shut-down
// do).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/async/cancel.hpp"
#include "storage/sync_queue.hpp"
#include "sync/upload.hpp"

namespace zub {
class App;
}

namespace zub::sync {

/// The pause between two passes (the default of the setting `sync_pause`).
inline constexpr std::chrono::seconds kPassPause{30};
/// Every this many passes (from the first) the room sweep runs before the upload.
inline constexpr std::uint32_t kSweepEvery = 10;
/// Largest number of meetings one pass uploads, and how many it picks at a time.
inline constexpr std::int64_t kMeetingsPerPass = 5;
/// Largest number of meetings one pass picks in all: a pass whose picked meetings all failed by
/// the server's answer picks the next ones while more are queued, up to this many.
inline constexpr std::size_t kMeetingsTriedPerPass = 4 * kMeetingsPerPass;
/// After this many uploads of one meeting in a row failed because of the server's answer, the
/// meeting rests as a refused one does.
inline constexpr int kAnswerFailuresBeforeRest = 3;
/// The meeting being transcribed live goes up at most once in this long.
inline constexpr std::chrono::seconds kLiveUploadPace{600};

/// `ultimo_envio_ao_vivo`: the meeting under live transcription last uploaded by the worker and
/// the monotonic instant of that upload. One per App, behind its own lock.
void remember_live_upload(App& app, std::string_view meeting_id);
/// False only when the last remembered upload is of this meeting and less than 600 s old.
bool envio_ao_vivo_liberado(App& app, std::string_view meeting_id);

/// What the worker does after one upload (queue row, refusal mark, removal, adoption, the live
/// slot), for the queue row `entry` read before the upload: after `subiu` only that row goes, so
/// a change written while the meeting uploaded stays queued. The meeting being recorded is never
/// removed or adopted here (INFO "a resposta do servidor fica para depois da gravação"
/// {reuniao, resposta}; its row stays). A failure is only logged here (DEBUG "reunião não
/// subiu"); the pass counts the answer failures. Blocking (storage).
void handle_upload_result(App& app, const QueuedMeeting& entry, const ResultadoDoEnvio& result);

/// Counts one more answer failure, in a row, against each meeting (id, the failure's text); the
/// `kAnswerFailuresBeforeRest`-th marks it refused with the refusal's WARN line. Any other
/// outcome of a meeting's upload forgets its count. Blocking (storage).
void count_answer_failures(App& app, const std::vector<std::pair<std::string, std::string>>& failed);

/// One upload pass: picks five queued meetings at a time; when none of them went up, nothing
/// transient ended the pass and the server's answer failed at least one, it picks the next five
/// not picked yet, up to `kMeetingsTriedPerPass` in all; the meetings whose answer failed in a
/// pass where nothing went up are picked after every other queued one by the next passes (until
/// an upload of theirs ends otherwise). Fails with the storage text when the
/// queue cannot be read. Answer failures count (`count_answer_failures`) when another meeting of
/// the pass went up, and always for a meeting back from a rest (refusals above 0). A deleted or
/// duplicate answer is handled under the sweeps' lock (`try_lock_sweeps`), only when that lock
/// is free and no sweep ran since the meeting's upload began; otherwise the meeting stays queued
/// at once.
boost::asio::awaitable<std::expected<void, std::string>> rodada_de_envio(App& app);

/// The worker's pause before each pass: answers false when the worker is to stop.
using LoopPause = std::function<boost::asio::awaitable<bool>(App& app, const async::Cancel& stop)>;

struct SyncWorkerOptions {
    async::Cancel stop;  ///< fires: the worker ends at its next pause
    LoopPause pause;     ///< none: the setting `sync_pause` on the App's clock, cut short by `stop`
};

/// The worker task: counts the refused meetings once (WARN when any), then pause, sweep when due,
/// upload pass, forever, until `stop` fires. Never throws.
boost::asio::awaitable<void> laco_de_sincronizacao(App& app, SyncWorkerOptions options);

/// Starts the worker on the App's runtime (once per App; only with background work on).
void start_sync_worker(App& app);

}  // namespace zub::sync
