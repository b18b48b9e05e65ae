#pragma once
// Storage operations on meeting rows. Each takes the Store lock for its one call (blocking; any
// thread, never across an await) and answers StorageError::query for a failed statement or a
// poisoned lock unless its line says otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/meeting.hpp"
#include "storage/storage_error.hpp"

namespace zub {

class Store;

/// The meeting column list, in the order the row reader takes it.
inline constexpr std::string_view kMeetingColumns =
    "id, title, started_at_ms, notes, enhanced_notes, enhanced_at_ms, attendees, calendar_event_id, "
    "project_id, meeting_type_id, present_people, shared_notes, group_id";

/// The orphan rule as a condition on `meetings` (no parameter).
inline constexpr std::string_view kOrphanCondition =
    "(project_id IS NULL OR project_id = '' OR NOT EXISTS (SELECT 1 FROM projects p WHERE p.id = meetings.project_id)) "
    "AND NOT EXISTS (SELECT 1 FROM meeting_groups g WHERE g.id = meetings.group_id AND g.project_id IS NULL)";

/// The ungrouped rule as a condition on `meetings` (no parameter).
inline constexpr std::string_view kUngroupedCondition =
    "(group_id IS NULL OR NOT EXISTS (SELECT 1 FROM meeting_groups g WHERE g.id = meetings.group_id))";

/// The meeting child tables, in the order they are removed and re-keyed.
inline constexpr std::string_view kMeetingChildTables[] = {
    "transcript_segments", "meeting_messages", "meeting_guests", "meeting_speakers", "meeting_voice_hints",
    "meeting_recaps",      "meeting_tips",     "stt_sessions",   "sync_queue",
};

/// The image group of a meeting's private note: this prefix + the meeting id.
inline constexpr std::string_view kMeetingNoteImagePrefix = "nota:notes:";

/// The title filter reads at most this many words of its query; later words are ignored (the
/// same bound as the meeting search). Each word is one LIKE, and without a bound a long query
/// builds an expression deeper than SQLite accepts.
inline constexpr std::size_t kMaxTitleFilterWords = 32;
/// A longer word of the title filter is matched by its first this many characters.
inline constexpr std::size_t kMaxTitleFilterWordChars = 64;

/// One bound value of a built page statement.
using PageQueryValue = std::variant<std::int64_t, std::string>;

/// The statement of one meeting page: text and its values in placeholder order (the LIMIT last).
struct PageQuery {
    std::string sql;
    std::vector<PageQueryValue> values;
};

/// Builds the page statement from fixed fragments; every value is a bound parameter.
PageQuery build_page_query(const std::optional<MeetingCursor>& cursor, const MeetingFilter& filter,
                           std::uint32_t limit);

/// Cuts the limit + 1 rows read to a page and sets the cursor when more rows followed.
MeetingPage finish_page(std::vector<Meeting> rows, std::uint32_t limit);

/// The compact JSON array of the ids; none when it cannot be written.
std::optional<std::string> present_people_json_text(const std::vector<std::string>& ids);
/// A JSON array of texts; none for anything else.
std::optional<std::vector<std::string>> read_present_people(std::string_view text);

/// One plain insert of the thirteen columns; an existing id fails with query.
StorageResult<void> insert_meeting(Store& store, const Meeting& meeting);
/// The meeting with this id, or none.
StorageResult<std::optional<Meeting>> meeting_by_id(Store& store, std::string_view id);
/// Of the meetings with this key, the latest started; none when there is none.
StorageResult<std::optional<Meeting>> meeting_by_key(Store& store, std::string_view key);
/// Of the meetings made from this calendar event, the latest started.
StorageResult<std::optional<Meeting>> meeting_by_calendar_event(Store& store, std::string_view event_id);
/// Of the meetings following this live room, the id of the oldest.
StorageResult<std::optional<std::string>> meeting_by_live_id(Store& store, std::string_view live_id);
/// What joining a live room found or made.
struct RoomMeeting {
    Meeting meeting;
    bool changed = false;  ///< a meeting was linked to the room or made for it
};
/// Find-or-create of a room's meeting in one immediate transaction, so two callers (threads or
/// processes) get one meeting: the room's oldest meeting as it is; else the latest meeting of
/// `event`, then of `key`, linked to the room; else `fresh` inserted, linked and keyed. Blocks.
StorageResult<RoomMeeting> find_or_create_room_meeting(Store& store, std::string_view room,
                                                       const std::optional<std::string>& event,
                                                       const std::optional<std::string>& key, const Meeting& fresh);
/// The meeting's live room id (empty text kept); none for no meeting or NULL.
StorageResult<std::optional<std::string>> live_meeting_id_of(Store& store, std::string_view id);
/// The meeting's room key; none for no meeting or NULL.
StorageResult<std::optional<std::string>> meeting_key_of(Store& store, std::string_view id);
/// (meeting id, live meeting id) of every meeting with a non-empty live room id.
StorageResult<std::vector<std::pair<std::string, std::string>>> meetings_with_room(Store& store);
/// Sets the given texts, keeps the others; not_found when no meeting has the id.
StorageResult<void> update_meeting_texts(Store& store, std::string_view id, const std::optional<std::string>& title,
                                         const std::optional<std::string>& notes,
                                         const std::optional<std::string>& shared_notes);
StorageResult<void> set_live_meeting_id(Store& store, std::string_view id, std::string_view live_id);
StorageResult<void> set_meeting_key(Store& store, std::string_view id, std::string_view key);
StorageResult<void> set_meeting_project_id(Store& store, std::string_view id,
                                           const std::optional<std::string>& project_id);
StorageResult<void> set_meeting_type_id(Store& store, std::string_view id, const std::optional<std::string>& type_id);
StorageResult<void> set_meeting_group_id(Store& store, std::string_view id, const std::optional<std::string>& group_id);
/// Sets the enhanced notes and their time in one statement.
StorageResult<void> store_enhanced_notes(Store& store, std::string_view id, std::string_view text, std::int64_t at_ms);
StorageResult<void> store_shared_note_state(Store& store, std::string_view id, const std::vector<std::uint8_t>& state);
/// The shared note's editor state, none when NULL; query when no meeting has the id.
StorageResult<std::optional<std::vector<std::uint8_t>>> shared_note_state(Store& store, std::string_view id);
/// False also for a meeting that does not exist.
StorageResult<bool> classification_hidden(Store& store, std::string_view id);
/// True when the stored flag changed.
StorageResult<bool> set_classification_hidden(Store& store, std::string_view id, bool hidden);
/// One page, newest first, keyset cursor on (started_at_ms, id).
StorageResult<MeetingPage> meetings_page(Store& store, const std::optional<MeetingCursor>& cursor,
                                         const MeetingFilter& filter, std::uint32_t limit);
/// Removes the meetings with their child rows, note images and their notes' boards (as
/// NoteBoardRemoval) in one transaction; answers how many of the ids named a meeting. All or
/// nothing.
StorageResult<std::uint64_t> remove_meetings(Store& store, const std::vector<std::string>& ids);
/// Moves a meeting, its child rows, note images and the owners of its notes' snapshots to a new id
/// in one transaction; not_found when the new id is taken (nothing changes) or the current id
/// names no meeting.
StorageResult<void> rekey_meeting(Store& store, std::string_view current_id, std::string_view new_id);

}  // namespace zub
