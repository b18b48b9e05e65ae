/*
 * Drives the full-text searches over chats, notes and transcripts against a handful of Portuguese
 * rows and checks which rows come back, under which reference and in what order. A test first
 * writes rows, through the storage functions or plain SQL, then turns typed text into a match
 * expression with fts_query or fts_query_any and hands that to a search. Nothing here fills the
 * index by hand, so the tests also rely on it following the tables. The last test leaves the
 * shared fixture class and loads one row more than kRankedMatches to pin down what happens past
 * that limit.
 */
#include <gtest/gtest.h>

#include "storage/chats.hpp"
#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/notebook.hpp"
#include "storage/whiteboards.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

// GoogleTest builds a new object of this class for each test, so every test has its own
// StoreFixture and must write all the rows it searches.
class FullTextTest : public ::testing::Test {
protected:
    StoreFixture db;
    Store& store() { return *db.store; }

    // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A failed
    // append is reported, gives 0 and lets the test go on.
    std::int64_t message(std::string_view chat_id, std::string_view text) {
        auto m = append_chat_message(store(), chat_id, "user", text, {}, {}, {});
        EXPECT_TRUE(m);
        return m ? m->id : 0;
    }
    // The ASSERT here ends only this helper when the insert fails; the calling test is marked as
    // failed but keeps running. An empty notes or shared_notes leaves the title as the only text
    // of that side.
    void meeting(std::string_view id, std::string_view title, std::string_view notes, std::string_view shared) {
        ASSERT_TRUE(db.store->with([&](db::Connection& c) {
            return c.run(
                "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, 1, ?3, ?4)", id,
                title, notes, shared);
        }));
    }
    void segment(std::string_view meeting_id, std::string_view text) {
        ASSERT_TRUE(db.store->with([&](db::Connection& c) {
            return c.run("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'me', 0, ?2)",
                         meeting_id, text);
        }));
    }
    // Text that yields no expression gives an empty list without running a search, so an empty
    // result alone does not tell "nothing to ask" from "nothing found".
    std::vector<ChatSearchHit> chats(std::string_view user_text) {
        auto q = fts_query(user_text);
        if (!q) return {};
        auto r = search_chat_messages(store(), *q, 200);
        EXPECT_TRUE(r) << *q;
        return r.value_or(std::vector<ChatSearchHit>{});
    }
    std::vector<NoteSearchHit> notes(std::string_view user_text) {
        auto q = fts_query(user_text);
        if (!q) return {};
        auto r = search_notes(store(), *q, 200);
        EXPECT_TRUE(r) << *q;
        return r.value_or(std::vector<NoteSearchHit>{});
    }
};

TEST_F(FullTextTest, a_chat_comes_once_with_the_snippet_of_its_best_message) {
    ASSERT_TRUE(create_chat(store(), "c", std::nullopt, ""));
    ASSERT_TRUE(create_chat(store(), "d", std::nullopt, ""));
    message("c", "orçamento mencionado uma vez numa conversa bem longa sobre outras coisas");
    message("c", "orçamento orçamento orçamento");
    message("c", "outra coisa com orçamento");
    message("d", "nada a ver");
    auto hits = chats("Orcamento");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].chat_id, "c");
    // Three messages of "c" match, yet one hit is left, carrying the text where the word is
    // densest. The bytes 2 and 3 open and close each match, and the query without a cedilla still
    // marks "orçamento".
    EXPECT_EQ(hits[0].snippet, "\x02orçamento\x03 \x02orçamento\x03 \x02orçamento\x03");
}

TEST_F(FullTextTest, a_snippet_marks_matches_and_cuts_long_texts) {
    ASSERT_TRUE(create_chat(store(), "c", std::nullopt, ""));
    message("c",
            "um dois três quatro cinco seis sete oito nove dez onze doze treze catorze quinze alvo "
            "dezesseis dezessete dezoito dezenove vinte vinte1 vinte2 vinte3 vinte4 vinte5 vinte6");
    auto hits = chats("alvo");
    ASSERT_EQ(hits.size(), 1u);
    // The literal is split because a hex escape takes every hex digit that follows: joined up, the
    // "a" of "alvo" would become part of the escape.
    EXPECT_NE(hits[0].snippet.find("\x02"
                                   "alvo\x03"),
              std::string::npos);
    EXPECT_NE(hits[0].snippet.find("…"), std::string::npos);
}

TEST_F(FullTextTest, operators_and_quotes_typed_by_the_user_are_plain_words) {
    ASSERT_TRUE(create_chat(store(), "c", std::nullopt, ""));
    ASSERT_TRUE(create_chat(store(), "d", std::nullopt, ""));
    message("c", "proposta comercial enviada");
    message("d", "proposta recusada");
    const char* texts[] = {
        R"("proposta" OR "recusada)",
        "proposta AND NOT",
        "proposta NEAR(",
        "texto:proposta",
        "proposta*^",
        "(proposta",
        "proposta \"",
        "{texto} proposta",
        "proposta + -",
    };
    // Every one of these runs without a query error (chats() checks that).
    for (const char* text : texts) chats(text);
    // Punctuation adds no word to the query, so this asks for "proposta" alone and finds both
    // chats.
    EXPECT_EQ(chats("proposta \" ( * ^ :").size(), 2u);
    EXPECT_EQ(chats("proposta OR recusada").size(), 0u);  // "or" is a word to match, not an operator
    // All the words must be in the same message: "c" has only "proposta", so "d" is the single
    // hit.
    EXPECT_EQ(chats("proposta recusada").size(), 1u);
    EXPECT_EQ(chats("prop").size(), 2u);  // every word is a prefix
}

TEST_F(FullTextTest, an_expression_the_engine_refuses_is_a_storage_error) {
    // These strings skip fts_query on purpose: an unclosed quote and a bare operator reach the
    // engine as they are, and its syntax error must come back as a value of StorageError.
    EXPECT_EQ(search_chat_messages(store(), "\"aberta", 10).error(), StorageError::query);
    EXPECT_EQ(search_notes(store(), "AND", 10).error(), StorageError::query);
}

TEST_F(FullTextTest, notes_and_their_whiteboards_count_as_one_note) {
    meeting("m1", "Planejamento", "prazo do contrato", "");
    meeting("m2", "Outra", "", "contrato compartilhado");
    // The board belongs to the private notes of m1, which match by themselves too, so both must
    // fold into "privada:m1". In the same way w2 folds into n1, whose title "Contratos" matches as
    // a longer form of the word.
    ASSERT_TRUE(save_whiteboard_snapshot(store(), "w1", "notes", "m1", "contrato desenhado", std::nullopt));
    ASSERT_TRUE(create_notebook_note(store(), "n1", std::nullopt, "Contratos"));
    ASSERT_TRUE(save_whiteboard_snapshot(store(), "w2", "notebook", "n1", "contrato na lousa", std::nullopt));
    ASSERT_TRUE(create_chat(store(), "c", std::nullopt, ""));
    message("c", "contrato no chat");
    auto hits = notes("contrato");
    std::vector<std::string> refs;
    for (const auto& h : hits) refs.push_back(h.note_ref);
    // Sorted because this test is about which notes are found, not about their rank.
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"compartilhada:m2", "n1", "privada:m1"}));
    // Accents and case do not matter; the meeting is found by its title through both its notes.
    EXPECT_EQ(notes("PLANEJAMENTO").size(), 2u);
    // The word is only on the board w1, so the hit has to be traced from the board to the note
    // that owns it.
    EXPECT_EQ(notes("desenhado")[0].note_ref, "privada:m1");
}

TEST_F(FullTextTest, source_search_asks_only_for_what_is_wanted) {
    meeting("m1", "Reunião 2024", "notas do orçamento", "compartilhadas do orçamento");
    segment("m1", "falamos do orçamento de 2024");
    segment("m1", "orçamento aprovado");
    ASSERT_TRUE(create_notebook_note(store(), "n1", std::nullopt, "orçamento"));
    ASSERT_TRUE(create_chat(store(), "c", std::nullopt, ""));
    message("c", "orçamento");
    auto q = fts_query_any("orçamento aprovado", 8).value();

    auto both = search_hits(store(), q, 24, 10, {"notebook", "notes"}).value();
    // The query matches on either word, so the segment without "aprovado" counts too. The shared
    // notes and the chat message also contain "orçamento" but their kinds were not asked for,
    // which leaves two documents.
    EXPECT_EQ(both.transcripts.size(), 2u);
    EXPECT_EQ(both.transcripts[0].meeting_id, "m1");
    ASSERT_EQ(both.documents.size(), 2u);
    for (const auto& d : both.documents) EXPECT_NE(d.kind, "chat_msg");

    // The first number limits transcripts and the second documents; 0 switches the transcript part
    // off even though two segments match.
    auto no_transcripts = search_hits(store(), q, 0, 10, {"shared"}).value();
    EXPECT_TRUE(no_transcripts.transcripts.empty());
    EXPECT_EQ(no_transcripts.documents, (std::vector<DocumentHit>{{"shared", "m1"}}));

    auto nothing = search_hits(store(), q, 0, 10, {}).value();
    EXPECT_TRUE(nothing.transcripts.empty());
    EXPECT_TRUE(nothing.documents.empty());

    auto year = search_hits(store(), fts_query("2024").value(), 24, 10, {"notes"}).value();
    EXPECT_EQ(year.transcripts.size(), 1u);
    // The notes text has no "2024"; the document is found through the meeting title, which is
    // searched along with it.
    EXPECT_EQ(year.documents, (std::vector<DocumentHit>{{"notes", "m1"}}));
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// Past kRankedMatches matches only the newest ones are ranked: the best match of all, indexed
// first, drops out, and the newest ones come best first among themselves (shorter text first).
TEST(FullTextRankedMatches, a_huge_match_set_ranks_its_newest_matches_only) {
    StoreFixture db;
    ASSERT_TRUE(db.store->with([&](db::Connection& c) -> StorageResult<void> {
        auto tx = ZUB_TRY(c.begin());
        ZUB_TRY_VOID(c.run("INSERT INTO meetings (id, title, started_at_ms) VALUES ('m', '', 1)"));
        auto add = [&](std::string_view text) {
            return c.run("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('m', 'me', 0, ?1)",
                         text);
        };
        ZUB_TRY_VOID(add("marco marco marco"));
        // The loop adds kRankedMatches rows after the first, one too many in total. Row i gets id
        // i + 2: with a limit of 4 the ids would be 1 to 5, the newest four 2 to 5, and "marco
        // curto" (i = 2) would have id 4.
        for (std::int64_t i = 0; i < kRankedMatches; ++i) {
            ZUB_TRY_VOID(
                add(i == kRankedMatches / 2 ? "marco curto" : "marco numa frase bem mais longa que as outras"));
        }
        return tx.commit();
    }));
    auto q = fts_query("marco").value();
    auto hits = search_hits(*db.store, q, 3, 0, {});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->transcripts.size(), 3u);
    // Segment ids count from 1: the first (the best of all) is out; "marco curto" leads.
    EXPECT_EQ(hits->transcripts[0].segment_id, 2 + kRankedMatches / 2);
    for (const auto& hit : hits->transcripts) EXPECT_NE(hit.segment_id, 1);

    // At the limit exactly every match is ranked.
    ASSERT_TRUE(
        db.store->with([](db::Connection& c) { return c.run("DELETE FROM transcript_segments WHERE id = 2"); }));
    // With one of the long texts deleted, exactly kRankedMatches matches remain, so id 1 is back
    // among the ranked ones and its three repetitions put it first.
    hits = search_hits(*db.store, q, 3, 0, {});
    ASSERT_TRUE(hits);
    ASSERT_FALSE(hits->transcripts.empty());
    EXPECT_EQ(hits->transcripts[0].segment_id, 1);
}

}  // namespace
}  // namespace zub
