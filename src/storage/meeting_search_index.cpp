#include "storage/meeting_search_index.hpp"

#include <string>
#include <string_view>

namespace zub {
namespace {

// Row id of a start time and a number; the same expression everywhere, so a 'delete' always names
// the row id the insert used.
std::string key(std::string_view started, std::string_view n) {
    return "((max(0, min(2147483647, (" + std::string(started) + ") >> 12)) << 32) | (" + std::string(n) + "))";
}

constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS search_meeting_keys (
  num INTEGER PRIMARY KEY,
  meeting_id TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE IF NOT EXISTS search_meeting_title USING fts5(text, content = '', tokenize = 'trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS search_meeting_notes USING fts5(text, content = '', tokenize = 'trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS search_meeting_shared USING fts5(text, content = '', tokenize = 'trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS search_segment_text USING fts5(text, content = '', tokenize = 'trigram case_sensitive 1');
)sql";

constexpr std::string_view kTriggerNames[] = {
    "search_meeting_added", "search_meeting_changed", "search_meeting_removed",
    "search_segment_added", "search_segment_changed", "search_segment_removed",
};

struct Field {
    std::string_view table;
    std::string_view column;
};
constexpr Field kFields[] = {
    {"search_meeting_title", "title"},
    {"search_meeting_notes", "notes"},
    {"search_meeting_shared", "shared_notes"},
};

// Statements adding (or, with `remove`, deleting) the three meeting documents of row `row` ("NEW"
// or "OLD"), numbered by the search_meeting_keys row of `id_of`.
std::string meeting_documents(std::string_view row, std::string_view id_of, bool remove) {
    std::string out;
    for (const auto& f : kFields) {
        out += "  INSERT INTO " + std::string(f.table) + "(" + (remove ? std::string(f.table) + ", " : "") +
               "rowid, text) SELECT " + (remove ? "'delete', " : "") + key(std::string(row) + ".started_at_ms", "num") +
               ", search_fold(" + std::string(row) + "." + std::string(f.column) +
               ") FROM search_meeting_keys WHERE meeting_id = " + std::string(id_of) + ".id;\n";
    }
    return out;
}

// A statement adding (or deleting) the index rows of every segment of meeting row `row`, when
// `when` holds.
std::string meeting_segments(std::string_view row, bool remove, std::string_view when) {
    return "  INSERT INTO search_segment_text(" + std::string(remove ? "search_segment_text, " : "") +
           "rowid, text) SELECT " + (remove ? "'delete', " : "") + key(std::string(row) + ".started_at_ms", "s.id") +
           ", search_fold(s.text) FROM transcript_segments s WHERE s.meeting_id = " + std::string(row) +
           ".id AND s.id < 4294967296" + std::string(when) + ";\n";
}

// A statement adding (or deleting) the index row of segment row `row`, when its meeting exists.
std::string one_segment(std::string_view row, bool remove) {
    return "  INSERT INTO search_segment_text(" + std::string(remove ? "search_segment_text, " : "") +
           "rowid, text) SELECT " + (remove ? "'delete', " : "") + key("m.started_at_ms", std::string(row) + ".id") +
           ", search_fold(" + std::string(row) + ".text) FROM meetings m WHERE m.id = " + std::string(row) +
           ".meeting_id AND " + std::string(row) + ".id < 4294967296;\n";
}

std::string trigger_script() {
    // Segments move to other row ids only when the meeting's id or start bucket changes.
    std::string moved =
        " AND (OLD.id IS NOT NEW.id OR " + key("OLD.started_at_ms", "0") + " <> " + key("NEW.started_at_ms", "0") + ")";
    std::string out;
    out +=
        "CREATE TRIGGER search_meeting_added AFTER INSERT ON meetings BEGIN\n"
        "  INSERT OR IGNORE INTO search_meeting_keys(meeting_id) VALUES (NEW.id);\n" +
        meeting_documents("NEW", "NEW", false) + meeting_segments("NEW", false, "") + "END;\n";
    out +=
        "CREATE TRIGGER search_meeting_changed AFTER UPDATE OF id, title, notes, shared_notes, started_at_ms "
        "ON meetings BEGIN\n" +
        meeting_documents("OLD", "OLD", true) +
        "  UPDATE search_meeting_keys SET meeting_id = NEW.id WHERE meeting_id = OLD.id AND OLD.id IS NOT NEW.id;\n" +
        meeting_documents("NEW", "NEW", false) + meeting_segments("OLD", true, moved) +
        meeting_segments("NEW", false, moved) + "END;\n";
    out += "CREATE TRIGGER search_meeting_removed AFTER DELETE ON meetings BEGIN\n" +
           meeting_documents("OLD", "OLD", true) + meeting_segments("OLD", true, "") +
           "  DELETE FROM search_meeting_keys WHERE meeting_id = OLD.id;\nEND;\n";
    out += "CREATE TRIGGER search_segment_added AFTER INSERT ON transcript_segments BEGIN\n" +
           one_segment("NEW", false) + "END;\n";
    out +=
        "CREATE TRIGGER search_segment_changed AFTER UPDATE OF id, meeting_id, text ON transcript_segments "
        "WHEN OLD.id IS NOT NEW.id OR OLD.meeting_id IS NOT NEW.meeting_id OR OLD.text IS NOT NEW.text BEGIN\n" +
        one_segment("OLD", true) + one_segment("NEW", false) + "END;\n";
    out += "CREATE TRIGGER search_segment_removed AFTER DELETE ON transcript_segments BEGIN\n" +
           one_segment("OLD", true) + "END;\n";
    return out;
}

std::string fill_script() {
    std::string out =
        "INSERT OR IGNORE INTO search_meeting_keys(meeting_id) SELECT id FROM meetings ORDER BY started_at_ms;\n";
    for (const auto& f : kFields) {
        out += "INSERT INTO " + std::string(f.table) + "(rowid, text) SELECT " + key("m.started_at_ms", "k.num") +
               ", search_fold(m." + std::string(f.column) +
               ") FROM meetings m JOIN search_meeting_keys k ON k.meeting_id = m.id;\n";
    }
    out += "INSERT INTO search_segment_text(rowid, text) SELECT " + key("m.started_at_ms", "s.id") +
           ", search_fold(s.text) FROM transcript_segments s JOIN meetings m ON m.id = s.meeting_id "
           "WHERE s.id < 4294967296;\n";
    return out;
}

}  // namespace

StorageResult<void> merge_meeting_search_index(db::Connection& db) {
    for (auto table :
         {"search_meeting_title", "search_meeting_notes", "search_meeting_shared", "search_segment_text"}) {
        ZUB_TRY_VOID(db.exec_batch("INSERT INTO " + std::string(table) + "(" + table + ") VALUES ('optimize')"));
    }
    return {};
}

StorageResult<void> create_meeting_search_index(db::Connection& db) {
    auto existed = db.query_value<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'search_segment_text'");
    if (!existed) return std::unexpected(existed.error());
    auto tx = ZUB_TRY(db.begin());
    for (auto name : kTriggerNames) ZUB_TRY_VOID(db.exec_batch("DROP TRIGGER IF EXISTS " + std::string(name)));
    ZUB_TRY_VOID(db.exec_batch(kTables));
    ZUB_TRY_VOID(db.exec_batch(trigger_script()));
    // A database from before the index: everything present is indexed once.
    if (!existed->has_value()) {
        ZUB_TRY_VOID(db.exec_batch(fill_script()));
        ZUB_TRY_VOID(merge_meeting_search_index(db));
    }
    return tx.commit();
}

}  // namespace zub
