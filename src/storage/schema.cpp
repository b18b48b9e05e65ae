#include "storage/schema.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "lib/log.hpp"
#include "storage/fulltext_fill.hpp"

namespace zub::schema {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::storage";

// Trigger texts are kept exactly as SQLite stores them in sqlite_master (plain CREATE TRIGGER,
// single spaces after the first two words), so the opening sequence can tell a current trigger
// from an older one by comparing texts.
constexpr TriggerDef kQueueTriggers[] = {
    {"queue_on_meeting",
     "CREATE TRIGGER queue_on_meeting AFTER UPDATE ON meetings FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (NEW.id, NEW.started_at_ms);\n"
     "END"},
    {"queue_on_meeting_new",
     "CREATE TRIGGER queue_on_meeting_new AFTER INSERT ON meetings FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (NEW.id, NEW.started_at_ms);\n"
     "END"},
    {"queue_on_segment",
     "CREATE TRIGGER queue_on_segment AFTER INSERT ON transcript_segments FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (NEW.meeting_id, NEW.at_ms);\n"
     "END"},
    {"queue_on_segment_gone",
     "CREATE TRIGGER queue_on_segment_gone AFTER DELETE ON transcript_segments FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (OLD.meeting_id, OLD.at_ms);\n"
     "END"},
    {"queue_on_tip",
     "CREATE TRIGGER queue_on_tip AFTER INSERT ON meeting_tips FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (NEW.meeting_id, NEW.at_ms);\n"
     "END"},
    {"queue_on_tip_gone",
     "CREATE TRIGGER queue_on_tip_gone AFTER DELETE ON meeting_tips FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (OLD.meeting_id, OLD.at_ms);\n"
     "END"},
    {"queue_on_message",
     "CREATE TRIGGER queue_on_message AFTER INSERT ON meeting_messages FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (NEW.meeting_id, NEW.at_ms);\n"
     "END"},
    {"queue_on_message_gone",
     "CREATE TRIGGER queue_on_message_gone AFTER DELETE ON meeting_messages FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (OLD.meeting_id, OLD.at_ms);\n"
     "END"},
    // A guest has no time of its own: the meeting's start time is used. A guest row whose meeting
    // is gone (an orphan) queues nothing, so removing it never fails; adding a guest to a meeting
    // that does not exist is refused.
    {"queue_on_guest",
     "CREATE TRIGGER queue_on_guest AFTER INSERT ON meeting_guests FOR EACH ROW BEGIN\n"
     "  SELECT RAISE(ABORT, 'guest of a meeting that does not exist')\n"
     "    WHERE NOT EXISTS (SELECT 1 FROM meetings WHERE id = NEW.meeting_id);\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms)\n"
     "    SELECT NEW.meeting_id, started_at_ms FROM meetings WHERE id = NEW.meeting_id;\n"
     "END"},
    {"queue_on_guest_gone",
     "CREATE TRIGGER queue_on_guest_gone AFTER DELETE ON meeting_guests FOR EACH ROW BEGIN\n"
     "  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms)\n"
     "    SELECT OLD.meeting_id, started_at_ms FROM meetings WHERE id = OLD.meeting_id;\n"
     "END"},
};

constexpr TriggerDef kSearchTriggers[] = {
    // A segment is indexed by its triggers once the fill of a database from before the index has
    // passed its id (storage/fulltext_fill.hpp).
    {"busca_segmento_novo",
     "CREATE TRIGGER busca_segmento_novo AFTER INSERT ON transcript_segments WHEN NOT EXISTS (SELECT 1 FROM "
     "busca_preenchimento WHERE segmentos_ate IS NULL OR NEW.id > segmentos_ate) BEGIN\n"
     "  INSERT INTO busca_transcricao(rowid, text) VALUES (NEW.id, NEW.text);\n"
     "END"},
    {"busca_segmento_mudou",
     "CREATE TRIGGER busca_segmento_mudou AFTER UPDATE OF text ON transcript_segments WHEN NOT EXISTS (SELECT 1 FROM "
     "busca_preenchimento WHERE segmentos_ate IS NULL OR OLD.id > segmentos_ate) BEGIN\n"
     "  INSERT INTO busca_transcricao(busca_transcricao, rowid, text) VALUES ('delete', OLD.id, OLD.text);\n"
     "  INSERT INTO busca_transcricao(rowid, text) VALUES (NEW.id, NEW.text);\n"
     "END"},
    {"busca_segmento_saiu",
     "CREATE TRIGGER busca_segmento_saiu AFTER DELETE ON transcript_segments WHEN NOT EXISTS (SELECT 1 FROM "
     "busca_preenchimento WHERE segmentos_ate IS NULL OR OLD.id > segmentos_ate) BEGIN\n"
     "  INSERT INTO busca_transcricao(busca_transcricao, rowid, text) VALUES ('delete', OLD.id, OLD.text);\n"
     "END"},
    {"busca_reuniao_nova",
     "CREATE TRIGGER busca_reuniao_nova AFTER INSERT ON meetings BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN\n"
     "    (SELECT id FROM busca_ids WHERE ref_id = NEW.id AND tipo IN ('notes', 'shared'));\n"
     "  INSERT OR IGNORE INTO busca_ids(tipo, ref_id) VALUES ('notes', NEW.id), ('shared', NEW.id);\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.title || char(10) || NEW.notes FROM busca_ids WHERE tipo = 'notes' AND ref_id = NEW.id;\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.title || char(10) || NEW.shared_notes FROM busca_ids WHERE tipo = 'shared' AND ref_id = "
     "NEW.id;\n"
     "END"},
    // Also fires when the meeting's id changes (re-keying): the documents move to the new id
    // instead of staying filed under the old one.
    {"busca_reuniao_mudou",
     "CREATE TRIGGER busca_reuniao_mudou AFTER UPDATE OF id, title, notes, shared_notes ON meetings BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN\n"
     "    (SELECT id FROM busca_ids WHERE ref_id IN (OLD.id, NEW.id) AND tipo IN ('notes', 'shared'));\n"
     "  DELETE FROM busca_ids WHERE ref_id = OLD.id AND OLD.id IS NOT NEW.id AND tipo IN ('notes', 'shared');\n"
     "  INSERT OR IGNORE INTO busca_ids(tipo, ref_id) VALUES ('notes', NEW.id), ('shared', NEW.id);\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.title || char(10) || NEW.notes FROM busca_ids WHERE tipo = 'notes' AND ref_id = NEW.id;\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.title || char(10) || NEW.shared_notes FROM busca_ids WHERE tipo = 'shared' AND ref_id = "
     "NEW.id;\n"
     "END"},
    {"busca_reuniao_saiu",
     "CREATE TRIGGER busca_reuniao_saiu AFTER DELETE ON meetings BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN\n"
     "    (SELECT id FROM busca_ids WHERE ref_id = OLD.id AND tipo IN ('notes', 'shared'));\n"
     "  DELETE FROM busca_ids WHERE ref_id = OLD.id AND tipo IN ('notes', 'shared');\n"
     "END"},
    {"busca_nota_nova",
     "CREATE TRIGGER busca_nota_nova AFTER INSERT ON notebook_notes BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN\n"
     "    (SELECT id FROM busca_ids WHERE tipo = 'notebook' AND ref_id = NEW.id);\n"
     "  INSERT OR IGNORE INTO busca_ids(tipo, ref_id) VALUES ('notebook', NEW.id);\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.title || char(10) || NEW.body FROM busca_ids WHERE tipo = 'notebook' AND ref_id = NEW.id;\n"
     "END"},
    {"busca_nota_mudou",
     "CREATE TRIGGER busca_nota_mudou AFTER UPDATE OF title, body ON notebook_notes BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN\n"
     "    (SELECT id FROM busca_ids WHERE tipo = 'notebook' AND ref_id = OLD.id);\n"
     "  INSERT OR IGNORE INTO busca_ids(tipo, ref_id) VALUES ('notebook', NEW.id);\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.title || char(10) || NEW.body FROM busca_ids WHERE tipo = 'notebook' AND ref_id = NEW.id;\n"
     "END"},
    {"busca_nota_saiu",
     "CREATE TRIGGER busca_nota_saiu AFTER DELETE ON notebook_notes BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN\n"
     "    (SELECT id FROM busca_ids WHERE tipo = 'notebook' AND ref_id = OLD.id);\n"
     "  DELETE FROM busca_ids WHERE tipo = 'notebook' AND ref_id = OLD.id;\n"
     "END"},
    // A snapshot's entry is found by the "lousa_" prefix (a range on the index's first column),
    // whatever the owner kind: a restored backup may hold a kind this program does not write, and
    // an entry its removal missed would make the next insert of that id fail.
    {"busca_lousa_nova",
     "CREATE TRIGGER busca_lousa_nova AFTER INSERT ON whiteboard_snapshots BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN (SELECT id FROM busca_ids WHERE ref_id = NEW.id\n"
     "    AND tipo >= 'lousa_' AND tipo < 'lousa`');\n"
     "  DELETE FROM busca_ids WHERE ref_id = NEW.id AND tipo >= 'lousa_' AND tipo < 'lousa`';\n"
     "  INSERT INTO busca_ids(tipo, ref_id) VALUES ('lousa_' || NEW.owner_kind, NEW.id);\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.texto FROM busca_ids WHERE tipo = 'lousa_' || NEW.owner_kind AND ref_id = NEW.id;\n"
     "END"},
    {"busca_lousa_mudou",
     "CREATE TRIGGER busca_lousa_mudou AFTER UPDATE OF texto, owner_kind ON whiteboard_snapshots BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN (SELECT id FROM busca_ids WHERE ref_id = OLD.id\n"
     "    AND tipo >= 'lousa_' AND tipo < 'lousa`');\n"
     "  DELETE FROM busca_ids WHERE ref_id = OLD.id AND tipo >= 'lousa_' AND tipo < 'lousa`';\n"
     "  INSERT INTO busca_ids(tipo, ref_id) VALUES ('lousa_' || NEW.owner_kind, NEW.id);\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.texto FROM busca_ids WHERE tipo = 'lousa_' || NEW.owner_kind AND ref_id = NEW.id;\n"
     "END"},
    {"busca_lousa_saiu",
     "CREATE TRIGGER busca_lousa_saiu AFTER DELETE ON whiteboard_snapshots BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN (SELECT id FROM busca_ids WHERE ref_id = OLD.id\n"
     "    AND tipo >= 'lousa_' AND tipo < 'lousa`');\n"
     "  DELETE FROM busca_ids WHERE ref_id = OLD.id AND tipo >= 'lousa_' AND tipo < 'lousa`';\n"
     "END"},
    {"busca_chat_nova",
     "CREATE TRIGGER busca_chat_nova AFTER INSERT ON chat_messages BEGIN\n"
     "  INSERT OR IGNORE INTO busca_ids(tipo, ref_id) VALUES ('chat_msg', CAST(NEW.id AS TEXT));\n"
     "  INSERT INTO busca_documentos(rowid, texto)\n"
     "    SELECT id, NEW.text FROM busca_ids WHERE tipo = 'chat_msg' AND ref_id = CAST(NEW.id AS TEXT);\n"
     "END"},
    {"busca_chat_saiu",
     "CREATE TRIGGER busca_chat_saiu AFTER DELETE ON chat_messages BEGIN\n"
     "  DELETE FROM busca_documentos WHERE rowid IN\n"
     "    (SELECT id FROM busca_ids WHERE tipo = 'chat_msg' AND ref_id = CAST(OLD.id AS TEXT));\n"
     "  DELETE FROM busca_ids WHERE tipo = 'chat_msg' AND ref_id = CAST(OLD.id AS TEXT);\n"
     "END"},
};

// The folder template: one folder table and its parent index.
std::string folder_template(std::string_view table) {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {0} (\n"
        "  id TEXT PRIMARY KEY,\n"
        "  parent_id TEXT,\n"
        "  name TEXT NOT NULL,\n"
        "  created_at_ms INTEGER NOT NULL,\n"
        "  updated_at_ms INTEGER NOT NULL\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS {0}_parent ON {0}(parent_id);\n",
        table);
}

struct ColumnMigration {
    std::string_view table;
    std::string_view column;
    std::string_view declaration;
    std::string_view index_after;  // an index statement that follows this column, or ""
};

constexpr ColumnMigration kColumnMigrations[] = {
    {"meetings", "enhanced_notes", "TEXT NOT NULL DEFAULT ''", ""},
    {"meetings", "enhanced_at_ms", "INTEGER", ""},
    {"transcript_segments", "speaker", "TEXT", ""},
    {"transcript_segments", "speaker_label", "TEXT", ""},
    {"meetings", "project_id", "TEXT", ""},
    {"meetings", "meeting_type_id", "TEXT", ""},
    {"meetings", "group_id", "TEXT", ""},
    {"meetings", "classificacao_oculta", "INTEGER NOT NULL DEFAULT 0", ""},
    {"meetings", "shared_notes", "TEXT NOT NULL DEFAULT ''", ""},
    {"meetings", "live_meeting_id", "TEXT",
     "CREATE INDEX IF NOT EXISTS meetings_live_room ON meetings(live_meeting_id);"},
    {"meetings", "meeting_key", "TEXT", ""},
    {"transcript_segments", "room_seq", "INTEGER",
     "CREATE INDEX IF NOT EXISTS segments_room_seq ON transcript_segments(meeting_id, room_seq);"},
    {"meeting_recaps", "basis", "TEXT", ""},
    {"sync_queue", "refused_at_ms", "INTEGER", ""},
    {"sync_queue", "refusals", "INTEGER NOT NULL DEFAULT 0", ""},
    {"meeting_types", "icon", "TEXT", ""},
    {"meeting_types", "color", "TEXT", ""},
    {"meeting_types", "sections", "TEXT NOT NULL DEFAULT '[]'", ""},
    {"meeting_tips", "moment", "TEXT", ""},
    {"meetings", "present_people", "TEXT", ""},
    {"project_people", "image", "TEXT", ""},
    {"meeting_guests", "email", "TEXT", ""},
    {"meeting_guests", "image", "TEXT", ""},
    {"meetings", "shared_note_state", "BLOB", ""},
    {"meeting_groups", "context", "TEXT", ""},
};

StorageResult<bool> object_exists(db::Connection& db, std::string_view name) {
    auto row = db.query_value<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = ?1", name);
    if (!row) return std::unexpected(row.error());
    return row->has_value();
}

}  // namespace

std::span<const TriggerDef> queue_triggers() {
    return kQueueTriggers;
}
std::span<const TriggerDef> search_triggers() {
    return kSearchTriggers;
}

const std::string_view kCoreScript = R"sql(
CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  started_at_ms INTEGER NOT NULL,
  notes TEXT NOT NULL DEFAULT '',
  attendees TEXT NOT NULL DEFAULT '[]',
  calendar_event_id TEXT
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transcript_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL,
  source TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS transcript_by_meeting ON transcript_segments(meeting_id, at_ms, id);
CREATE TABLE IF NOT EXISTS meeting_recaps (
  meeting_id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  items TEXT NOT NULL DEFAULT '[]',
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_guests (
  meeting_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  side TEXT NOT NULL DEFAULT 'client',
  PRIMARY KEY (meeting_id, id)
);
CREATE TABLE IF NOT EXISTS meeting_voice_hints (
  meeting_id TEXT NOT NULL,
  label TEXT NOT NULL,
  hint TEXT NOT NULL,
  PRIMARY KEY (meeting_id, label)
);
CREATE TABLE IF NOT EXISTS meeting_speakers (
  meeting_id TEXT NOT NULL,
  label TEXT NOT NULL,
  person_id TEXT,
  name TEXT NOT NULL,
  PRIMARY KEY (meeting_id, label)
);
DROP TABLE IF EXISTS meeting_costs;
CREATE TABLE IF NOT EXISTS meeting_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_meeting ON meeting_messages(meeting_id, id);
CREATE TABLE IF NOT EXISTS clients (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  logo TEXT,
  context TEXT,
  city TEXT,
  state TEXT,
  active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  title TEXT NOT NULL,
  context TEXT,
  start_date TEXT,
  end_date TEXT,
  done INTEGER NOT NULL DEFAULT 0,
  role TEXT
);
CREATE INDEX IF NOT EXISTS projects_by_client ON projects(client_id);
CREATE TABLE IF NOT EXISTS project_people (
  project_id TEXT NOT NULL,
  person_id TEXT NOT NULL,
  side TEXT NOT NULL,
  name TEXT NOT NULL,
  email TEXT,
  job_title TEXT,
  role TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (project_id, side, person_id)
);
CREATE INDEX IF NOT EXISTS people_by_project ON project_people(project_id);
CREATE TABLE IF NOT EXISTS meeting_groups (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  name TEXT NOT NULL,
  icon TEXT,
  color TEXT,
  context TEXT
);
CREATE INDEX IF NOT EXISTS idx_meeting_groups_project ON meeting_groups(project_id);
CREATE TABLE IF NOT EXISTS meeting_types (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  name TEXT NOT NULL,
  context TEXT NOT NULL DEFAULT '',
  best_practices TEXT NOT NULL DEFAULT '',
  copilot_prompt TEXT NOT NULL DEFAULT '',
  icon TEXT,
  color TEXT,
  sections TEXT NOT NULL DEFAULT '[]',
  active INTEGER NOT NULL DEFAULT 1,
  sort INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS types_by_parent ON meeting_types(parent_id);
CREATE TABLE IF NOT EXISTS meeting_tips (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL,
  text TEXT NOT NULL,
  moment TEXT,
  at_ms INTEGER NOT NULL,
  answer TEXT
);
CREATE INDEX IF NOT EXISTS tips_by_meeting ON meeting_tips(meeting_id, id);
CREATE TABLE IF NOT EXISTS stt_sessions (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  channel TEXT NOT NULL,
  usd_per_hour REAL NOT NULL DEFAULT 0,
  opened_at_ms INTEGER NOT NULL,
  closed_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS sessions_open ON stt_sessions(closed_at_ms);
CREATE TABLE IF NOT EXISTS sync_queue (
  meeting_id TEXT PRIMARY KEY,
  queued_at_ms INTEGER NOT NULL,
  refused_at_ms INTEGER,
  refusals INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS meetings_keyset ON meetings(started_at_ms DESC, id DESC);
DROP INDEX IF EXISTS meetings_started_at;
CREATE INDEX IF NOT EXISTS meetings_calendar_event ON meetings(calendar_event_id);
)sql";

const std::string_view kNotebookScript = R"sql(
CREATE TABLE IF NOT EXISTS notebook_notes (
  id TEXT PRIMARY KEY,
  folder_id TEXT,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS notebook_notes_folder ON notebook_notes(folder_id);
-- The notebook's tree reads every note but its body from this index alone: scanning the table
-- itself would read every body along.
CREATE INDEX IF NOT EXISTS notebook_notes_listing
  ON notebook_notes(folder_id, id, title, created_at_ms, updated_at_ms);
)sql";

const std::string_view kChatScript = R"sql(
CREATE TABLE IF NOT EXISTS chats (
  id TEXT PRIMARY KEY,
  folder_id TEXT,
  title TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS chats_folder ON chats(folder_id);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  chat_id TEXT NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS chat_messages_chat ON chat_messages(chat_id, id);
CREATE TABLE IF NOT EXISTS chat_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  bytes BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS chat_images_message ON chat_images(message_id);
CREATE TABLE IF NOT EXISTS chat_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  text TEXT NOT NULL,
  cut INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS chat_files_message ON chat_files(message_id);
)sql";

const std::string_view kWhiteboardScript = R"sql(
CREATE TABLE IF NOT EXISTS whiteboards (
  id TEXT PRIMARY KEY,
  elements TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS whiteboard_snapshots (
  id TEXT PRIMARY KEY,
  owner_kind TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  texto TEXT NOT NULL,
  imagem BLOB,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kanbans (
  id TEXT PRIMARY KEY,
  state BLOB NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS whiteboard_files (
  whiteboard_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  mime TEXT NOT NULL,
  bytes BLOB NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (whiteboard_id, file_id)
);
)sql";

const std::string_view kBoardAndPluginScript = R"sql(
CREATE TABLE IF NOT EXISTS board_places (
  id TEXT PRIMARY KEY,
  folder_id TEXT
);
CREATE INDEX IF NOT EXISTS board_places_folder ON board_places(folder_id);
CREATE TABLE IF NOT EXISTS plugin_dados (
  plugin TEXT NOT NULL,
  chave TEXT NOT NULL,
  valor TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (plugin, chave)
);
CREATE INDEX IF NOT EXISTS plugin_dados_tamanho ON plugin_dados(plugin, length(CAST(valor AS BLOB)));
CREATE TABLE IF NOT EXISTS plugin_notas (
  plugin TEXT NOT NULL,
  nota_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (plugin, nota_id)
);
CREATE TABLE IF NOT EXISTS plugin_notas_lidas (
  plugin TEXT NOT NULL,
  nota_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (plugin, nota_id)
);
)sql";

const std::string_view kSearchScript = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS busca_transcricao USING fts5(
  text, content='transcript_segments', content_rowid='id', tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS busca_ids (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tipo TEXT NOT NULL,
  ref_id TEXT NOT NULL,
  UNIQUE (tipo, ref_id)
);
CREATE VIRTUAL TABLE IF NOT EXISTS busca_documentos USING fts5(
  texto, tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS busca_preenchimento (
  slot INTEGER PRIMARY KEY CHECK (slot = 1),
  segmentos_ate INTEGER,
  etapa TEXT NOT NULL DEFAULT 'notes',
  ate TEXT
);
)sql";

StorageResult<void> add_column_if_missing(db::Connection& db, std::string_view table, std::string_view column,
                                          std::string_view declaration) {
    auto st = db.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto has = st->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) break;
        if (st->text(1) == column) return {};
    }
    return db.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

StorageResult<void> migrate_columns(db::Connection& db) {
    for (const auto& m : kColumnMigrations) {
        if (auto r = add_column_if_missing(db, m.table, m.column, m.declaration); !r) return r;
        if (!m.index_after.empty()) {
            if (auto r = db.exec_batch(m.index_after); !r) return r;
        }
    }
    return {};
}

StorageResult<void> rebuild_meeting_groups(db::Connection& db) {
    bool not_null = false;
    {
        // The statement must be finished before the table can be dropped.
        auto st = db.prepare("PRAGMA table_info(meeting_groups)");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto has = st->step();
            if (!has) return std::unexpected(has.error());
            if (!*has) break;
            if (st->text(1) == "project_id") {
                not_null = st->int64(3) == 1;
                break;
            }
        }
    }
    if (!not_null) return {};
    auto tx = db.begin();
    if (!tx) return std::unexpected(tx.error());
    auto r = db.exec_batch(R"sql(
CREATE TABLE meeting_groups_novo (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  name TEXT NOT NULL,
  icon TEXT,
  color TEXT,
  context TEXT
);
INSERT INTO meeting_groups_novo (id, project_id, name, icon, color, context)
  SELECT id, project_id, name, icon, color, context FROM meeting_groups;
DROP TABLE meeting_groups;
ALTER TABLE meeting_groups_novo RENAME TO meeting_groups;
CREATE INDEX IF NOT EXISTS idx_meeting_groups_project ON meeting_groups(project_id);
)sql");
    if (!r) return r;
    return tx->commit();
}

StorageResult<void> sync_triggers(db::Connection& db, std::span<const TriggerDef> defs) {
    auto rows = db.query_rows<std::string, std::optional<std::string>>(
        "SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<std::string, std::string> stored;
    for (auto& [name, sql] : *rows) stored.emplace(name, sql.value_or(""));
    for (const auto& def : defs) {
        auto it = stored.find(std::string(def.name));
        if (it != stored.end() && it->second == def.sql) continue;
        if (it != stored.end()) {
            if (auto r = db.exec_batch(fmt::format("DROP TRIGGER IF EXISTS {}", def.name)); !r) return r;
        }
        if (auto r = db.exec_batch(def.sql); !r) return r;
    }
    return {};
}

StorageResult<void> create_search_index(db::Connection& db) {
    auto existed = object_exists(db, "busca_documentos");
    if (!existed) return std::unexpected(existed.error());
    if (auto r = db.exec_batch(kSearchScript); !r) return r;
    if (auto r = sync_triggers(db, kSearchTriggers); !r) return r;

    // Data from before the index, and chat messages from before chat indexing, are indexed later,
    // in short steps (storage/fulltext_fill.hpp): at a hundred thousand texts that takes seconds,
    // too long for the opening. The opening only marks what the fill has to do. (Reading the kinds
    // also checks that the id table has the columns the fill and the triggers write: a table of
    // another shape fails the opening rather than every later write.)
    auto has_chat_ids = db.query_value<std::int64_t>("SELECT 1 FROM busca_ids WHERE tipo = 'chat_msg' LIMIT 1");
    if (!has_chat_ids) return std::unexpected(has_chat_ids.error());
    auto pending = db.query_value<std::int64_t>("SELECT 1 FROM busca_preenchimento");
    if (!pending) return std::unexpected(pending.error());
    if (pending->has_value()) return {};
    if (!*existed) {
        auto any = db.query_value<std::int64_t>(
            "SELECT 1 WHERE EXISTS (SELECT 1 FROM transcript_segments) OR EXISTS (SELECT 1 FROM meetings) OR "
            "EXISTS (SELECT 1 FROM notebook_notes) OR EXISTS (SELECT 1 FROM whiteboard_snapshots) OR "
            "EXISTS (SELECT 1 FROM chat_messages)");
        if (!any) return std::unexpected(any.error());
        if (!any->has_value()) return {};
        return db.exec_batch("INSERT INTO busca_preenchimento(slot) VALUES (1)");
    }
    auto has_messages = db.query_value<std::int64_t>("SELECT 1 FROM chat_messages LIMIT 1");
    if (!has_messages) return std::unexpected(has_messages.error());
    if (has_messages->has_value() && !has_chat_ids->has_value()) {
        // The index predates chat indexing: the messages only (every segment is indexed already).
        auto marked = db.run("INSERT INTO busca_preenchimento(slot, segmentos_ate, etapa) VALUES (1, ?1, 'chat')",
                             kFulltextAllSegments);
        if (!marked) return std::unexpected(marked.error());
    }
    return {};
}

StorageResult<void> migrate_orphans(db::Connection& db) {
    auto version = db.query_value<std::int64_t>("PRAGMA user_version");
    if (version && version->value_or(0) > 0) return {};
    std::int64_t total = 0;
    for (auto table : kMeetingChildTables) {
        auto n = db.run(fmt::format("DELETE FROM {} WHERE meeting_id NOT IN (SELECT id FROM meetings)", table));
        if (!n) return std::unexpected(n.error());
        if (*n > 0) {
            log::info(kTarget, "órfãos de reunião apagados",
                      {{"tabela", std::string(table)}, {"linhas", std::to_string(*n)}});
            total += *n;
        }
    }
    if (total > 0) log::info(kTarget, "limpeza de órfãos concluída", {{"total", std::to_string(total)}});
    return db.exec_batch("PRAGMA user_version = 1");
}

StorageResult<void> create_local_tables(db::Connection& db) {
    const std::string steps[] = {
        folder_template("notebook_folders"),
        std::string(kNotebookScript),
        folder_template("chat_folders"),
        std::string(kChatScript),
    };
    for (const auto& step : steps) {
        if (auto r = db.exec_batch(step); !r) return r;
    }
    if (auto r = add_column_if_missing(db, "chat_messages", "sources", "TEXT"); !r) return r;
    const std::string more[] = {
        std::string(kWhiteboardScript),
        folder_template("board_folders"),
        std::string(kBoardAndPluginScript),
    };
    for (const auto& step : more) {
        if (auto r = db.exec_batch(step); !r) return r;
    }
    return {};
}

}  // namespace zub::schema
