#include "storage/fulltext_fill.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zub {
namespace {

// The segment mark once every segment is indexed: every id is at or below it.
constexpr std::int64_t kAllSegments = std::numeric_limits<std::int64_t>::max();

constexpr std::int64_t kSegmentBatch = 512;
constexpr std::int64_t kDocumentBatch = 256;

// The kinds of document in fill order, each with its table and the statements that index the items
// whose id lies in (?1, ?2] (?1 NULL: from the first), replacing what the index held for them.
struct Stage {
    std::string_view name;
    std::string_view table;
    std::string_view statements[5];
};

#define ZUB_RANGE(x) "(?1 IS NULL OR " x ".id > ?1) AND " x ".id <= ?2"
constexpr Stage kStages[] = {
    {"notes",
     "meetings",
     {"DELETE FROM busca_documentos WHERE rowid IN (SELECT b.id FROM meetings m JOIN busca_ids b ON b.ref_id = m.id "
      "AND b.tipo IN ('notes', 'shared') WHERE " ZUB_RANGE("m") ")",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'notes', m.id FROM meetings m WHERE " ZUB_RANGE(
          "m") " ORDER BY m.id",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'shared', m.id FROM meetings m WHERE " ZUB_RANGE(
          "m") " ORDER BY m.id",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, m.title || char(10) || m.notes FROM meetings m "
      "JOIN busca_ids b ON b.tipo = 'notes' AND b.ref_id = m.id WHERE " ZUB_RANGE("m"),
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, m.title || char(10) || m.shared_notes FROM meetings m "
      "JOIN busca_ids b ON b.tipo = 'shared' AND b.ref_id = m.id WHERE " ZUB_RANGE("m")}},
    {"notebook",
     "notebook_notes",
     {"DELETE FROM busca_documentos WHERE rowid IN (SELECT b.id FROM notebook_notes n JOIN busca_ids b ON b.ref_id = "
      "n.id AND b.tipo = 'notebook' WHERE " ZUB_RANGE("n") ")",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'notebook', n.id FROM notebook_notes n WHERE " ZUB_RANGE(
          "n") " ORDER BY n.id",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, n.title || char(10) || n.body FROM notebook_notes n "
      "JOIN busca_ids b ON b.tipo = 'notebook' AND b.ref_id = n.id WHERE " ZUB_RANGE("n"),
      "", ""}},
    {"lousa",
     "whiteboard_snapshots",
     {"DELETE FROM busca_documentos WHERE rowid IN (SELECT b.id FROM whiteboard_snapshots s JOIN busca_ids b ON "
      "b.ref_id = s.id AND b.tipo IN ('lousa_notebook', 'lousa_notes', 'lousa_shared', 'lousa_' || s.owner_kind) "
      "WHERE " ZUB_RANGE("s") ")",
      "DELETE FROM busca_ids WHERE id IN (SELECT b.id FROM whiteboard_snapshots s JOIN busca_ids b ON b.ref_id = s.id "
      "AND b.tipo IN ('lousa_notebook', 'lousa_notes', 'lousa_shared', 'lousa_' || s.owner_kind) WHERE " ZUB_RANGE(
          "s") ")",
      "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'lousa_' || s.owner_kind, s.id FROM whiteboard_snapshots s "
      "WHERE " ZUB_RANGE("s") " ORDER BY s.id",
      "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, s.texto FROM whiteboard_snapshots s JOIN busca_ids b "
      "ON b.tipo = 'lousa_' || s.owner_kind AND b.ref_id = s.id WHERE " ZUB_RANGE("s"),
      ""}},
};
#undef ZUB_RANGE

struct FillState {
    std::optional<std::int64_t> segments_through;
    std::string stage;
    std::optional<std::string> through;
};

// Indexes the next batch of segments; false once none is left.
StorageResult<bool> fill_segments(db::Connection& db, FillState& state) {
    auto from = state.segments_through.value_or(std::numeric_limits<std::int64_t>::min());
    auto last = ZUB_TRY(db.query_value<std::optional<std::int64_t>>(
        db::cached("SELECT max(id) FROM (SELECT id FROM transcript_segments WHERE id > ?1 ORDER BY id LIMIT ?2)"), from,
        kSegmentBatch));
    if (!last || !*last) return false;
    ZUB_TRY(db.run(db::cached("INSERT INTO busca_transcricao(rowid, text) SELECT id, text FROM transcript_segments "
                              "WHERE id > ?1 AND id <= ?2 ORDER BY id"),
                   from, **last));
    state.segments_through = **last;
    return true;
}

// Indexes the next batch of items of the state's stage; false once the stage is done (the state
// then names the next one, or none is left).
StorageResult<bool> fill_documents(db::Connection& db, FillState& state) {
    const Stage* stage = nullptr;
    for (const auto& s : kStages) {
        if (s.name == state.stage) stage = &s;
    }
    if (!stage) return false;
    auto last = ZUB_TRY(db.query_value<std::optional<std::string>>(
        db::cached("SELECT max(id) FROM (SELECT id FROM " + std::string(stage->table) +
                   " WHERE ?1 IS NULL OR id > ?1 ORDER BY id LIMIT ?2)"),
        state.through, kDocumentBatch));
    if (!last || !*last) {
        auto next = stage + 1;
        state.stage = next == std::end(kStages) ? std::string() : std::string(next->name);
        state.through.reset();
        return !state.stage.empty();
    }
    for (auto sql : stage->statements) {
        if (sql.empty()) continue;
        ZUB_TRY(db.run(db::cached(sql), state.through, **last));
    }
    state.through = **last;
    return true;
}

}  // namespace

StorageResult<bool> fulltext_index_complete(db::Connection& db) {
    auto pending = ZUB_TRY(db.query_value<std::int64_t>(db::cached("SELECT 1 FROM busca_preenchimento")));
    return !pending.has_value();
}

StorageResult<bool> fill_fulltext_index_step(db::Connection& db, std::chrono::milliseconds budget) {
    auto start = std::chrono::steady_clock::now();
    auto tx = ZUB_TRY(db.begin());
    auto row = ZUB_TRY((db.query_row<std::optional<std::int64_t>, std::string, std::optional<std::string>>(
        db::cached("SELECT segmentos_ate, etapa, ate FROM busca_preenchimento"))));
    if (!row) return false;
    FillState state{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row)};
    bool more = true;
    do {
        if (state.segments_through != kAllSegments) {
            if (!ZUB_TRY(fill_segments(db, state))) state.segments_through = kAllSegments;
            continue;
        }
        more = ZUB_TRY(fill_documents(db, state));
    } while (more && std::chrono::steady_clock::now() - start < budget);
    if (more) {
        ZUB_TRY(db.run(db::cached("UPDATE busca_preenchimento SET segmentos_ate = ?1, etapa = ?2, ate = ?3"),
                       state.segments_through, state.stage, state.through));
    } else {
        ZUB_TRY(db.run(db::cached("DELETE FROM busca_preenchimento")));
    }
    ZUB_TRY_VOID(tx.commit());
    return more;
}

StorageResult<void> finish_fulltext_fill(db::Connection& db) {
    while (ZUB_TRY(fill_fulltext_index_step(db, std::chrono::hours(1)))) {
    }
    return {};
}

}  // namespace zub
