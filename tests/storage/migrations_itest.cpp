/*
 * Checks what opening a store does to a database with an old layout, and how speaker names on
 * transcript segments turn into labels. The usual path is to write a file with raw SQL in a
 * temporary directory, run open_store over it and read the result back with plain queries. The
 * work under test happens while a store opens, so tests of a second start close the first store
 * before they go on. Search is the exception: opening leaves old data unindexed and the first
 * searches fill the index. The SpeakerLabels tests need no old file and look at the query plan,
 * the label sequence and the conversion itself.
 */
#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/fulltext.hpp"
#include "storage/fulltext_fill.hpp"
#include "storage/meetings.hpp"
#include "storage/schema.hpp"
#include "storage/segments.hpp"
#include "storage/speaker_labels.hpp"
#include "storage/speakers.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::TempDir;

// A database as an early version left it: no added columns, the groups table with a required
// project, older trigger definitions (the guest ones fail for guests without a meeting), obsolete
// objects, no search index, speaker names on segments, and child rows whose meeting is gone.
constexpr std::string_view kOldSchema = R"sql(
CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', started_at_ms INTEGER NOT NULL,
  notes TEXT NOT NULL DEFAULT '', attendees TEXT NOT NULL DEFAULT '[]', calendar_event_id TEXT);
CREATE INDEX meetings_started_at ON meetings(started_at_ms DESC);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE transcript_segments (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT NOT NULL,
  source TEXT NOT NULL, at_ms INTEGER NOT NULL, text TEXT NOT NULL, speaker TEXT);
CREATE TABLE meeting_recaps (meeting_id TEXT PRIMARY KEY, source_id TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '',
  items TEXT NOT NULL DEFAULT '[]', created_at_ms INTEGER NOT NULL);
CREATE TABLE meeting_guests (meeting_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL,
  side TEXT NOT NULL DEFAULT 'client', PRIMARY KEY (meeting_id, id));
CREATE TABLE meeting_voice_hints (meeting_id TEXT NOT NULL, label TEXT NOT NULL, hint TEXT NOT NULL,
  PRIMARY KEY (meeting_id, label));
CREATE TABLE meeting_speakers (meeting_id TEXT NOT NULL, label TEXT NOT NULL, person_id TEXT, name TEXT NOT NULL,
  PRIMARY KEY (meeting_id, label));
CREATE TABLE meeting_costs (meeting_id TEXT PRIMARY KEY, usd REAL NOT NULL);
CREATE INDEX costs_by_meeting ON meeting_costs(meeting_id);
CREATE TABLE meeting_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT NOT NULL, role TEXT NOT NULL,
  text TEXT NOT NULL, at_ms INTEGER NOT NULL);
CREATE TABLE project_people (project_id TEXT NOT NULL, person_id TEXT NOT NULL, side TEXT NOT NULL,
  name TEXT NOT NULL, email TEXT, job_title TEXT, role TEXT, active INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (project_id, side, person_id));
CREATE TABLE meeting_groups (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, icon TEXT, color TEXT);
CREATE INDEX idx_meeting_groups_project ON meeting_groups(project_id);
CREATE TABLE meeting_types (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, context TEXT NOT NULL DEFAULT '',
  best_practices TEXT NOT NULL DEFAULT '', copilot_prompt TEXT NOT NULL DEFAULT '', active INTEGER NOT NULL DEFAULT 1,
  sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE meeting_tips (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT NOT NULL, kind TEXT NOT NULL,
  severity TEXT NOT NULL, text TEXT NOT NULL, at_ms INTEGER NOT NULL, answer TEXT);
CREATE TABLE stt_sessions (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, channel TEXT NOT NULL,
  usd_per_hour REAL NOT NULL DEFAULT 0, opened_at_ms INTEGER NOT NULL, closed_at_ms INTEGER);
CREATE TABLE sync_queue (meeting_id TEXT PRIMARY KEY, queued_at_ms INTEGER NOT NULL);
CREATE TABLE notebook_notes (id TEXT PRIMARY KEY, folder_id TEXT, title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '', created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL, role TEXT NOT NULL,
  text TEXT NOT NULL, at_ms INTEGER NOT NULL);
CREATE TABLE whiteboard_snapshots (id TEXT PRIMARY KEY, owner_kind TEXT NOT NULL, owner_id TEXT NOT NULL,
  texto TEXT NOT NULL, imagem BLOB, updated_at_ms INTEGER NOT NULL);

CREATE TRIGGER queue_on_meeting AFTER UPDATE OF title ON meetings BEGIN
  INSERT OR REPLACE INTO sync_queue VALUES (NEW.id, 0); END;
CREATE TRIGGER queue_on_cost AFTER INSERT ON meeting_costs BEGIN
  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) VALUES (NEW.meeting_id, 0); END;
CREATE TRIGGER queue_on_guest AFTER INSERT ON meeting_guests FOR EACH ROW BEGIN
  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms)
    VALUES (NEW.meeting_id, (SELECT started_at_ms FROM meetings WHERE id = NEW.meeting_id)); END;
CREATE TRIGGER queue_on_guest_gone AFTER DELETE ON meeting_guests FOR EACH ROW BEGIN
  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms)
    VALUES (OLD.meeting_id, (SELECT started_at_ms FROM meetings WHERE id = OLD.meeting_id)); END;

INSERT INTO meetings(id, title, started_at_ms, notes) VALUES ('m1', 'Revisão trimestral', 1000, 'metas de vendas');
INSERT INTO transcript_segments(meeting_id, source, at_ms, text, speaker) VALUES
  ('m1', 'them', 5000, 'bom dia a todos', 'Bruno'),
  ('m1', 'them', 2000, 'começando a reunião', 'Carla'),
  ('m1', 'me', 7000, 'obrigado', NULL),
  ('m1', 'them', 9000, 'alguma dúvida', 'Bruno'),
  ('gone', 'them', 1, 'órfão', 'Zé');
INSERT INTO meeting_guests(meeting_id, id, name) VALUES ('m1', 'g1', 'Convidada');
INSERT INTO meeting_messages(meeting_id, role, text, at_ms) VALUES ('m1', 'user', 'resumo?', 3), ('gone', 'user', 'x', 4);
INSERT INTO meeting_tips(meeting_id, kind, severity, text, at_ms) VALUES ('gone', 'k', 's', 't', 5);
INSERT INTO meeting_speakers(meeting_id, label, name) VALUES ('gone', 'A', 'Zé');
INSERT INTO meeting_voice_hints(meeting_id, label, hint) VALUES ('gone', 'A', 'Zé');
INSERT INTO meeting_recaps(meeting_id, source_id, created_at_ms) VALUES ('gone', 'm1', 1);
INSERT INTO stt_sessions(id, meeting_id, channel, opened_at_ms) VALUES ('s1', 'gone', 'mixed', 1);
INSERT INTO meeting_groups(id, project_id, name) VALUES ('g-a', 'p1', 'Grupo A'), ('g-b', 'p2', 'Grupo B');
INSERT INTO meeting_types(id, name) VALUES ('t1', 'Diária');
INSERT INTO project_people(project_id, person_id, side, name) VALUES ('p1', 'u1', 'internal', 'Ana');
INSERT INTO notebook_notes(id, title, body, created_at_ms, updated_at_ms) VALUES ('n1', 'Ideias', 'roteiro', 1, 1);
INSERT INTO chat_messages(chat_id, role, text, at_ms) VALUES ('c1', 'user', 'cronograma', 1);
INSERT INTO whiteboard_snapshots(id, owner_kind, owner_id, texto, updated_at_ms) VALUES ('w1', 'notebook', 'n1', 'fluxograma', 1);
DELETE FROM sync_queue;
INSERT INTO sync_queue(meeting_id, queued_at_ms) VALUES ('m1', 1000), ('gone', 1);
-- A guest whose meeting is gone (inserted without its trigger).
DROP TRIGGER queue_on_guest;
INSERT INTO meeting_guests(meeting_id, id, name) VALUES ('gone', 'g2', 'Órfão');
CREATE TRIGGER queue_on_guest AFTER INSERT ON meeting_guests FOR EACH ROW BEGIN
  INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms)
    VALUES (NEW.meeting_id, (SELECT started_at_ms FROM meetings WHERE id = NEW.meeting_id)); END;
)sql";

// Keeps the directory alive as long as the store that lives in it. Members are destroyed in
// reverse order, so store must stay declared after dir: this object then lets go of the store
// before the directory goes. A null store means the opening failed.
struct Migrated {
    TempDir dir;
    std::shared_ptr<Store> store;
    std::vector<log::Record> logs;
};

// Writes the old file, opens it and keeps the log records of that opening. A failed opening is
// reported with ADD_FAILURE, which does not stop the test, and the result comes back with a null
// store. Callers therefore have to assert on m->store before they use it.
std::unique_ptr<Migrated> migrate_old_fixture() {
    auto m = std::make_unique<Migrated>();
    // The file must exist under this name before open_store runs, or the opening would start from
    // an empty database and have nothing to migrate.
    test::run_raw_sql(m->dir.path() / "zub.db", kOldSchema);
    // Starts after the raw SQL and ends with this function, so the records have to be taken out
    // before the return. They belong to the opening alone, which is what lets a test compare them
    // with an exact list.
    log::Capture capture;
    auto s = open_store(m->dir.path());
    m->logs = capture.records();
    if (s) m->store = *s;
    if (!s) {
        std::string text;
        for (const auto& r : m->logs) text += r.line + "\n";
        ADD_FAILURE() << "old database did not open:\n" << text;
    }
    return m;
}

std::string value(Store& store, std::string_view sql) {
    auto r = store.with([&](db::Connection& db) -> StorageResult<std::string> {
        auto st = ZUB_TRY(db.prepare(sql));
        if (!ZUB_TRY(st.step())) return std::string("<none>");
        return st.is_null(0) ? std::string("NULL") : st.text(0);
    });
    EXPECT_TRUE(r) << sql;
    return r ? *r : "<error>";
}

// Reads each added column through SQL. A column that is missing makes its query fail to prepare,
// and one with another default gives a different string, so both show up in the same comparison.
TEST(Migrations, an_old_database_gets_every_column_with_its_default_and_keeps_its_rows) {
    auto m = migrate_old_fixture();
    ASSERT_TRUE(m->store);
    Store& s = *m->store;
    // In SQL a NULL operand makes a whole || chain NULL, so nullable columns go through quote(),
    // which turns NULL into the text NULL. The first case thus reads as the title, two empty
    // notes, a 0 and then eight NULLs. The only old tip belonged to the missing meeting, so its
    // table is empty by now and the UNION ALL supplies 'none', while the query still proves that
    // the moment column exists. SQLite drops indexes along with their table, so the last count
    // also notices a rebuilt groups table that lost its project index.
    struct Case {
        std::string sql, expected;
    } cases[] = {
        {"SELECT title || '|' || enhanced_notes || '|' || shared_notes || '|' || classificacao_oculta || '|' || "
         "quote(enhanced_at_ms) || quote(project_id) || quote(meeting_type_id) || quote(group_id) || "
         "quote(live_meeting_id) || quote(meeting_key) || quote(present_people) || quote(shared_note_state) "
         "FROM meetings WHERE id = 'm1'",
         "Revisão trimestral|||0|NULLNULLNULLNULLNULLNULLNULLNULL"},
        {"SELECT quote(refused_at_ms) || ':' || refusals FROM sync_queue WHERE meeting_id = 'm1'", "NULL:0"},
        {"SELECT sections || quote(icon) || quote(color) FROM meeting_types", "[]NULLNULL"},
        {"SELECT quote(room_seq) FROM transcript_segments LIMIT 1", "NULL"},
        {"SELECT quote(email) || quote(image) FROM meeting_guests", "NULLNULL"},
        {"SELECT quote(image) FROM project_people", "NULL"},
        {"SELECT quote(moment) FROM meeting_tips UNION ALL SELECT 'none'", "none"},
        {"SELECT quote(sources) FROM chat_messages", "NULL"},
        {"SELECT group_concat(id || '=' || project_id || '/' || name || '/' || quote(context), ',') FROM "
         "(SELECT * FROM meeting_groups ORDER BY id)",
         "g-a=p1/Grupo A/NULL,g-b=p2/Grupo B/NULL"},
        {"SELECT \"notnull\" FROM pragma_table_info('meeting_groups') WHERE name = 'project_id'", "0"},
        {"SELECT count(*) FROM sqlite_master WHERE name IN ('meeting_costs', 'costs_by_meeting', 'queue_on_cost', "
         "'meetings_started_at')",
         "0"},
        {"SELECT count(*) FROM sqlite_master WHERE name IN ('meetings_keyset', 'meetings_live_room', "
         "'segments_room_seq', 'idx_meeting_groups_project')",
         "4"},
    };
    for (const auto& c : cases) EXPECT_EQ(value(s, c.sql), c.expected) << c.sql;
    // A group without a project can be stored now.
    EXPECT_TRUE(s.with([](db::Connection& db) {
        // The old table declared project_id as NOT NULL, so this insert would have been refused
        // before the migration. It checks by use what the "notnull" case reads from the table
        // description.
        return db.run("INSERT INTO meeting_groups(id, project_id, name) VALUES ('geral', NULL, 'Geral')");
    }));
}

TEST(Migrations, older_trigger_definitions_are_replaced_by_the_current_ones) {
    auto m = migrate_old_fixture();
    ASSERT_TRUE(m->store);
    for (auto defs : {schema::queue_triggers(), schema::search_triggers()}) {
        for (const auto& def : defs) {
            EXPECT_EQ(value(*m->store, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = '" +
                                           std::string(def.name) + "'"),
                      def.sql);
        }
    }
    // The loop above cannot see a trigger that neither list names, such as an obsolete one left
    // behind. The total does, and it has to change whenever a trigger is added or removed.
    EXPECT_EQ(value(*m->store, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "33");
}

// The orphan guest is the hard case. Under the old queue_on_guest_gone, deleting it queues its
// meeting with a time read from a meetings row that does not exist. That gives NULL for
// queued_at_ms, which is NOT NULL without a default, and the delete aborts. The clean-up can
// therefore succeed only once the old guest trigger is out of the way.
TEST(Migrations, orphan_rows_are_removed_once_even_orphan_guests) {
    auto m = migrate_old_fixture();
    ASSERT_TRUE(m->store);
    Store& s = *m->store;
    // Takes the tables from the schema's own list, so a table added there is checked here as well,
    // provided it has a meeting_id column.
    for (auto table : schema::kMeetingChildTables) {
        EXPECT_EQ(value(s, "SELECT count(*) FROM " + std::string(table) + " WHERE meeting_id = 'gone'"), "0") << table;
    }
    // Rows of the meeting that still exists must survive: its one guest, and four of the five old
    // segments.
    EXPECT_EQ(value(s, "SELECT count(*) FROM meeting_guests WHERE meeting_id = 'm1'"), "1");
    EXPECT_EQ(value(s, "SELECT count(*) FROM transcript_segments WHERE meeting_id = 'm1'"), "4");
    // The deletions above could put the missing meeting back in the queue through the triggers.
    // Finding m1 alone shows that neither the old entry for 'gone' nor a new one is left.
    EXPECT_EQ(value(s, "SELECT group_concat(meeting_id) FROM sync_queue"), "m1");
    // This number records that the clean-up has run, and later openings rely on it to skip the
    // work.
    EXPECT_EQ(value(s, "PRAGMA user_version"), "1");

    std::vector<std::string> lines;
    // Flattens each record to its message followed by " key=value" for each field, in the order
    // they were logged, so one string comparison covers both text and counts.
    for (const auto& r : m->logs) {
        if (r.target != "zub_desktop_lib::storage") continue;
        std::string line = r.message;
        for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
        lines.push_back(line);
    }
    // The order is part of the check. The nine tables add up to 1+1+1+1+2+1+1+1+1 = 10, the logged
    // total. The two hints also show that speaker names are converted before orphans are deleted,
    // since the second hint comes from that conversion.
    std::vector<std::string> expected = {
        "órfãos de reunião apagados tabela=transcript_segments linhas=1",
        "órfãos de reunião apagados tabela=meeting_messages linhas=1",
        "órfãos de reunião apagados tabela=meeting_guests linhas=1",
        "órfãos de reunião apagados tabela=meeting_speakers linhas=1",
        // The orphan's own hint A and the one its named segment got: B, since A was taken.
        "órfãos de reunião apagados tabela=meeting_voice_hints linhas=2",
        "órfãos de reunião apagados tabela=meeting_recaps linhas=1",
        "órfãos de reunião apagados tabela=meeting_tips linhas=1",
        "órfãos de reunião apagados tabela=stt_sessions linhas=1",
        "órfãos de reunião apagados tabela=sync_queue linhas=1",
        "limpeza de órfãos concluída total=10",
    };
    // Keeps just the clean-up messages, so other records logged under the same target during the
    // opening do not disturb the comparison.
    std::vector<std::string> info;
    for (const auto& l : lines) {
        if (l.starts_with("órfãos") || l.starts_with("limpeza")) info.push_back(l);
    }
    EXPECT_EQ(info, expected);
}

TEST(Migrations, the_clean_up_runs_only_while_user_version_is_zero) {
    TempDir dir;
    {
        // The inner scope closes the store before raw SQL writes to the file. This first opening
        // creates the database and also uses up the one clean-up.
        auto s = open_store(dir.path());
        ASSERT_TRUE(s);
    }
    // An orphan that appears later is left alone: the clean-up ran once already.
    test::run_raw_sql(dir.path() / "zub.db",
                      "INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES ('gone', 'me', 1, 'x')");
    auto s = open_store(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(value(**s, "SELECT count(*) FROM transcript_segments"), "1");
}

// First appearance goes by at_ms, not by row id. Bruno has the lowest id but speaks at 5000, while
// Carla speaks at 2000, so Carla gets A and Bruno gets B. Both of Bruno's segments share that
// label.
TEST(Migrations, speaker_names_become_labels_in_order_of_first_appearance) {
    auto m = migrate_old_fixture();
    ASSERT_TRUE(m->store);
    Store& s = *m->store;
    // A converted segment loses its name and keeps the label, and the segment that never had a
    // name gets neither. The inner ORDER BY fixes the order in which group_concat joins the rows.
    EXPECT_EQ(value(s,
                    "SELECT group_concat(quote(speaker) || ':' || quote(speaker_label), ' ') FROM "
                    "(SELECT * FROM transcript_segments ORDER BY id)"),
              "NULL:'B' NULL:'A' NULL:NULL NULL:'B'");
    EXPECT_EQ(value(s,
                    "SELECT group_concat(label || '=' || hint, ' ') FROM "
                    "(SELECT * FROM meeting_voice_hints ORDER BY label)"),
              "A=Carla B=Bruno");
}

// A room segment with a name and no label looks, in those two fields, just like an old segment
// waiting for conversion. Converting it would replace Ana by a label and add a voice hint, so the
// test expects the names to stay and the hint table to be empty.
TEST(Migrations, named_room_segments_keep_their_speaker_across_restarts) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        ASSERT_TRUE(s);
        Meeting m;
        m.id = "m";
        m.startedAtMs = 1;
        ASSERT_TRUE(insert_meeting(**s, m));
        // Gives label A to somebody else, so the meeting already has a labelled speaker when the
        // later starts look at the named segments.
        ASSERT_TRUE(assign_speaker(**s, "m", "p-carlos", "Carlos", std::string("A")));
        ASSERT_TRUE(upsert_room_segment(**s, "m", 1, 1000, "olá", std::nullopt, std::string("Ana"), false));
        ASSERT_TRUE(upsert_room_segment(**s, "m", 2, 2000, "tudo bem", std::nullopt, std::string("Bia"), false));
    }
    // Two starts in a row, because the second sees whatever the first one wrote and must still
    // leave the names alone.
    for (int start = 0; start < 2; ++start) {
        auto s = open_store(dir.path());
        ASSERT_TRUE(s);
        auto segments = transcript(**s, "m");
        ASSERT_TRUE(segments);
        // Has to stop the test on a wrong size, since the lines below index both segments
        // directly.
        ASSERT_EQ(segments->size(), 2u);
        EXPECT_EQ((*segments)[0].speaker, "Ana") << "start " << start;
        EXPECT_EQ((*segments)[0].speakerLabel, std::nullopt);
        EXPECT_EQ((*segments)[1].speaker, "Bia");
        EXPECT_EQ(value(**s, "SELECT count(*) FROM meeting_voice_hints"), "0");
    }
}

// The opening only marks the data from before the full-text index (chat messages too) for a fill,
// which the app runs in the background (at a hundred thousand meetings it takes many seconds); a
// search while it runs fills the part of the index it reads first, so it finds everything.
TEST(Migrations, data_from_before_the_search_index_is_indexed_after_the_first_start) {
    auto m = migrate_old_fixture();
    ASSERT_TRUE(m->store);
    Store& s = *m->store;
    // The query is written without the accent of "dúvida", so this 0 means something only together
    // with the same query near the end of the test, which finds 1.
    EXPECT_EQ(value(s, "SELECT count(*) FROM busca_transcricao WHERE busca_transcricao MATCH 'duvida'"), "0");
    EXPECT_EQ(value(s, "SELECT count(*) FROM busca_ids"), "0") << "nothing is indexed at the opening";
    // Asks whether the given part of the index has been filled. value() throws if the query itself
    // fails, so an error cannot pass for "not complete".
    auto complete = [&](FulltextPart parts) {
        return s.with([&](db::Connection& c) { return fulltext_index_complete(c, parts); }).value();
    };
    EXPECT_FALSE(complete(FulltextPart::all));

    // The title is part of both the private and the shared note of m1, so one word gives two hits.
    // They are sorted before the comparison because the order of the results is not what this test
    // checks.
    auto notes = search_notes(s, "\"revisao\"", 10);
    ASSERT_TRUE(notes);
    std::vector<std::string> found;
    for (const auto& hit : *notes) found.push_back(hit.note_ref);
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<std::string>{"compartilhada:m1", "privada:m1"}));
    // The note search has filled the documents part by now. The transcript search below fills the
    // rest, and only after it is the whole index expected to be complete.
    EXPECT_TRUE(complete(FulltextPart::documents));
    auto hits = search_hits(s, "\"duvida\"", 24, 0, {});
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->transcripts.size(), 1u);
    EXPECT_TRUE(complete(FulltextPart::all));

    // One word for each kind of document, to show where its text ended up. "vendas" occurs in the
    // notes and not in the title, so it is found under notes alone, while "revisao" is also found
    // under shared.
    struct Case {
        std::string word, found;
    } cases[] = {
        {"revisao", "notes:m1,shared:m1"},   {"vendas", "notes:m1"},       {"roteiro", "notebook:n1"},
        {"fluxograma", "lousa_notebook:w1"}, {"cronograma", "chat_msg:1"}, {"orfao", ""},
    };
    // The full-text table knows its rows by number, and busca_ids turns that number back into a
    // kind and an id. With no match group_concat gives NULL, which coalesce turns into the empty
    // string expected for "orfao".
    for (const auto& c : cases) {
        EXPECT_EQ(value(s,
                        "SELECT coalesce(group_concat(k), '') FROM (SELECT b.tipo || ':' || b.ref_id AS k FROM "
                        "busca_documentos JOIN busca_ids b ON b.id = busca_documentos.rowid WHERE busca_documentos "
                        "MATCH '" +
                            c.word + "' ORDER BY k)"),
                  c.found)
            << c.word;
    }
    EXPECT_EQ(value(s, "SELECT count(*) FROM busca_transcricao WHERE busca_transcricao MATCH 'duvida'"), "1");
    // The orphan segment left with its row, before the fill.
    EXPECT_EQ(value(s, "SELECT count(*) FROM busca_transcricao WHERE busca_transcricao MATCH 'orfao'"), "0");
    // This table holds the work still to do, so it has to be empty once both parts are filled.
    EXPECT_EQ(value(s, "SELECT count(*) FROM busca_preenchimento"), "0");
    // SQLite full-text tables take commands as an insert into a column named after the table
    // itself. This one stores no row and fails if the index is inconsistent.
    for (auto table : {"busca_transcricao", "busca_documentos"}) {
        EXPECT_TRUE(s.with([&](db::Connection& c) {
                         return c.exec_batch(std::string("INSERT INTO ") + table + "(" + table +
                                             ") VALUES ('integrity-check')");
                     }).has_value())
            << table;
    }
}

TEST(Migrations, opening_a_migrated_database_again_changes_nothing) {
    auto m = migrate_old_fixture();
    ASSERT_TRUE(m->store);
    // Closes the store before the fingerprints are taken, so they describe the file at rest and
    // not one that is still open.
    m->store.reset();
    auto file = m->dir.path() / "zub.db";
    auto schema = test::schema_fingerprint(file);
    auto rows = test::rows_fingerprint(file);
    // The returned store is a temporary that is gone at the end of this statement, so the file is
    // closed again when it is compared.
    ASSERT_TRUE(open_store(m->dir.path()));
    EXPECT_EQ(test::schema_fingerprint(file), schema);
    EXPECT_EQ(test::rows_fingerprint(file), rows);
}

// Simulates an index without chat support by dropping one chat trigger and then adding messages,
// which so get no index entry. The next opening has to notice the gap, and the one after that must
// not ask for the same fill again.
TEST(Migrations, an_index_older_than_chat_indexing_gets_the_chat_messages_once) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        ASSERT_TRUE(s);
    }
    // Messages written while the chat triggers did not exist yet.
    test::run_raw_sql(dir.path() / "zub.db",
                      "DROP TRIGGER busca_chat_nova;"
                      "INSERT INTO chat_messages(chat_id, role, text, at_ms) VALUES ('c', 'user', 'orçamento', 1),"
                      "('c', 'assistant', 'previsão', 2);");
    auto s = open_store(dir.path());
    ASSERT_TRUE(s);
    auto chat_ids = [&] {
        return value(**s,
                     "SELECT group_concat(ref_id) FROM (SELECT ref_id FROM busca_ids WHERE tipo = 'chat_msg' "
                     "ORDER BY ref_id)");
    };
    EXPECT_EQ(chat_ids(), "NULL") << "left to the fill after the opening";
    // One message matches, but the fill behind the search covers the other one too, which is why
    // both ids are indexed afterwards.
    auto hits = search_chat_messages(**s, "\"orcamento\"", 10);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1u);
    EXPECT_EQ(chat_ids(), "1,2");
    EXPECT_EQ(value(**s, "SELECT count(*) FROM busca_documentos WHERE busca_documentos MATCH 'orcamento'"), "1");
    EXPECT_EQ(value(**s, "SELECT count(*) FROM busca_preenchimento"), "0");
    // Lets go of the store inside the result first, so the next line is a real second start and
    // not a second connection beside the first.
    s->reset();
    s = open_store(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(value(**s, "SELECT count(*) FROM busca_preenchimento"), "0") << "once";
}

// The bad table is added to an otherwise normal old file, so the opening has real migration work
// to undo when it fails. Had any step been committed on its own, for example an added column, the
// schema fingerprint would differ.
TEST(Migrations, a_failing_migration_leaves_the_file_as_it_was) {
    TempDir dir;
    auto file = dir.path() / "zub.db";
    // An old file whose search-id table has a shape the index fill cannot use.
    test::run_raw_sql(file, std::string(kOldSchema) + "CREATE TABLE busca_ids (id INTEGER PRIMARY KEY, other TEXT);");
    auto schema = test::schema_fingerprint(file);
    auto rows = test::rows_fingerprint(file);
    auto s = open_store(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), StorageError::open);
    EXPECT_EQ(test::schema_fingerprint(file), schema);
    EXPECT_EQ(test::rows_fingerprint(file), rows);
    // The version must stay 0, or a later successful opening would skip the orphan clean-up that
    // never took place.
    EXPECT_EQ(test::user_version(file), 0);
}

// SQLite can use a partial index only when the query's conditions imply those of the index. A
// change to the WHERE clause on either side can therefore turn this lookup into a scan of the
// whole transcript table.
TEST(SpeakerLabels, the_search_for_segments_to_convert_reads_only_the_partial_index) {
    test::StoreFixture f;
    std::string plan;
    // Column 3 of the plan output holds the readable description. If the statement fails, plan
    // stays empty and the search for the index name below fails as well, so the unused result
    // hides nothing.
    f.store->with([&](db::Connection& db) -> StorageResult<void> {
        auto st =
            ZUB_TRY(db.prepare("EXPLAIN QUERY PLAN SELECT DISTINCT meeting_id FROM transcript_segments "
                               "WHERE speaker IS NOT NULL AND speaker_label IS NULL"));
        while (ZUB_TRY(st.step())) plan += st.text(3) + " | ";
        return {};
    });
    EXPECT_NE(plan.find("segments_speaker_unlabelled"), std::string::npos) << plan;
}

// There is no zero digit, so lengths follow one another without gaps: 0 to 25 take one letter, the
// next 676 numbers, 26 to 701, take two, and 702 starts three. For 52, subtracting the 26 single
// letters leaves 26, which is one full round past AA to AZ and so gives BA.
TEST(SpeakerLabels, the_label_sequence_is_bijective_base_26) {
    struct Case {
        std::uint64_t n;
        std::string label;
    } cases[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
    for (const auto& c : cases) EXPECT_EQ(speaker_label(c.n), c.label) << c.n;
}

// A and C are in use on segments that have no hint, so the conversion has to look at the segments
// for taken labels too. Xavier, Yara and Zilda then get B, D and E.
TEST(SpeakerLabels, labels_already_used_are_skipped_and_a_second_run_converts_nothing) {
    test::StoreFixture f;
    f.exec(
        "INSERT INTO transcript_segments(meeting_id, source, at_ms, text, speaker_label) VALUES "
        "('m', 'them', 1, 'a', 'A'), ('m', 'them', 2, 'c', 'C');"
        "INSERT INTO transcript_segments(meeting_id, source, at_ms, text, speaker) VALUES "
        "('m', 'them', 3, 'x', 'Xavier'), ('m', 'them', 4, 'y', 'Yara'), ('m', 'them', 5, 'z', 'Zilda'),"
        "('m', 'them', 6, 'x2', 'Xavier'), ('other', 'them', 1, 'o', 'Otto');");
    auto first = f.store->with([](db::Connection& db) { return migrate_speaker_labels(db, "m"); });
    ASSERT_TRUE(first);
    // Counts converted segments, not speakers: Xavier has two of them, Yara and Zilda one each.
    EXPECT_EQ(*first, 4);
    EXPECT_EQ(f.value("SELECT group_concat(label || '=' || hint, ' ') FROM (SELECT * FROM meeting_voice_hints "
                      "WHERE meeting_id = 'm' ORDER BY label)"),
              "B=Xavier D=Yara E=Zilda");
    EXPECT_EQ(f.value("SELECT count(*) FROM transcript_segments WHERE meeting_id = 'other' AND speaker = 'Otto'"), "1");
    // Without a meeting id the conversion covers all meetings, so this run picks up Otto, whom the
    // first run left alone.
    auto second = f.store->with([](db::Connection& db) { return migrate_speaker_labels(db, std::nullopt); });
    EXPECT_EQ(*second, 1);  // only the other meeting was left
    auto third = f.store->with([](db::Connection& db) { return migrate_speaker_labels(db, std::nullopt); });
    EXPECT_EQ(*third, 0);
}

}  // namespace
}  // namespace zub
