#pragma once
// The database schema and the steps of the opening sequence that create and migrate it in place.
// Every step runs on the bare connection before it is wrapped in a Store, and is written so that
// running it again on an up-to-date file changes nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"

namespace zub::schema {

/// The meeting child tables, in the fixed order used by removal, re-keying and the orphan clean-up.
inline constexpr std::array<std::string_view, 9> kMeetingChildTables = {
    "transcript_segments", "meeting_messages", "meeting_guests", "meeting_speakers", "meeting_voice_hints",
    "meeting_recaps",      "meeting_tips",     "stt_sessions",   "sync_queue",
};

/// One trigger kept current by the opening sequence: its name and its whole CREATE text (as
/// SQLite keeps it in sqlite_master).
struct TriggerDef {
    std::string_view name;
    std::string_view sql;
};

/// The ten upload-queue triggers.
std::span<const TriggerDef> queue_triggers();
/// The fourteen search-index triggers.
std::span<const TriggerDef> search_triggers();

/// Core tables and indexes (meetings, their child tables, settings, mirrors, queue), with the
/// obsolete objects dropped.
extern const std::string_view kCoreScript;
/// The search-index tables.
extern const std::string_view kSearchScript;

/// Adds `column` to `table` with `declaration` when the table lacks it (exact, case-sensitive
/// name match). `table`, `column` and `declaration` come from the program's fixed lists only.
StorageResult<void> add_column_if_missing(db::Connection& db, std::string_view table, std::string_view column,
                                          std::string_view declaration);

/// The core tables' column migration, with the two indexes created at their place.
StorageResult<void> migrate_columns(db::Connection& db);

/// The local-only tables, area after area (notebook, chats, whiteboards, boards, plugins), with
/// the chat messages' `sources` column.
StorageResult<void> create_local_tables(db::Connection& db);

/// Makes `meeting_groups.project_id` nullable in databases that declared it NOT NULL (rebuilds the
/// table once, keeping every row). Runs in its own transaction (a savepoint when nested).
StorageResult<void> rebuild_meeting_groups(db::Connection& db);

/// Makes every trigger of `defs` match its definition: a missing one is created, one whose stored
/// text differs is dropped and created again, one that matches is left alone.
StorageResult<void> sync_triggers(db::Connection& db, std::span<const TriggerDef> defs);

/// The search index: tables, triggers, the one-time fill of the chat messages that predate it, and
/// the mark that has the rest of the data from before it indexed in the background
/// (storage/fulltext_fill.hpp).
StorageResult<void> create_search_index(db::Connection& db);

/// The one-time removal of meeting child rows without a meeting, gated by user_version (set to 1).
/// Logs "órfãos de reunião apagados" per table and "limpeza de órfãos concluída".
StorageResult<void> migrate_orphans(db::Connection& db);

}  // namespace zub::schema
