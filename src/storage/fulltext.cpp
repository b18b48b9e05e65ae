#include "storage/fulltext.hpp"

#include <unordered_map>
#include <unordered_set>

// The FTS5 snippet of the document text: U+0002/U+0003 around matches, "…" where cut, 12 tokens.
#define ZUB_DOCUMENT_SNIPPET "snippet(busca_documentos, 0, char(2), char(3), '…', 12)"

namespace zub {
namespace {

// Each search reads its ranking first (the index's row ids in bm25 order, with what the joins
// give) and makes snippets only for the rows it answers. A snippet re-reads and re-tokenizes the
// whole document, so computed in the ranking statement it was made for every match before the
// LIMIT kept a few hundred of them. The snippets come from one more pass over the matches: the
// row ids are checked as a plain filter ("+rowid"), because handed to the engine as a row id
// constraint each of them would set the expression up again, and a prefix phrase then gathers
// the whole list of its matching documents each time.
StorageResult<std::unordered_map<std::int64_t, std::string>> document_snippets(db::Connection& db,
                                                                              std::string_view expression,
                                                                              const std::vector<std::int64_t>& rowids) {
    std::unordered_map<std::int64_t, std::string> out;
    if (rowids.empty()) return out;
    std::string list = "[";
    for (auto rowid : rowids) {
        if (list.size() > 1) list += ',';
        list += std::to_string(rowid);
    }
    list += ']';
    auto rows = ZUB_TRY((db.query_rows<std::int64_t, std::string>(
        db::cached("SELECT busca_documentos.rowid, " ZUB_DOCUMENT_SNIPPET " FROM busca_documentos "
                   "WHERE busca_documentos MATCH ?1 AND +busca_documentos.rowid IN (SELECT value FROM json_each(?2))"),
        expression, list)));
    for (auto& [rowid, snippet] : rows) out.emplace(rowid, std::move(snippet));
    // Every row was ranked under this lock, so every one has its snippet.
    if (out.size() != std::unordered_set<std::int64_t>(rowids.begin(), rowids.end()).size()) {
        return std::unexpected(StorageError::query);
    }
    return out;
}

// The ranked rows of `ranked_sql` (an index row id and a key, best first) each joined to the one
// value `lookup_sql` finds for its key; when a row finds nothing, the rows of `joined_sql`
// instead. The ranking reads every match, and a join there looks up every match's row; made after
// the LIMIT it looks up only the rows kept. Ranked rows keep their order when others are taken
// out (the engine orders equal scores by the order it met the rows in), so while every kept row
// finds its value the answer is the joined statement's; a row whose value is gone (an index out
// of step with its table) sends the search back to the joined statement.
template <class Key>
StorageResult<std::vector<std::pair<std::int64_t, std::string>>> ranked_then_joined(
    db::Connection& db, std::string_view ranked_sql, std::string_view lookup_sql, std::string_view joined_sql,
    std::string_view expression, std::int64_t limit) {
    auto ranked = ZUB_TRY((db.query_rows<std::int64_t, Key>(db::cached(ranked_sql), expression, limit)));
    std::vector<std::pair<std::int64_t, std::string>> out;
    out.reserve(ranked.size());
    for (auto& [rowid, key] : ranked) {
        auto value = ZUB_TRY(db.query_value<std::string>(db::cached(lookup_sql), key));
        if (!value) {
            auto rows = ZUB_TRY((db.query_rows<std::int64_t, std::string>(db::cached(joined_sql), expression, limit)));
            out.clear();
            for (auto& [id, joined] : rows) out.emplace_back(id, std::move(joined));
            return out;
        }
        out.emplace_back(rowid, std::move(*value));
    }
    return out;
}

}  // namespace

StorageResult<std::vector<ChatSearchHit>> search_chat_messages(Store& store, std::string_view expression,
                                                                std::int64_t limit) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<ChatSearchHit>> {
        // The index stores the message id as text; the join converts that text once per hit and
        // looks the message up by its integer key, instead of converting every message's id.
        auto rows = ZUB_TRY(ranked_then_joined<std::string>(
            db,
            "SELECT busca_documentos.rowid, b.ref_id FROM busca_documentos "
            "JOIN busca_ids b ON b.id = busca_documentos.rowid AND b.tipo = 'chat_msg' "
            "WHERE busca_documentos MATCH ?1 ORDER BY bm25(busca_documentos) LIMIT ?2",
            "SELECT chat_id FROM chat_messages WHERE id = CAST(?1 AS INTEGER) AND CAST(id AS TEXT) = ?1",
            "SELECT busca_documentos.rowid, m.chat_id FROM busca_documentos "
            "JOIN busca_ids b ON b.id = busca_documentos.rowid AND b.tipo = 'chat_msg' "
            "JOIN chat_messages m ON m.id = CAST(b.ref_id AS INTEGER) AND CAST(m.id AS TEXT) = b.ref_id "
            "WHERE busca_documentos MATCH ?1 ORDER BY bm25(busca_documentos) LIMIT ?2",
            expression, limit));
        std::vector<ChatSearchHit> out;
        std::vector<std::int64_t> kept;
        std::unordered_set<std::string> seen;
        for (auto& [rowid, chat] : rows) {
            if (!seen.insert(chat).second) continue;
            out.push_back(ChatSearchHit{std::move(chat), {}});
            kept.push_back(rowid);
        }
        auto snippets = ZUB_TRY(document_snippets(db, expression, kept));
        for (std::size_t i = 0; i < out.size(); ++i) out[i].snippet = std::move(snippets[kept[i]]);
        return out;
    });
}

StorageResult<SearchHits> search_hits(Store& store, std::string_view expression, std::int64_t transcript_limit,
                                      std::int64_t document_limit, const std::vector<std::string>& kinds) {
    // One numbered placeholder per kind (?3, ?4, ...): the kinds are always bound values.
    std::string kind_list;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) kind_list += ", ";
        kind_list += "?" + std::to_string(i + 3);
    }
    return store.with([&](db::Connection& db) -> StorageResult<SearchHits> {
        SearchHits hits;
        if (transcript_limit != 0) {
            auto rows = ZUB_TRY(ranked_then_joined<std::int64_t>(
                db,
                "SELECT busca_transcricao.rowid, busca_transcricao.rowid FROM busca_transcricao "
                "WHERE busca_transcricao MATCH ?1 ORDER BY bm25(busca_transcricao) LIMIT ?2",
                "SELECT meeting_id FROM transcript_segments WHERE id = ?1",
                "SELECT busca_transcricao.rowid, s.meeting_id FROM busca_transcricao "
                "JOIN transcript_segments s ON s.id = busca_transcricao.rowid "
                "WHERE busca_transcricao MATCH ?1 ORDER BY bm25(busca_transcricao) LIMIT ?2",
                expression, transcript_limit));
            for (auto& [id, meeting] : rows) hits.transcripts.push_back(TranscriptHit{id, std::move(meeting)});
        }
        if (document_limit != 0 && !kinds.empty()) {
            auto st = ZUB_TRY(db.cached(
                "SELECT b.tipo, b.ref_id FROM busca_ids b JOIN busca_documentos ON busca_documentos.rowid = b.id "
                "WHERE busca_documentos MATCH ?1 AND b.tipo IN (" + kind_list + ") "
                "ORDER BY bm25(busca_documentos) LIMIT ?2"));
            st.bind(1, expression).bind(2, document_limit);
            for (std::size_t i = 0; i < kinds.size(); ++i) st.bind(static_cast<int>(i) + 3, kinds[i]);
            while (ZUB_TRY(st.step())) {
                auto [kind, ref] = ZUB_TRY((st.row<std::string, std::string>()));
                hits.documents.push_back(DocumentHit{std::move(kind), std::move(ref)});
            }
        }
        return hits;
    });
}

StorageResult<std::vector<NoteSearchHit>> search_notes(Store& store, std::string_view expression, std::int64_t limit) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<NoteSearchHit>> {
        auto rows = ZUB_TRY((db.query_rows<std::int64_t, std::optional<std::string>>(db::cached(
            "SELECT busca_documentos.rowid, CASE b.tipo "
            "  WHEN 'notebook' THEN b.ref_id "
            "  WHEN 'notes' THEN 'privada:' || b.ref_id "
            "  WHEN 'shared' THEN 'compartilhada:' || b.ref_id "
            "  WHEN 'lousa_notebook' THEN w.owner_id "
            "  WHEN 'lousa_notes' THEN 'privada:' || w.owner_id "
            "  WHEN 'lousa_shared' THEN 'compartilhada:' || w.owner_id "
            "END FROM busca_documentos "
            "JOIN busca_ids b ON b.id = busca_documentos.rowid "
            "LEFT JOIN whiteboard_snapshots w ON w.id = b.ref_id "
            "  AND b.tipo IN ('lousa_notebook', 'lousa_notes', 'lousa_shared') "
            "WHERE busca_documentos MATCH ?1 "
            "  AND b.tipo IN ('notebook', 'lousa_notebook', 'notes', 'lousa_notes', 'shared', 'lousa_shared') "
            "ORDER BY bm25(busca_documentos) LIMIT ?2"),
            expression, limit)));
        std::vector<NoteSearchHit> out;
        std::vector<std::int64_t> kept;
        std::unordered_set<std::string> seen;
        for (auto& [rowid, ref] : rows) {
            // A whiteboard entry whose snapshot is gone has no note to lead to.
            if (!ref || ref->empty()) continue;
            if (!seen.insert(*ref).second) continue;
            out.push_back(NoteSearchHit{std::move(*ref), {}});
            kept.push_back(rowid);
        }
        auto snippets = ZUB_TRY(document_snippets(db, expression, kept));
        for (std::size_t i = 0; i < out.size(); ++i) out[i].snippet = std::move(snippets[kept[i]]);
        return out;
    });
}

}  // namespace zub

#undef ZUB_DOCUMENT_SNIPPET
