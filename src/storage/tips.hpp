#pragma once
// Copilot tips and recaps kept with their meeting. Each operation takes the Store lock for its one
// call (blocking; any thread) unless its line says it is made of two calls; a failed statement or a
// poisoned lock answers StorageError::query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/meeting.hpp"
#include "storage/recap.hpp"
#include "storage/storage_error.hpp"

namespace zub {

class Store;
namespace db {
class Connection;
}

struct Tip {
    std::int64_t id = 0;
    std::string meetingId;
    std::string kind;
    std::string severity;
    std::string text;
    std::optional<std::string> moment;
    std::int64_t atMs = 0;
    std::optional<std::string> answer;
    bool operator==(const Tip&) const = default;
};

/// Inserts an unanswered tip; answers its id.
StorageResult<std::int64_t> insert_tip(Store& store, std::string_view meeting_id, std::string_view kind,
                                       std::string_view severity, std::string_view text,
                                       const std::optional<std::string>& moment, std::int64_t at_ms);
/// Sets (overwrites) the tip's answer; not_found when no tip has the id. Does not queue the meeting.
StorageResult<void> set_tip_answer(Store& store, std::int64_t tip_id, std::string_view answer);
/// The meeting's tips by ascending id.
StorageResult<std::vector<Tip>> tips_of_meeting(Store& store, std::string_view meeting_id);
/// The same on a connection whose Store lock the caller holds (inside its transaction).
StorageResult<std::vector<Tip>> tips_of_meeting_in(db::Connection& db, std::string_view meeting_id);
/// Replaces the meeting's tips with the server's list (new ids) in one transaction, leaving the
/// upload queue as it was (row, rowid and refusal record).
StorageResult<void> replace_tips_from_server(Store& store, std::string_view meeting_id, const std::vector<Tip>& tips);

/// Stores the recap, replacing the meeting's earlier one whole.
StorageResult<void> save_recap(Store& store, const Recap& recap);
/// The meeting's recap; damaged items read as none, a damaged basis as no basis.
StorageResult<std::optional<Recap>> recap_of(Store& store, std::string_view meeting_id);
/// Ticks every item with exactly this text; read and written in one transaction. Blocks.
StorageResult<void> set_recap_item_done(Store& store, std::string_view meeting_id, std::string_view text, bool done);
/// The latest earlier meeting of the same project, type and group; two holds of the lock.
StorageResult<std::optional<Meeting>> previous_similar_meeting(Store& store, std::string_view meeting_id);

}  // namespace zub
