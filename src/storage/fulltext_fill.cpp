#include "storage/fulltext_fill.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub {
namespace {

// The kinds of document in fill order, each with its table (aliased `alias` in the statements) and
// the statements that index the items whose id lies in the batch's range, replacing what the index
// held for them. "$RANGE" stands for the range: (?1, ?2], or up to ?2 for the first batch.
struct Stage {
    std::string_view name;
    std::string_view table;
    std::string_view alias;
    bool integer_ids;  // a rowid key: the mark `ate` holds it as text
    std::vector<std::string_view> statements;
};

const Stage kStages[] = {
    {"notes",
     "meetings",
     "m",
     false,
     {"DELETE FROM busca_documentos WHERE rowid IN (SELECT b.id FROM meetings m JOIN busca_ids b ON b.ref_id = m.id "
      "AND b.tipo IN ('notes', 'shared') WHERE $RANGE)",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'notes', m.id FROM meetings m WHERE $RANGE ORDER BY m.id",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'shared', m.id FROM meetings m WHERE $RANGE ORDER BY m.id",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, m.title || char(10) || m.notes FROM meetings m "
      "JOIN busca_ids b ON b.tipo = 'notes' AND b.ref_id = m.id WHERE $RANGE",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, m.title || char(10) || m.shared_notes FROM meetings m "
      "JOIN busca_ids b ON b.tipo = 'shared' AND b.ref_id = m.id WHERE $RANGE"}},
    {"notebook",
     "notebook_notes",
     "n",
     false,
     {"DELETE FROM busca_documentos WHERE rowid IN (SELECT b.id FROM notebook_notes n JOIN busca_ids b ON b.ref_id = "
      "n.id AND b.tipo = 'notebook' WHERE $RANGE)",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'notebook', n.id FROM notebook_notes n WHERE $RANGE "
      "ORDER BY n.id",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, n.title || char(10) || n.body FROM notebook_notes n "
      "JOIN busca_ids b ON b.tipo = 'notebook' AND b.ref_id = n.id WHERE $RANGE"}},
    {"lousa",
     "whiteboard_snapshots",
     "s",
     false,
     {"DELETE FROM busca_documentos WHERE rowid IN (SELECT b.id FROM whiteboard_snapshots s JOIN busca_ids b ON "
      "b.ref_id = s.id AND b.tipo IN ('lousa_notebook', 'lousa_notes', 'lousa_shared', 'lousa_' || s.owner_kind) "
      "WHERE $RANGE)",
      "DELETE FROM busca_ids WHERE id IN (SELECT b.id FROM whiteboard_snapshots s JOIN busca_ids b ON b.ref_id = s.id "
      "AND b.tipo IN ('lousa_notebook', 'lousa_notes', 'lousa_shared', 'lousa_' || s.owner_kind) WHERE $RANGE)",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'lousa_' || s.owner_kind, s.id FROM whiteboard_snapshots s "
      "WHERE $RANGE ORDER BY s.id",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, s.texto FROM whiteboard_snapshots s JOIN busca_ids b "
      "ON b.tipo = 'lousa_' || s.owner_kind AND b.ref_id = s.id WHERE $RANGE"}},
    // A message is written once and never changes; its document is replaced all the same, as a
    // message written while the fill runs is indexed by its trigger first.
    {"chat",
     "chat_messages",
     "c",
     true,
     {"DELETE FROM busca_documentos WHERE rowid IN (SELECT b.id FROM chat_messages c JOIN busca_ids b ON b.tipo = "
      "'chat_msg' AND b.ref_id = CAST(c.id AS TEXT) WHERE $RANGE)",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'chat_msg', CAST(c.id AS TEXT) FROM chat_messages c "
      "WHERE $RANGE ORDER BY c.id",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, c.text FROM chat_messages c JOIN busca_ids b "
      "ON b.tipo = 'chat_msg' AND b.ref_id = CAST(c.id AS TEXT) WHERE $RANGE"}},
};

// `sql` with its range written for the first batch (no lower bound) or a later one. The two bounds
// are separate conditions on the key, so the engine reads only the batch's range of its index:
// one condition that may or may not hold a bound ("?1 IS NULL OR id > ?1") would make it read
// every row from the first one, and each batch would cost more than the one before.
std::string with_range(std::string_view sql, std::string_view alias, bool first) {
    auto a = std::string(alias);
    auto range = first ? a + ".id IS NOT NULL AND " + a + ".id <= ?2" : a + ".id > ?1 AND " + a + ".id <= ?2";
    std::string out(sql);
    for (auto at = out.find("$RANGE"); at != std::string::npos; at = out.find("$RANGE", at + range.size())) {
        out.replace(at, 6, range);
    }
    return out;
}

struct FillState {
    std::optional<std::int64_t> segments_through;
    std::string stage;  // empty once every document is indexed
    std::optional<std::string> through;

    bool segments_done() const { return segments_through == kFulltextAllSegments; }
    bool documents_done() const { return stage.empty(); }
    bool done(FulltextPart parts) const {
        return (!includes(parts, FulltextPart::documents) || documents_done()) &&
               (!includes(parts, FulltextPart::transcripts) || segments_done());
    }
};

// Indexes the next batch of segments, or marks them all done when none is left.
StorageResult<void> fill_segments(db::Connection& db, FillState& state) {
    auto from = state.segments_through.value_or(std::numeric_limits<std::int64_t>::min());
    auto last = ZUB_TRY(db.query_value<std::optional<std::int64_t>>(
        db::cached("SELECT max(id) FROM (SELECT id FROM transcript_segments WHERE id > ?1 ORDER BY id LIMIT ?2)"), from,
        kFulltextSegmentBatch));
    if (!last || !*last) {
        state.segments_through = kFulltextAllSegments;
        return {};
    }
    ZUB_TRY(db.run(db::cached("INSERT INTO busca_transcricao(rowid, text) SELECT id, text FROM transcript_segments "
                              "WHERE id > ?1 AND id <= ?2 ORDER BY id"),
                   from, **last));
    state.segments_through = **last;
    return {};
}

// The batch of `stage` after `after` (none: from the first item): the last id it takes, none when
// the stage has no item left.
template <class Key>
StorageResult<std::optional<Key>> batch_end(db::Connection& db, const Stage& stage, const std::optional<Key>& after) {
    auto table = std::string(stage.table);
    auto sql = after ? "SELECT max(id) FROM (SELECT id FROM " + table + " WHERE id > ?1 ORDER BY id LIMIT ?2)"
                     : "SELECT max(id) FROM (SELECT id FROM " + table + " WHERE id IS NOT NULL ORDER BY id LIMIT ?2)";
    auto last = ZUB_TRY(db.query_value<std::optional<Key>>(db::cached(sql), after, kFulltextDocumentBatch));
    if (!last) return std::optional<Key>{};
    return *last;
}

template <class Key>
StorageResult<std::optional<Key>> fill_stage_batch(db::Connection& db, const Stage& stage,
                                                   const std::optional<Key>& after) {
    auto last = ZUB_TRY(batch_end<Key>(db, stage, after));
    if (!last) return last;
    for (auto sql : stage.statements) {
        ZUB_TRY(db.run(db::cached(with_range(sql, stage.alias, !after)), after, *last));
    }
    return last;
}

// Indexes the next batch of items of the state's stage, or moves the state on to the next stage
// when this one has none left.
StorageResult<void> fill_documents(db::Connection& db, FillState& state) {
    const Stage* stage = nullptr;
    for (const auto& s : kStages) {
        if (s.name == state.stage) stage = &s;
    }
    if (!stage) {
        // A stage this program does not know: nothing it could fill.
        state.stage.clear();
        state.through.reset();
        return {};
    }
    bool stage_done = false;
    if (stage->integer_ids) {
        std::optional<std::int64_t> after;
        if (state.through) {
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(state.through->data(), state.through->data() + state.through->size(), n);
            if (ec == std::errc() && end == state.through->data() + state.through->size()) after = n;
        }
        auto last = ZUB_TRY(fill_stage_batch<std::int64_t>(db, *stage, after));
        if (last) state.through = std::to_string(*last);
        stage_done = !last;
    } else {
        auto last = ZUB_TRY(fill_stage_batch<std::string>(db, *stage, state.through));
        if (last) state.through = *last;
        stage_done = !last;
    }
    if (stage_done) {
        auto next = stage + 1;
        state.stage = next == std::end(kStages) ? std::string() : std::string(next->name);
        state.through.reset();
    }
    return {};
}

StorageResult<std::optional<FillState>> read_state(db::Connection& db) {
    auto row = ZUB_TRY((db.query_row<std::optional<std::int64_t>, std::string, std::optional<std::string>>(
        db::cached("SELECT segmentos_ate, etapa, ate FROM busca_preenchimento"))));
    if (!row) return std::optional<FillState>{};
    return FillState{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row)};
}

}  // namespace

StorageResult<bool> fulltext_index_complete(db::Connection& db, FulltextPart parts) {
    auto state = ZUB_TRY(read_state(db));
    return !state || state->done(parts);
}

StorageResult<bool> fill_fulltext_index_step(db::Connection& db, FulltextPart parts, std::chrono::milliseconds budget) {
    auto start = std::chrono::steady_clock::now();
    db::UnsyncedCommits rebuildable(db);
    auto tx = ZUB_TRY(db.begin());
    auto read = ZUB_TRY(read_state(db));
    if (!read) return false;
    auto state = std::move(*read);
    for (int batches = 0; !state.done(parts); ++batches) {
        if (batches > 0 &&
            (batches >= kFulltextFillStepBatches || std::chrono::steady_clock::now() - start >= budget)) {
            break;
        }
        if (includes(parts, FulltextPart::documents) && !state.documents_done()) {
            ZUB_TRY_VOID(fill_documents(db, state));
        } else {
            ZUB_TRY_VOID(fill_segments(db, state));
        }
    }
    if (state.done(FulltextPart::all)) {
        ZUB_TRY(db.run(db::cached("DELETE FROM busca_preenchimento")));
    } else {
        ZUB_TRY(db.run(db::cached("UPDATE busca_preenchimento SET segmentos_ate = ?1, etapa = ?2, ate = ?3"),
                       state.segments_through, state.stage, state.through));
    }
    ZUB_TRY_VOID(tx.commit());
    return !state.done(parts);
}

}  // namespace zub
