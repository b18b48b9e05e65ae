// The full-text searches against their plain one-statement form (kept here as the reference):
// random chats, notes, meetings, whiteboards and segments with many equal scores, random queries
// and small limits, so the rows cut at the limit and the ties between them count too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

// A macro and not a constant, so that it joins the SQL literals around it at compile time. It
// takes column 0, marks matches with the bytes 2 and 3 and keeps at most 12 tokens; the searches
// must produce the very same text to compare equal.
#define REFERENCE_SNIPPET "snippet(busca_documentos, 0, char(2), char(3), '…', 12)"

// The limit counts messages, not chats: if the best five belong to chats a, a, b, a, c, a limit of
// 5 gives three hits. The inner joins drop entries whose message is gone before the limit is
// applied, so those use up none of it. Casting the id back to text accepts a ref_id only in its
// exact decimal form; "012" would not pass as 12.
std::vector<ChatSearchHit> reference_chats(db::Connection& db, const std::string& expression, std::int64_t limit) {
    auto rows = db.query_rows<std::string, std::string>(
                      "SELECT m.chat_id, " REFERENCE_SNIPPET
                      " FROM busca_documentos "
                      "JOIN busca_ids b ON b.id = busca_documentos.rowid AND b.tipo = 'chat_msg' "
                      "JOIN chat_messages m ON m.id = CAST(b.ref_id AS INTEGER) AND CAST(m.id AS TEXT) = b.ref_id "
                      "WHERE busca_documentos MATCH ?1 ORDER BY bm25(busca_documentos) LIMIT ?2",
                      expression, limit)
                    .value();
    std::vector<ChatSearchHit> out;
    std::unordered_set<std::string> seen;
    for (auto& [chat, snippet] : rows) {
        // Rows arrive best first, since bm25 gives lower values to better matches, so the first
        // row of a chat holds the snippet to keep.
        if (seen.insert(chat).second) out.push_back({chat, snippet});
    }
    return out;
}

// Gives a note and its whiteboard the same reference: an entry for the notes of m7 and one for a
// board owned by those notes both become "privada:m7". The left join looks up the owner for board
// kinds only; a board without a snapshot row gets NULL, because joining text to NULL gives NULL in
// SQL.
std::vector<NoteSearchHit> reference_notes(db::Connection& db, const std::string& expression, std::int64_t limit) {
    auto rows =
        db.query_rows<std::optional<std::string>, std::string>(
              "SELECT CASE b.tipo "
              "  WHEN 'notebook' THEN b.ref_id "
              "  WHEN 'notes' THEN 'privada:' || b.ref_id "
              "  WHEN 'shared' THEN 'compartilhada:' || b.ref_id "
              "  WHEN 'lousa_notebook' THEN w.owner_id "
              "  WHEN 'lousa_notes' THEN 'privada:' || w.owner_id "
              "  WHEN 'lousa_shared' THEN 'compartilhada:' || w.owner_id "
              "END, " REFERENCE_SNIPPET
              " FROM busca_documentos "
              "JOIN busca_ids b ON b.id = busca_documentos.rowid "
              "LEFT JOIN whiteboard_snapshots w ON w.id = b.ref_id "
              "  AND b.tipo IN ('lousa_notebook', 'lousa_notes', 'lousa_shared') "
              "WHERE busca_documentos MATCH ?1 "
              "  AND b.tipo IN ('notebook', 'lousa_notebook', 'notes', 'lousa_notes', 'shared', 'lousa_shared') "
              "ORDER BY bm25(busca_documentos) LIMIT ?2",
              expression, limit)
            .value();
    std::vector<NoteSearchHit> out;
    std::unordered_set<std::string> seen;
    for (auto& [ref, snippet] : rows) {
        // The order of the tests matters: the reference is read only once it is known to exist,
        // and recorded as seen only if it is not empty. Skipped rows have already counted towards
        // the limit, so the result can be shorter than the limit.
        if (!ref || ref->empty() || !seen.insert(*ref).second) continue;
        out.push_back({*ref, snippet});
    }
    return out;
}

// A small vocabulary with accents, shared prefixes and digits, so that words repeat across
// documents and many documents score the same.
const std::vector<std::string> kWords = {"reunião",   "reuniao",   "reuni",    "ata",       "atas",   "atacado",
                                         "orçamento", "ORÇAMENTO", "contrato", "contratos", "q3",     "2024",
                                         "ação",      "acao",      "plano",    "plano-b",   "fase_2", "Ação",
                                         "é",         "e",         "de",       "do"};

std::string random_text(std::mt19937& rng, int max_words) {
    std::uniform_int_distribution<int> count(1, max_words);
    // The distribution includes both ends, hence the size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
    std::string out;
    for (int i = count(rng); i > 0; --i) out += (out.empty() ? "" : " ") + kWords[pick(rng)];
    return out;
}

// Random queries (1 to 3 words, some cut to a prefix) at several limits: each search against its
// reference.
void compare_searches(Store& store, std::mt19937& rng, int rounds) {
    std::uniform_int_distribution<int> query_words(1, 3);
    std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
    // Gives 0 to 3, so about one word in four is a candidate for cutting. Lengths are in bytes:
    // "2024" becomes "20", while "q3" and the two-byte "é" stay whole.
    std::uniform_int_distribution<int> cut(0, 3);
    const std::int64_t kLimits[] = {1, 5, 24, 200};
    const std::vector<std::string> kinds = {"notes",       "shared",       "notebook",
                                            "lousa_notes", "lousa_shared", "lousa_notebook"};
    for (int round = 0; round < rounds; ++round) {
        std::string text;
        for (int i = query_words(rng); i > 0; --i) {
            auto word = kWords[pick(rng)];
            // Sometimes only a prefix of the word, as someone still typing.
            if (cut(rng) == 0 && word.size() > 2) word = word.substr(0, 2);
            text += (text.empty() ? "" : " ") + word;
        }
        auto all = fts_query(text);
        auto any = fts_query_any(text, 8);
        // Without an expression there is nothing to send to either side, so the round is skipped.
        if (!all || !any) continue;
        for (auto limit : kLimits) {
            SCOPED_TRACE(text + " limit " + std::to_string(limit));
            // Chats and notes are asked with the expression that needs all the words, transcripts
            // with the one that accepts any of them; each reference below must get the same
            // expression and limit as its search.
            auto chats = search_chat_messages(store, *all, limit).value();
            auto notes = search_notes(store, *all, limit).value();
            auto hits = search_hits(store, *any, limit, limit, kinds).value();
            store
                .with([&](db::Connection& db) -> StorageResult<void> {
                    // Compares order and snippets as well as the set of hits, so ties must fall as
                    // they do in the single statement. EXPECT is needed here, since an ASSERT
                    // would return nothing from a lambda that has to return a StorageResult.
                    EXPECT_EQ(chats, reference_chats(db, *all, limit));
                    EXPECT_EQ(notes, reference_notes(db, *all, limit));
                    auto transcripts =
                        db.query_rows<std::int64_t, std::string>(
                              "SELECT busca_transcricao.rowid, s.meeting_id FROM busca_transcricao "
                              "JOIN transcript_segments s ON s.id = busca_transcricao.rowid "
                              "WHERE busca_transcricao MATCH ?1 ORDER BY bm25(busca_transcricao) LIMIT ?2",
                              *any, limit)
                            .value();
                    EXPECT_EQ(hits.transcripts.size(), transcripts.size());
                    // Stops at the shorter list, so a difference in size is reported above without
                    // reading past the end of either one.
                    for (std::size_t i = 0; i < std::min(transcripts.size(), hits.transcripts.size()); ++i) {
                        EXPECT_EQ(hits.transcripts[i],
                                  (TranscriptHit{std::get<0>(transcripts[i]), std::get<1>(transcripts[i])}));
                    }
                    return {};
                })
                .value();
        }
    }
}

TEST(FullTextReference, searches_answer_exactly_what_the_single_statement_answers) {
    test::StoreFixture f;
    // A fixed seed lets a failure be repeated with the same build. The one generator feeds the
    // rows and then both comparisons, so adding or removing a draw changes everything after it.
    std::mt19937 rng(7);
    ASSERT_TRUE(f.store->with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        for (int c = 0; c < 12; ++c) {
            ZUB_TRY(db.run(
                "INSERT INTO chats (id, folder_id, title, created_at_ms, updated_at_ms) VALUES (?1, NULL, '', 1, 1)",
                "chat" + std::to_string(c)));
        }
        // Each of the 12 chats gets 25 messages. As 12 is a multiple of 3, the texts of at most
        // three words all go to chat0, chat3, chat6 and chat9; such short texts from a small
        // vocabulary are what makes equal scores common.
        for (int i = 0; i < 300; ++i) {
            ZUB_TRY(db.run("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES (?1, 'user', ?2, 1)",
                           "chat" + std::to_string(i % 12), random_text(rng, i % 3 == 0 ? 3 : 12)));
            ZUB_TRY(
                db.run("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, updated_at_ms) "
                       "VALUES (?1, NULL, ?2, ?3, 1, 1)",
                       "nota" + std::to_string(i), random_text(rng, 2), random_text(rng, i % 2 == 0 ? 4 : 30)));
            ZUB_TRY(
                db.run("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'me', ?2, ?3)",
                       "m" + std::to_string(i % 40), i, random_text(rng, 6)));
        }
        for (int i = 0; i < 40; ++i) {
            ZUB_TRY(db.run(
                "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, ?5)",
                "m" + std::to_string(i), random_text(rng, 3), i, random_text(rng, 10), random_text(rng, 10)));
            // Board i takes its owner kind from i % 3 and an owner that exists: w6 belongs to the
            // notebook note nota6, w7 to the private notes of m7 and w8 to the shared notes of m8.
            static const char* kOwners[] = {"notebook", "notes", "shared"};
            ZUB_TRY(
                db.run("INSERT INTO whiteboard_snapshots (id, owner_kind, owner_id, texto, updated_at_ms) "
                       "VALUES (?1, ?2, ?3, ?4, 1)",
                       "w" + std::to_string(i), kOwners[i % 3],
                       i % 3 == 0 ? "nota" + std::to_string(i) : "m" + std::to_string(i), random_text(rng, 8)));
        }
        return tx.commit();
    }));

    compare_searches(*f.store, rng, 60);

    // An index out of step with its tables (entries whose message or segment is gone) answers as
    // the joined statements do.
    f.exec(
        "DROP TRIGGER busca_chat_saiu; DROP TRIGGER busca_segmento_saiu; "
        "DELETE FROM chat_messages WHERE id % 3 = 0; DELETE FROM transcript_segments WHERE id % 4 = 0");
    // The generator has moved on, so these are new queries. With the triggers gone, the deletes
    // leave their index entries behind; the references discard those in the join, before the
    // limit, so a search that spent its limit on them would come back short and fail here.
    compare_searches(*f.store, rng, 30);
}

#undef REFERENCE_SNIPPET

}  // namespace
}  // namespace zub
