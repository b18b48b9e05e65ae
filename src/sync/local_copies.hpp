#pragma once
// The local copies of one meeting: the transcript comparison that tells which segments a copy
// lacks, the merge of two local copies of one meeting, the adoption of the id the server already
// holds, the completion of a transcript from the room's, and the comparison of the copilot tips
// with the server's. Every function here is blocking (storage calls, each under the Store lock
// for its own duration only) and never fails as a whole; log lines go to the synchronisation's
// target.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/meeting_merge.hpp"
#include "storage/segments.hpp"
#include "storage/tips.hpp"

namespace zub {
class App;
class Store;
}  // namespace zub

namespace zub::sync {

inline constexpr std::string_view kTranscriptSynced = "meeting:transcript-synced";

/// One segment in the form a live room hands out its transcript (`TrechoDaSala`).
struct TrechoDaSala {
    std::int64_t absMs = 0;  ///< ms since the epoch
    std::string source;      ///< "me" or another text
    std::string text;
    std::optional<std::string> speakerLabel;
    std::optional<std::string> speaker;
    bool operator==(const TrechoDaSala&) const = default;
};

/// Reads one room segment: "absMs" (integer), "source" and "text" (strings) required;
/// "speakerLabel" and "speaker" string or null; other keys ignored. None otherwise.
std::optional<TrechoDaSala> read_room_segment(const nlohmann::json& value);

/// The comparison form of a segment text: the words (split at Unicode white space) joined by one
/// blank, lower-cased with full Unicode lower-casing.
std::string normalizar_fala(std::string_view text);

/// The incoming segments the local transcript lacks, in incoming order: a form that occurs n
/// times locally lets through only its occurrences after the n-th among the incoming ones; a
/// segment whose form is empty is never kept.
std::vector<TrechoDaSala> trechos_que_faltam(const std::vector<std::string>& local_texts,
                                             const std::vector<TrechoDaSala>& incoming);

/// New rows of a meeting that starts at `started_at_ms` from kept room segments: source "me"
/// stays me, any other becomes them; time = absMs - start, at least 0.
std::vector<NewSegment> room_lines(std::int64_t started_at_ms, const std::vector<TrechoDaSala>& kept);

/// What the room synchronisation knows of one local copy.
struct LocalCopyState {
    std::string meeting_id;
    std::uint64_t segments = 0;                                           ///< 0 when the count cannot be read
    std::int64_t startedAtMs = std::numeric_limits<std::int64_t>::max();  ///< max when unreadable
    bool being_recorded = false;                                          ///< this machine records it (or starts to)
    bool operator==(const LocalCopyState&) const = default;
};

/// The facts of each meeting, in the order given. Never fails.
std::vector<LocalCopyState> estado_local_das_reunioes(Store& store, const std::vector<std::string>& ids);

/// The copies of one room ranked: the one being recorded first, then most segments, then
/// earliest start; stable.
std::vector<LocalCopyState> sort_copies(std::vector<LocalCopyState> copies);

/// What a merge writes into `fica`: `sai`'s notes (when new to `fica`), the segments `fica`
/// lacks (each with the room's number it carries), `sai`'s tips and messages (those `fica` does
/// not hold already), and `sai`'s enhanced and shared notes where `fica` has none of its own.
MeetingMergeWrites plano_da_fusao(const MeetingCopy& fica, const MeetingCopy& sai);

/// The writing half of a merge, `plano_da_fusao` read and written in one transaction. True only
/// when both copies exist, `sai` is not being recorded and every write succeeded (nothing to
/// write counts as success); then `sai` may go. Nothing is removed here.
bool merge_into_kept(App& app, std::string_view fica, std::string_view sai);

/// Whether both copies exist here now; a failed read counts as absent. Blocking (storage).
bool both_copies_exist(Store& store, std::string_view fica, std::string_view sai);

/// Merges the copy `sai` into `fica` and removes `sai` — only when both copies exist, `sai` is
/// not being recorded and the writes into `fica` succeeded (a failed write keeps `sai` whole, for
/// a later try), and `fica` is still here once they are written. INFO "duas cópias da mesma
/// reunião nesta máquina viraram uma" {fica, sai} once `sai` went.
void fundir_copias_duplicadas(App& app, std::string_view fica, std::string_view sai);

/// After a 409 "copia_duplicada": while the local copy is being recorded, or when it no longer
/// exists here, nothing changes (the caller keeps its queue row); otherwise, when a local meeting
/// has the existing id, the local copy is merged into it; otherwise the local meeting takes the
/// existing id (INFO "esta máquina passou a usar a cópia que o servidor já tinha" {local,
/// existente}; on failure WARN "não deu para adotar a cópia do servidor" {error, local,
/// existente} and nothing is emitted). "meetings:changed" after a merge or a rekey.
void adotar_copia_do_servidor(App& app, std::string_view local, std::string_view existing);

/// Adds the room's segments the local transcript lacks (nothing while this machine records the
/// meeting, or when the meeting is absent); answers how many went in. On success with n > 0: INFO
/// "a transcrição foi completada com a da sala" {reuniao, trechos} and "meeting:transcript-synced"
/// {meetingId, added}; a failed write: WARN "não deu para completar a transcrição" {error,
/// reuniao}, 0.
std::uint64_t completar_transcricao_da_sala(App& app, std::string_view meeting_id,
                                            const std::vector<TrechoDaSala>& segments);

/// Whether the server's tips (sorted here by id, stably) are the local ones (in id order): same
/// length and, pair by pair, equal kind, severity, text, moment, atMs and answer.
bool mesmas_dicas(const std::vector<Tip>& local, std::vector<Tip> server);

}  // namespace zub::sync
