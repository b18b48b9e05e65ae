#include "storage/fulltext.hpp"

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "lib/json/strict.hpp"
#include "storage/fulltext_fill.hpp"

// The FTS5 snippet of the document text: U+0002/U+0003 around matches, "…" where cut, 12 tokens.
#define ZUB_DOCUMENT_SNIPPET "snippet(busca_documentos, 0, char(2), char(3), '…', 12)"

namespace zub {
namespace {

// The rows of `ranked_sql` (a key and a carried value, best first), each with the value that
// `lookup_sql` finds for its key (it reads the JSON array of the keys in ?1 and answers key and
// value); when a row finds nothing, the rows of `joined_sql` (the same ranking with the lookup as
// a join) instead. The ranking reads every match, so a join in it looks
// up a row for every match; made after the LIMIT it looks up only the rows kept. Ranked rows keep
// their order when others are taken out (equal scores stay in the order the engine met the rows
// in), so while every kept row finds its value the answer is the joined statement's; a row whose
// value is gone (an index out of step with its table) sends the search back to the joined one.
template <class Key, class Carried>
StorageResult<std::vector<std::pair<std::string, Carried>>> ranked_then_joined(
    db::Connection& db, std::string_view ranked_sql, std::string_view lookup_sql, std::string_view joined_sql,
    std::string_view expression, std::int64_t limit, std::int64_t floor) {
    auto ranked = ZUB_TRY((db.query_rows<Key, Carried>(db::cached(ranked_sql), expression, limit, floor)));
    std::vector<std::pair<std::string, Carried>> out;
    if (ranked.empty()) return out;
    // One statement for all the keys: a statement per kept row cost more than the join it saves
    // when few documents match.
    auto keys = nlohmann::json::array();
    for (const auto& row : ranked) keys.push_back(std::get<0>(row));
    auto found = ZUB_TRY((db.query_rows<Key, std::string>(db::cached(lookup_sql), json::compact(keys))));
    std::unordered_map<Key, std::string> values;
    for (auto& [key, value] : found) values.emplace(std::move(key), std::move(value));
    out.reserve(ranked.size());
    for (auto& [key, carried] : ranked) {
        auto value = values.find(key);
        if (value == values.end()) {
            auto joined =
                ZUB_TRY((db.query_rows<std::string, Carried>(db::cached(joined_sql), expression, limit, floor)));
            out.clear();
            for (auto& [id, kept] : joined) out.emplace_back(std::move(id), std::move(kept));
            return out;
        }
        out.emplace_back(value->second, std::move(carried));
    }
    return out;
}

// Answers `query` (a StorageResult<T> of the connection) from the index once `parts` of it are
// whole. While the index of a database from before it is still being filled, the search fills those
// parts itself, one short step of the fill at a time, and lets the calls waiting for the lock go
// between steps: ranking (bm25) weighs each match against every text of the index, so only the
// whole index gives the answer it will give after the fill, and the work is done once, for every
// later search, rather than again for each one. No call waits for more than one step meanwhile.
template <class T, class Query>
StorageResult<T> once_filled(Store& store, FulltextPart parts, Query query) {
    for (;;) {
        std::optional<T> answer;
        auto answered = store.with([&](db::Connection& db) -> StorageResult<bool> {
            if (!ZUB_TRY(fulltext_index_complete(db, parts))) {
                ZUB_TRY(fill_fulltext_index_step(db, parts));
                return false;
            }
            answer = ZUB_TRY(query(db));
            return true;
        });
        if (!answered) return std::unexpected(answered.error());
        if (*answered) return std::move(*answer);
        store.make_way();
    }
}

// The lowest index row a search ranks: the kRankedMatches-th newest match of `floor_sql` (which
// answers the matching rows of ?1, newest first, skipping ?2), or the lowest row there is when
// fewer match. The index reads its rows newest first on its own, so this stops after
// kRankedMatches rows instead of scoring them all.
StorageResult<std::int64_t> ranked_floor(db::Connection& db, std::string_view floor_sql, std::string_view expression) {
    auto floor = ZUB_TRY(db.query_value<std::int64_t>(db::cached(floor_sql), expression, kRankedMatches - 1));
    return floor ? *floor : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

StorageResult<std::vector<ChatSearchHit>> search_chat_messages(Store& store, std::string_view expression,
                                                               std::int64_t limit) {
    using Hits = std::vector<ChatSearchHit>;
    return once_filled<Hits>(store, FulltextPart::documents, [&](db::Connection& db) -> StorageResult<Hits> {
        // The index stores the message id as text; the join converts that text once per hit and
        // looks the message up by its integer key, instead of converting every message's id.
        auto floor = ZUB_TRY(ranked_floor(db,
                                          "SELECT busca_documentos.rowid FROM busca_documentos "
                                          "JOIN busca_ids b ON b.id = busca_documentos.rowid AND b.tipo = 'chat_msg' "
                                          "WHERE busca_documentos MATCH ?1 "
                                          "ORDER BY busca_documentos.rowid DESC LIMIT 1 OFFSET ?2",
                                          expression));
        auto rows =
            ZUB_TRY((ranked_then_joined<std::string, std::string>(
                db,
                "SELECT b.ref_id, " ZUB_DOCUMENT_SNIPPET " FROM busca_documentos "
                "JOIN busca_ids b ON b.id = busca_documentos.rowid AND b.tipo = 'chat_msg' "
                "WHERE busca_documentos MATCH ?1 AND busca_documentos.rowid >= ?3 "
                "ORDER BY bm25(busca_documentos) LIMIT ?2",
                "SELECT k.value, m.chat_id FROM json_each(?1) k "
                "JOIN chat_messages m ON m.id = CAST(k.value AS INTEGER) AND CAST(m.id AS TEXT) = k.value",
                "SELECT m.chat_id, " ZUB_DOCUMENT_SNIPPET " FROM busca_documentos "
                "JOIN busca_ids b ON b.id = busca_documentos.rowid AND b.tipo = 'chat_msg' "
                "JOIN chat_messages m ON m.id = CAST(b.ref_id AS INTEGER) AND CAST(m.id AS TEXT) = b.ref_id "
                "WHERE busca_documentos MATCH ?1 AND busca_documentos.rowid >= ?3 "
                "ORDER BY bm25(busca_documentos) LIMIT ?2",
                expression, limit, floor)));
        std::vector<ChatSearchHit> out;
        std::unordered_set<std::string> seen;
        for (auto& [chat, snippet] : rows) {
            if (!seen.insert(chat).second) continue;
            out.push_back(ChatSearchHit{std::move(chat), std::move(snippet)});
        }
        return out;
    });
}

StorageResult<SearchHits> search_hits(Store& store, std::string_view expression, std::int64_t transcript_limit,
                                      std::int64_t document_limit, const std::vector<std::string>& kinds) {
    // One numbered placeholder per kind (?4, ?5, ...): the kinds are always bound values.
    std::string kind_list;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) kind_list += ", ";
        kind_list += "?" + std::to_string(i + 4);
    }
    auto parts = FulltextPart::none;
    if (transcript_limit != 0) parts = parts | FulltextPart::transcripts;
    if (document_limit != 0 && !kinds.empty()) parts = parts | FulltextPart::documents;
    return once_filled<SearchHits>(store, parts, [&](db::Connection& db) -> StorageResult<SearchHits> {
        SearchHits hits;
        if (transcript_limit != 0) {
            auto floor = ZUB_TRY(ranked_floor(db,
                                              "SELECT rowid FROM busca_transcricao WHERE busca_transcricao MATCH ?1 "
                                              "ORDER BY rowid DESC LIMIT 1 OFFSET ?2",
                                              expression));
            auto rows = ZUB_TRY((ranked_then_joined<std::int64_t, std::int64_t>(
                db,
                "SELECT busca_transcricao.rowid, busca_transcricao.rowid FROM busca_transcricao "
                "WHERE busca_transcricao MATCH ?1 AND busca_transcricao.rowid >= ?3 "
                "ORDER BY bm25(busca_transcricao) LIMIT ?2",
                "SELECT k.value, s.meeting_id FROM json_each(?1) k JOIN transcript_segments s ON s.id = k.value",
                "SELECT s.meeting_id, busca_transcricao.rowid FROM busca_transcricao "
                "JOIN transcript_segments s ON s.id = busca_transcricao.rowid "
                "WHERE busca_transcricao MATCH ?1 AND busca_transcricao.rowid >= ?3 "
                "ORDER BY bm25(busca_transcricao) LIMIT ?2",
                expression, transcript_limit, floor)));
            for (auto& [meeting, id] : rows) hits.transcripts.push_back(TranscriptHit{id, std::move(meeting)});
        }
        if (document_limit != 0 && !kinds.empty()) {
            auto floor_st =
                ZUB_TRY(db.cached("SELECT busca_documentos.rowid FROM busca_documentos "
                                  "JOIN busca_ids b ON b.id = busca_documentos.rowid "
                                  "WHERE busca_documentos MATCH ?1 AND b.tipo IN (" +
                                  kind_list + ") ORDER BY busca_documentos.rowid DESC LIMIT 1 OFFSET ?2"));
            floor_st.bind(1, expression).bind(2, kRankedMatches - 1);
            for (std::size_t i = 0; i < kinds.size(); ++i) floor_st.bind(static_cast<int>(i) + 4, kinds[i]);
            std::int64_t floor = std::numeric_limits<std::int64_t>::min();
            if (ZUB_TRY(floor_st.step())) floor = ZUB_TRY(floor_st.get<std::int64_t>(0));
            floor_st.reset();
            auto st = ZUB_TRY(db.cached(
                "SELECT b.tipo, b.ref_id FROM busca_ids b JOIN busca_documentos ON busca_documentos.rowid = b.id "
                "WHERE busca_documentos MATCH ?1 AND busca_documentos.rowid >= ?3 AND b.tipo IN (" +
                kind_list +
                ") "
                "ORDER BY bm25(busca_documentos) LIMIT ?2"));
            st.bind(1, expression).bind(2, document_limit).bind(3, floor);
            for (std::size_t i = 0; i < kinds.size(); ++i) st.bind(static_cast<int>(i) + 4, kinds[i]);
            while (ZUB_TRY(st.step())) {
                auto [kind, ref] = ZUB_TRY((st.row<std::string, std::string>()));
                hits.documents.push_back(DocumentHit{std::move(kind), std::move(ref)});
            }
        }
        return hits;
    });
}

StorageResult<std::vector<NoteSearchHit>> search_notes(Store& store, std::string_view expression, std::int64_t limit) {
    using Hits = std::vector<NoteSearchHit>;
    return once_filled<Hits>(store, FulltextPart::documents, [&](db::Connection& db) -> StorageResult<Hits> {
        auto floor = ZUB_TRY(ranked_floor(
            db,
            "SELECT busca_documentos.rowid FROM busca_documentos "
            "JOIN busca_ids b ON b.id = busca_documentos.rowid "
            "WHERE busca_documentos MATCH ?1 "
            "  AND b.tipo IN ('notebook', 'lousa_notebook', 'notes', 'lousa_notes', 'shared', 'lousa_shared') "
            "ORDER BY busca_documentos.rowid DESC LIMIT 1 OFFSET ?2",
            expression));
        auto rows = ZUB_TRY((db.query_rows<std::optional<std::string>, std::string>(
            db::cached(
                "SELECT CASE b.tipo "
                "  WHEN 'notebook' THEN b.ref_id "
                "  WHEN 'notes' THEN 'privada:' || b.ref_id "
                "  WHEN 'shared' THEN 'compartilhada:' || b.ref_id "
                "  WHEN 'lousa_notebook' THEN w.owner_id "
                "  WHEN 'lousa_notes' THEN 'privada:' || w.owner_id "
                "  WHEN 'lousa_shared' THEN 'compartilhada:' || w.owner_id "
                "END, " ZUB_DOCUMENT_SNIPPET " FROM busca_documentos "
                "JOIN busca_ids b ON b.id = busca_documentos.rowid "
                "LEFT JOIN whiteboard_snapshots w ON w.id = b.ref_id "
                "  AND b.tipo IN ('lousa_notebook', 'lousa_notes', 'lousa_shared') "
                "WHERE busca_documentos MATCH ?1 AND busca_documentos.rowid >= ?3 "
                "  AND b.tipo IN ('notebook', 'lousa_notebook', 'notes', 'lousa_notes', 'shared', 'lousa_shared') "
                "ORDER BY bm25(busca_documentos) LIMIT ?2"),
            expression, limit, floor)));
        std::vector<NoteSearchHit> out;
        std::unordered_set<std::string> seen;
        for (auto& [ref, snippet] : rows) {
            // A whiteboard entry whose snapshot is gone has no note to lead to.
            if (!ref || ref->empty()) continue;
            if (!seen.insert(*ref).second) continue;
            out.push_back(NoteSearchHit{std::move(*ref), std::move(snippet)});
        }
        return out;
    });
}

}  // namespace zub

#undef ZUB_DOCUMENT_SNIPPET
