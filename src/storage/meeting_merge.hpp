#pragma once
// The merge of two local copies of one meeting, read and written in one transaction: the copy
// that stays receives what the other holds and it lacks. What it receives is decided by the
// caller's plan (the synchronisation's rules); this area only reads both copies and writes the
// plan's answer under one Store lock. Two merges of the same copies at once therefore cannot
// both add the same rows. Blocking; any thread; StorageError::query for a failed statement or a
// poisoned lock (and then nothing is written).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/meeting.hpp"
#include "storage/segments.hpp"
#include "storage/storage_error.hpp"
#include "storage/tips.hpp"

namespace zub {

class Store;

/// One local copy as the merge reads it.
struct MeetingCopy {
    Meeting meeting;
    std::vector<TranscriptSegment> segments;  ///< by time, then id
    std::vector<Tip> tips;                    ///< by id
    std::vector<MeetingMessage> messages;     ///< by id
    /// The live room's number of each segment that has one, by segment id.
    std::map<std::int64_t, std::int64_t> room_seqs;
};

/// What the merge writes into the copy that stays.
struct MeetingMergeWrites {
    std::optional<std::string> notes;    ///< its new notes; none: they stay
    std::vector<NewSegment> segments;    ///< rows added to its transcript
    std::vector<std::int64_t> tips;      ///< ids of the other copy's tips that move to it
    std::vector<std::int64_t> messages;  ///< ids of the other copy's messages that move to it
    bool take_enhanced_notes = false;    ///< the other copy's enhanced notes and their time
    bool take_shared_notes = false;      ///< the other copy's shared notes with their editor state
};

/// Decides the writes from both copies (`fica` stays, `sai` goes). Runs under the Store lock:
/// it must not call storage.
using MeetingMergePlan = std::function<MeetingMergeWrites(const MeetingCopy& fica, const MeetingCopy& sai)>;

/// Reads both copies and writes what `plan` answers into `fica`, in one immediate transaction.
/// The snapshots of `sai`'s boards that `fica`'s notes name once written move to `fica`, and the
/// images pasted in `sai`'s private note are copied to `fica`'s (an image `fica` already has
/// under the same file id stays as it is). False, with nothing written, when either copy does not
/// exist. When the plan wrote anything, `fica` is queued for upload. `sai` is not removed here.
/// Blocks.
StorageResult<bool> merge_meeting_copies(Store& store, std::string_view fica, std::string_view sai,
                                         const MeetingMergePlan& plan);

}  // namespace zub
